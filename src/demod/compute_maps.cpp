// Four-phase demodulation in one pass over the pixels.
//
// Every intermediate has the precision of its declared type: float steps are
// rounded to 32 bits, double steps are held in double, and each map value is
// rounded to float once at the end. The build compiles this file with
// -ffp-contract=off so that no a*a + b*b is fused into one rounding.
#include "tandrel/demod.hpp"

#include <cmath>
#include <stdexcept>

namespace tandrel {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSpeedOfLight = 300000000.0;  // m/s

}  // namespace

PixelMaps demodulatePixel(float f0, float f1, float f2, float f3, double wavelength) {
    PixelMaps out{};

    float sum = f0 + f1;
    sum = sum + f2;
    sum = sum + f3;
    out.intensity = static_cast<float>(static_cast<double>(sum) / 4.0);

    const float y = f3 - f1;
    const float x = f0 - f2;
    const float ySquared = y * y;
    const float xSquared = x * x;
    const float sumOfSquares = xSquared + ySquared;
    const float root = static_cast<float>(std::sqrt(static_cast<double>(sumOfSquares)));
    out.amplitude = static_cast<float>((static_cast<double>(root) * kPi) / 2.0);

    out.phase = static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));

    // Depth uses the phase delay in [0, 2pi]; NaN fails the test and stays NaN.
    float wrapped = out.phase;
    if (wrapped < 0.0f) {
        wrapped = static_cast<float>(static_cast<double>(wrapped) + kTwoPi);
    }
    out.depth = static_cast<float>(((static_cast<double>(wrapped) / kTwoPi) * 0.5) *
                                   wavelength);
    return out;
}

double wavelengthMetres(float modulationFrequency) {
    return kSpeedOfLight / static_cast<double>(modulationFrequency);
}

MapSet computeMaps(const RawFrameSet& frames, float modulationFrequency) {
    if (frames.size() != 4) {
        throw std::invalid_argument("computeMaps needs exactly four frames");
    }
    const int width = frames[0].width();
    const int height = frames[0].height();
    for (const Image& frame : frames) {
        if (frame.width() != width || frame.height() != height || frame.depth() != 1 ||
            frame.spectrum() != 1) {
            throw std::invalid_argument("computeMaps needs four single-channel frames of equal size");
        }
    }

    MapSet maps;
    maps.intensity.assign(width, height, 1, 1);
    maps.amplitude.assign(width, height, 1, 1);
    maps.phase.assign(width, height, 1, 1);
    maps.depth.assign(width, height, 1, 1);

    const double wavelength = wavelengthMetres(modulationFrequency);
    const float* f0 = frames[0].data();
    const float* f1 = frames[1].data();
    const float* f2 = frames[2].data();
    const float* f3 = frames[3].data();
    float* intensity = maps.intensity.data();
    float* amplitude = maps.amplitude.data();
    float* phase = maps.phase.data();
    float* depth = maps.depth.data();

    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count; ++i) {
        const PixelMaps p = demodulatePixel(f0[i], f1[i], f2[i], f3[i], wavelength);
        intensity[i] = p.intensity;
        amplitude[i] = p.amplitude;
        phase[i] = p.phase;
        depth[i] = p.depth;
    }
    return maps;
}

}  // namespace tandrel
