// Four-phase demodulation.
//
// Every intermediate has the precision of its declared type: float steps are
// rounded to 32 bits, double steps are held in double, and each map value is
// rounded to float once at the end. The build compiles this file with
// -ffp-contract=off so that no a*a + b*b is fused into one rounding.
//
// The pixels go through in blocks of a few hundred, in three passes per block:
// everything before the arctangent, the arctangent alone, everything after it.
// The first and last passes have no calls and no branches the compiler cannot
// turn into selects, so they vectorise; the same IEEE operations in the same
// order give the same bits whatever the vector width.
#include "tandrel/demod/demod.hpp"
#include "tandrel/demod/phase_correction.hpp"
#include "tandrel/family/constants.hpp"
#include "tandrel/input/phase_shifts.hpp"
#include "tandrel/quality/denoise.hpp"
#include "tandrel/family/threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tandrel {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Small enough that a block's samples and intermediates stay in L1.
constexpr std::size_t kBlock = 256;

inline float intensityOf(float f0, float f1, float f2, float f3) {
    float sum = f0 + f1;
    sum = sum + f2;
    sum = sum + f3;
    return static_cast<float>(static_cast<double>(sum) / 4.0);
}

inline float amplitudeOf(float y, float x) {
    const float ySquared = y * y;
    const float xSquared = x * x;
    const float sumOfSquares = xSquared + ySquared;
    const float root = static_cast<float>(std::sqrt(static_cast<double>(sumOfSquares)));
    return static_cast<float>((static_cast<double>(root) * kPi) / 2.0);
}

inline float phaseOf(float y, float x) {
    return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}

// The same phase without the library's call, on vector lanes. The library's
// double atan2 is within a unit or two in the last place of the true angle
// (2^-51 of it at most), and the steps below within 2^-49 of it (the
// polynomial's error and the roundings of the division and of the
// quadrant's sums). So when every double within 2^-40 of the value below
// rounds to one float, that float is phaseOf's: rounding is monotonic, and
// both values lie in that interval, with a margin of hundreds of units.
// `sure` is false where that is not so (one phase in 33,000 to 65,000 lies
// that near a float's rounding edge) and for zeros, infinities and NaN,
// whose phase phaseOf takes.
//
// The angle of t = min(|x|, |y|) / max(|x|, |y|) in [0, 1] is atan(t) for
// t <= tan(pi/8), else pi/4 + atan((t - 1) / (t + 1)); either way one
// division of two exact differences or sums of floats, and atan on
// |t| <= 0.4147 as t + t * s * P(s), s = t^2, with P of degree 9 fitted on
// Chebyshev nodes by scripts/atan_polynomial.py (its relative error,
// roundings included, below 2.4e-16 there). The quadrants then follow from
// the signs, each step without cancellation: pi/2 - a for a <= pi/4, pi - a
// for a <= pi/2.
inline float fastPhaseOf(float y, float x, bool& sure) {
    constexpr double kTanEighth = 0.41421356237309503;
    constexpr double kQuarterPi = 0.78539816339744831;
    constexpr double kHalfPi = 1.5707963267948966;
    const double yd = static_cast<double>(y), xd = static_cast<double>(x);
    const double ay = yd < 0.0 ? -yd : yd, ax = xd < 0.0 ? -xd : xd;
    const double small = ay < ax ? ay : ax, large = ay < ax ? ax : ay;
    const bool reduced = small > kTanEighth * large;
    const double t = (reduced ? small - large : small) / (reduced ? small + large : large);
    const double s = t * t;
    double p = 0.022875925852404201;
    p = p * s + -0.044937932393119981;
    p = p * s + 0.057399978764212767;
    p = p * s + -0.066503148509212476;
    p = p * s + 0.0769113467055033;
    p = p * s + -0.09090857991900593;
    p = p * s + 0.11111109854023669;
    p = p * s + -0.14285714270792096;
    p = p * s + 0.19999999999944257;
    p = p * s + -0.33333333333333376;
    const double atanT = t + (t * s) * p;
    double angle = reduced ? kQuarterPi + atanT : atanT;
    angle = ay > ax ? kHalfPi - angle : angle;
    angle = xd < 0.0 ? kPi - angle : angle;
    angle = yd < 0.0 ? -angle : angle;
    const double margin = (angle < 0.0 ? -angle : angle) * 0x1p-40;
    sure = (small > 0.0) & (large <= 0x1.fffffffffffffp+1023) &
           (static_cast<float>(angle - margin) == static_cast<float>(angle + margin));
    return static_cast<float>(angle);
}

// phaseOf for n <= kBlock pixels: fastPhaseOf on every lane, NaN where it
// is not sure, then phaseOf for every NaN (a NaN sample's phase included).
inline void phasesOf(const float* y, const float* x, std::size_t n, float* phase) {
    for (std::size_t i = 0; i < n; ++i) {
        bool sure;
        const float fast = fastPhaseOf(y[i], x[i], sure);
        phase[i] = sure ? fast : std::numeric_limits<float>::quiet_NaN();
    }
    unsigned unsure = 0;
    for (std::size_t i = 0; i < n; ++i) unsure |= phase[i] != phase[i] ? 1u : 0u;
    if (unsure == 0) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (phase[i] != phase[i]) phase[i] = phaseOf(y[i], x[i]);
    }
}

// Depth uses the phase delay in [0, 2pi]; NaN fails the test and stays NaN.
// A depth scale of 1 leaves every value as it is (the product is exact).
inline float depthOf(float phase, double wavelength, double depthScale) {
    // Both candidates are computed so that the choice is a select, not a branch.
    const float shifted = static_cast<float>(static_cast<double>(phase) + kTwoPi);
    const float wrapped = phase < 0.0f ? shifted : phase;
    return static_cast<float>((((static_cast<double>(wrapped) / kTwoPi) * 0.5) * wavelength) *
                              depthScale);
}

void checkFrames(const RawFrameSet& frames) {
    if (frames.size() != 4) {
        throw std::invalid_argument("computeMaps needs exactly four frames");
    }
    for (const Image& frame : frames) {
        if (!frame.is_sameXY(frames[0]) || frame.depth() != 1 || frame.spectrum() != 1) {
            throw std::invalid_argument(
                "computeMaps needs four single-channel frames of equal size");
        }
    }
}

}  // namespace

double wavelengthMetres(float modulationFrequency) {
    return kSpeedOfLight / static_cast<double>(modulationFrequency);
}

namespace {

// A block's values before the arctangent, and its phases.
struct BlockValues {
    const float* intensity;
    const float* amplitude;
    const float* y;
    const float* x;
    float* phase;
};

// The last two passes of a block: the arctangent, the calibration's
// correction when given, and the maps written with the depth.
[[gnu::always_inline]] inline void finishBlock(const BlockValues& block, std::size_t n,
                                               std::size_t start, double wavelength,
                                               const MapValues& out, double depthScale,
                                               const PhaseCorrector* corrector,
                                               std::size_t firstPixel) {
    float* phase = block.phase;
    phasesOf(block.y, block.x, n, phase);
    if (corrector) corrector->apply(phase, n, firstPixel + start);
    float* outIntensity = out.intensity + start;
    float* outAmplitude = out.amplitude + start;
    float* outPhase = out.phase + start;
    float* outDepth = out.depth + start;
    for (std::size_t i = 0; i < n; ++i) {
        outIntensity[i] = block.intensity[i];
        outAmplitude[i] = block.amplitude[i];
        outPhase[i] = phase[i];
        outDepth[i] = depthOf(phase[i], wavelength, depthScale);
    }
}

// The three passes of a block; with `inPhase` and `quadrature` null, I and Q
// come from the samples, else from those arrays (the samples still give the
// intensity). A calibration's correction, when given, takes the block's
// phases between the arctangent and the depth: `firstPixel` is the pixel
// number of in[0] in the map the correction's offsets are indexed by.
[[gnu::always_inline]] inline void demodulateBlocks(const FrameSamples& in, const float* inPhase,
                                                    const float* quadrature, std::size_t count,
                                                    double wavelength, const MapValues& out,
                                                    double depthScale,
                                                    const PhaseCorrector* corrector,
                                                    std::size_t firstPixel) {
    // Block-local copies: the passes read and write only these, and the
    // caller's arrays are touched once per pixel each, so outputs may share
    // storage with the inputs.
    alignas(64) float intensity[kBlock];
    alignas(64) float amplitude[kBlock];
    alignas(64) float y[kBlock];
    alignas(64) float x[kBlock];
    alignas(64) float phase[kBlock];

    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t n = std::min(kBlock, count - start);
        const float* f0 = in.f0 + start;
        const float* f1 = in.f1 + start;
        const float* f2 = in.f2 + start;
        const float* f3 = in.f3 + start;
        if (inPhase) {
            const float* givenX = inPhase + start;
            const float* givenY = quadrature + start;
            for (std::size_t i = 0; i < n; ++i) {
                intensity[i] = intensityOf(f0[i], f1[i], f2[i], f3[i]);
                y[i] = givenY[i];
                x[i] = givenX[i];
                amplitude[i] = amplitudeOf(y[i], x[i]);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                intensity[i] = intensityOf(f0[i], f1[i], f2[i], f3[i]);
                y[i] = f3[i] - f1[i];
                x[i] = f0[i] - f2[i];
                amplitude[i] = amplitudeOf(y[i], x[i]);
            }
        }
        finishBlock({intensity, amplitude, y, x, phase}, n, start, wavelength, out, depthScale,
                    corrector, firstPixel);
    }
}

}  // namespace

TANDREL_WIDEST_VECTORS
void demodulate(const FrameSamples& in, std::size_t count, double wavelength, const MapValues& out,
                double depthScale, const PhaseCorrector* corrector, std::size_t firstPixel) {
    demodulateBlocks(in, nullptr, nullptr, count, wavelength, out, depthScale, corrector,
                     firstPixel);
}

TANDREL_WIDEST_VECTORS
void demodulateComplex(const FrameSamples& in, const float* inPhase, const float* quadrature,
                       std::size_t count, double wavelength, const MapValues& out,
                       double depthScale, const PhaseCorrector* corrector, std::size_t firstPixel) {
    demodulateBlocks(in, inPhase, quadrature, count, wavelength, out, depthScale, corrector,
                     firstPixel);
}

namespace {

struct ShiftWeights {
    const double* offset;
    const double* inPhase;
    const double* quadrature;
};

// One block's values before the arctangent: B, I and Q over the frames, as
// floats, and the amplitude.
struct ShiftBlock {
    const float* const* frames;
    std::size_t start, n;
    ShiftWeights weights;
    double amplitudeScale;
    float* intensity;
    float* x;
    float* y;
    float* amplitude;
};

// A pixel's values before the arctangent.
struct PixelBlockValues {
    float intensity, x, y, amplitude;
};

// A pixel's sums and its amplitude sqrt(I^2 + Q^2) as the four-phase one,
// times 2 pi / N in double.
[[gnu::always_inline]] inline PixelBlockValues finishPixel(float offset, float x, float y,
                                                           double scale) {
    const float ySquared = y * y;
    const float xSquared = x * x;
    const float sumOfSquares = xSquared + ySquared;
    const float root = static_cast<float>(std::sqrt(static_cast<double>(sumOfSquares)));
    return {offset, x, y, static_cast<float>(static_cast<double>(root) * scale)};
}

// Stores a pixel's values; the outputs are the block's own arrays, which no
// frame overlaps.
[[gnu::always_inline]] inline void storePixel(const ShiftBlock& block, std::size_t i,
                                              const PixelBlockValues& values) {
    float* __restrict intensity = block.intensity;
    float* __restrict x = block.x;
    float* __restrict y = block.y;
    float* __restrict amplitude = block.amplitude;
    intensity[i] = values.intensity;
    x[i] = values.x;
    y[i] = values.y;
    amplitude[i] = values.amplitude;
}

// For a count known here the sums stay in registers across the frames; the
// operations and their order are anyShiftBlock's, so the bits are the same.
// In float, as the four-phase sums, so that a pixel costs what a four-phase
// one does.
template <std::size_t kFrames>
[[gnu::always_inline]] inline void shiftBlock(const ShiftBlock& block) {
    const float* samples[kFrames];
    float offsetWeight[kFrames], inPhaseWeight[kFrames], quadratureWeight[kFrames];
    for (std::size_t k = 0; k < kFrames; ++k) {
        samples[k] = block.frames[k] + block.start;
        offsetWeight[k] = float(block.weights.offset[k]);
        inPhaseWeight[k] = float(block.weights.inPhase[k]);
        quadratureWeight[k] = float(block.weights.quadrature[k]);
    }
    float* __restrict intensity = block.intensity;
    float* __restrict x = block.x;
    float* __restrict y = block.y;
    float* __restrict amplitude = block.amplitude;
    const double scale = block.amplitudeScale;
    for (std::size_t i = 0; i < block.n; ++i) {
        float offset = 0.0f, inPhase = 0.0f, quadrature = 0.0f;
        for (std::size_t k = 0; k < kFrames; ++k) {
            const float sample = samples[k][i];
            offset = offset + offsetWeight[k] * sample;
            inPhase = inPhase + inPhaseWeight[k] * sample;
            quadrature = quadrature + quadratureWeight[k] * sample;
        }
        const PixelBlockValues values = finishPixel(offset, inPhase, quadrature, scale);
        intensity[i] = values.intensity;
        x[i] = values.x;
        y[i] = values.y;
        amplitude[i] = values.amplitude;
    }
}

// Any count: the sums frame by frame over the block.
[[gnu::always_inline]] inline void anyShiftBlock(const ShiftBlock& block, std::size_t frameCount) {
    alignas(64) float offset[kBlock];
    alignas(64) float inPhase[kBlock];
    alignas(64) float quadrature[kBlock];
    for (std::size_t i = 0; i < block.n; ++i) {
        offset[i] = 0.0f;
        inPhase[i] = 0.0f;
        quadrature[i] = 0.0f;
    }
    for (std::size_t k = 0; k < frameCount; ++k) {
        const float* samples = block.frames[k] + block.start;
        const float offsetWeight = float(block.weights.offset[k]);
        const float inPhaseWeight = float(block.weights.inPhase[k]);
        const float quadratureWeight = float(block.weights.quadrature[k]);
        for (std::size_t i = 0; i < block.n; ++i) {
            const float sample = samples[i];
            offset[i] = offset[i] + offsetWeight * sample;
            inPhase[i] = inPhase[i] + inPhaseWeight * sample;
            quadrature[i] = quadrature[i] + quadratureWeight * sample;
        }
    }
    for (std::size_t i = 0; i < block.n; ++i)
        storePixel(block, i,
                   finishPixel(offset[i], inPhase[i], quadrature[i], block.amplitudeScale));
}

// The blocks of N frames at any shifts: B, I and Q each a sum over the
// frames of weight times sample in float (the weights rounded to float once
// per run), in frame order; the amplitude sqrt(I^2 + Q^2) as the four-phase one, times 2 pi / N
// in double; the phase and depth as the four-phase ones.
[[gnu::always_inline]] inline void demodulateShiftBlocks(const PhaseShifts& shifts,
                                                         const float* const* frames,
                                                         std::size_t count, double wavelength,
                                                         const MapValues& out, double depthScale,
                                                         const PhaseCorrector* corrector,
                                                         std::size_t firstPixel) {
    alignas(64) float intensity[kBlock];
    alignas(64) float amplitude[kBlock];
    alignas(64) float y[kBlock];
    alignas(64) float x[kBlock];
    alignas(64) float phase[kBlock];
    const std::size_t frameCount = shifts.count();
    const ShiftWeights weights{shifts.offset.data(), shifts.inPhase.data(),
                               shifts.quadrature.data()};
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t n = std::min(kBlock, count - start);
        const ShiftBlock block{frames,    start, n, weights,  shifts.amplitudeScale,
                               intensity, x,     y, amplitude};
        switch (frameCount) {
        case 3:
            shiftBlock<3>(block);
            break;
        case 5:
            shiftBlock<5>(block);
            break;
        case 6:
            shiftBlock<6>(block);
            break;
        case 8:
            shiftBlock<8>(block);
            break;
        default:
            anyShiftBlock(block, frameCount);
        }
        finishBlock({intensity, amplitude, y, x, phase}, n, start, wavelength, out, depthScale,
                    corrector, firstPixel);
    }
}

}  // namespace

TANDREL_WIDEST_VECTORS
void demodulateShifts(const PhaseShifts& shifts, const float* const* frames, std::size_t count,
                      double wavelength, const MapValues& out, double depthScale,
                      const PhaseCorrector* corrector, std::size_t firstPixel) {
    demodulateShiftBlocks(shifts, frames, count, wavelength, out, depthScale, corrector,
                          firstPixel);
}

TANDREL_WIDER_VECTORS
void depthFromPhase(const float* phase, std::size_t count, double wavelength, float* depth,
                    double depthScale) {
    for (std::size_t i = 0; i < count; ++i) depth[i] = depthOf(phase[i], wavelength, depthScale);
}

namespace {

// Each pixel is computed alone, so bands on several threads give the same
// bits as one pass.
void demodulateInBands(const FrameSamples& in, std::size_t count, double wavelength,
                       const MapValues& out, double depthScale, const PhaseCorrector* corrector) {
    forEachBand(count, kBlock, [&](std::size_t begin, std::size_t end) {
        demodulate(
            {in.f0 + begin, in.f1 + begin, in.f2 + begin, in.f3 + begin}, end - begin, wavelength,
            {out.intensity + begin, out.amplitude + begin, out.phase + begin, out.depth + begin},
            depthScale, corrector, begin);
    });
}

}  // namespace

MapSet computeMaps(const RawFrameSet& frames, float modulationFrequency) {
    checkFrames(frames);
    const int width = frames[0].width();
    const int height = frames[0].height();
    MapSet maps;
    maps.intensity.assign(width, height, 1, 1);
    maps.amplitude.assign(width, height, 1, 1);
    maps.phase.assign(width, height, 1, 1);
    maps.depth.assign(width, height, 1, 1);
    demodulateInBands(
        {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()},
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
        wavelengthMetres(modulationFrequency),
        {maps.intensity.data(), maps.amplitude.data(), maps.phase.data(), maps.depth.data()}, 1.0,
        nullptr);
    return maps;
}

// The maps computed into the frames' storage take it over: intensity,
// amplitude, phase and depth in frames 0 to 3.
MapSet mapsInFrames(RawFrameSet&& frames) {
    MapSet maps;
    frames[0].move_to(maps.intensity);
    frames[1].move_to(maps.amplitude);
    frames[2].move_to(maps.phase);
    frames[3].move_to(maps.depth);
    frames.assign();
    return maps;
}

MapSet computeMaps(RawFrameSet&& frames, float modulationFrequency, double depthScale,
                   const PhaseCorrector* corrector) {
    checkFrames(frames);
    const std::size_t count =
        static_cast<std::size_t>(frames[0].width()) * static_cast<std::size_t>(frames[0].height());
    float* storage[4] = {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()};
    demodulateInBands({storage[0], storage[1], storage[2], storage[3]}, count,
                      wavelengthMetres(modulationFrequency),
                      {storage[0], storage[1], storage[2], storage[3]}, depthScale, corrector);
    return mapsInFrames(std::move(frames));
}

MapSet computeMapsWithSigma(RawFrameSet&& frames, float modulationFrequency, double depthScale,
                            const std::optional<NoiseModel>& model, float* depthSigma,
                            FlagWord* flags, const PhaseCorrector* corrector) {
    checkFrames(frames);
    const int width = frames[0].width(), height = frames[0].height();
    float* storage[4] = {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()};
    const RawSamples samples{{storage[0], storage[1], storage[2], storage[3]}, width, height};
    if (threadCount() > 1) {
        // A band's noise reads the rows around it, which another thread's
        // maps may have overwritten: the noise of every band first.
        depthSigmaAndSampleFlags(samples, model, modulationFrequency, depthScale, depthSigma,
                                 flags);
        return computeMaps(std::move(frames), modulationFrequency, depthScale, corrector);
    }
    const double wavelength = wavelengthMetres(modulationFrequency);
    const std::size_t w = std::size_t(width);
    depthSigmaAndSampleFlags(
        samples, model, modulationFrequency, depthScale, depthSigma, flags, [&](int y) {
            const std::size_t row = std::size_t(y) * w;
            float* r[4] = {storage[0] + row, storage[1] + row, storage[2] + row, storage[3] + row};
            demodulate({r[0], r[1], r[2], r[3]}, w, wavelength, {r[0], r[1], r[2], r[3]},
                       depthScale, corrector, row);
        });
    return mapsInFrames(std::move(frames));
}

MapSet computeMaps(RawFrameSet&& frames, float modulationFrequency, double depthScale,
                   const Denoising& denoising, const PhaseCorrector* corrector) {
    if (denoising.radius == 0)
        return computeMaps(std::move(frames), modulationFrequency, depthScale, corrector);
    checkFrames(frames);
    const int width = frames[0].width(), height = frames[0].height();
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    float* storage[4] = {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()};
    const DenoiseInput input{{{storage[0], storage[1], storage[2], storage[3]}, width, height},
                             denoising.model,
                             denoising.excluded,
                             denoising.radius};
    const double wavelength = wavelengthMetres(modulationFrequency);
    if (threadCount() == 1) {
        // Each row's maps as soon as the filter is done with its samples,
        // while they are in the cache, into the frames' storage.
        const std::size_t w = std::size_t(width);
        denoiseRowByRow(input, [&](int y, const float* inPhase, const float* quadrature) {
            const std::size_t row = std::size_t(y) * w;
            float* r[4] = {storage[0] + row, storage[1] + row, storage[2] + row, storage[3] + row};
            demodulateComplex({r[0], r[1], r[2], r[3]}, inPhase, quadrature, w, wavelength,
                              {r[0], r[1], r[2], r[3]}, depthScale, corrector, row);
        });
        return mapsInFrames(std::move(frames));
    }
    // On several threads a band's filter reads the samples of the rows
    // around it, which another band's maps would overwrite: its I and Q
    // get their own storage until every band is done; the maps then take
    // over the frames' as without it.
    std::vector<float> inPhase(count), quadrature(count);
    denoiseComplex(input, inPhase.data(), quadrature.data());
    forEachBand(count, kBlock, [&](std::size_t begin, std::size_t end) {
        demodulateComplex(
            {storage[0] + begin, storage[1] + begin, storage[2] + begin, storage[3] + begin},
            inPhase.data() + begin, quadrature.data() + begin, end - begin, wavelength,
            {storage[0] + begin, storage[1] + begin, storage[2] + begin, storage[3] + begin},
            depthScale, corrector, begin);
    });
    return mapsInFrames(std::move(frames));
}

MapSet computeShiftMaps(RawFrameSet&& frames, const PhaseShifts& shifts, float modulationFrequency,
                        double depthScale, const PhaseCorrector* corrector) {
    if (frames.size() != shifts.count()) {
        throw std::invalid_argument("computeShiftMaps needs one frame per shift");
    }
    for (const Image& frame : frames) {
        if (!frame.is_sameXY(frames[0]) || frame.depth() != 1 || frame.spectrum() != 1) {
            throw std::invalid_argument("computeShiftMaps needs single-channel frames of one size");
        }
    }
    if (shifts.fourPhase) {
        RawFrameSet ordered(4);
        for (std::size_t j = 0; j < 4; ++j) frames[shifts.fourPhaseOrder[j]].move_to(ordered[j]);
        return computeMaps(std::move(ordered), modulationFrequency, depthScale, corrector);
    }
    const std::size_t count =
        static_cast<std::size_t>(frames[0].width()) * static_cast<std::size_t>(frames[0].height());
    // Three frames hold three of the four maps; the depth needs one more.
    if (frames.size() < 4) frames.insert(4 - frames.size(), Image(frames[0], "xyzc"));
    std::vector<const float*> samples;
    for (std::size_t k = 0; k < shifts.count(); ++k) samples.push_back(frames[k].data());
    float* storage[4] = {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()};
    const double wavelength = wavelengthMetres(modulationFrequency);
    forEachBand(count, kBlock, [&](std::size_t begin, std::size_t end) {
        std::vector<const float*> band(samples.size());
        for (std::size_t k = 0; k < samples.size(); ++k) band[k] = samples[k] + begin;
        demodulateShifts(
            shifts, band.data(), end - begin, wavelength,
            {storage[0] + begin, storage[1] + begin, storage[2] + begin, storage[3] + begin},
            depthScale, corrector, begin);
    });
    if (frames.size() > 4) frames.remove(4, frames.size() - 1);
    return mapsInFrames(std::move(frames));
}

}  // namespace tandrel
