// The maps must be bit for bit what the step list gives: every float step
// rounded to float, every double step held in double, one rounding at the end.
#include "tandrel/demod/demod.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace tandrel {
namespace {

// Compares the demodulated maps bit by bit with three kinds of expectation: single pixels worked
// out by hand, a reference that takes one step at a time over the whole image, and the library's
// arctangent over some four million pairs. Each pixel's four samples give the intensity from their
// sum, the amplitude and phase from the differences F3 - F1 and F0 - F2, and the depth from the
// phase and the frequency. Frames of unequal size must be refused.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

::testing::AssertionResult sameFloat(float expected, float actual) {
    // Any NaN matches any other, whatever its sign or payload. All else is compared by bits, so 0
    // and -0 differ, which == would let pass.
    if (std::isnan(expected)
            ? std::isnan(actual)
            : std::bit_cast<std::uint32_t>(expected) == std::bit_cast<std::uint32_t>(actual)) {
        return ::testing::AssertionSuccess();
    }
    // Hexadecimal floats show every bit, so a difference in the last place is visible in the
    // message.
    return ::testing::AssertionFailure()
           << std::hexfloat << "expected " << expected << ", got " << actual;
}

RawFrameSet framesOf(int width, int height, const std::vector<float> (&samples)[4]) {
    RawFrameSet frames(4);
    // Each sample vector must hold width * height values, row after row.
    for (int k = 0; k < 4; ++k) frames[k].assign(samples[k].data(), width, height, 1, 1);
    return frames;
}

struct PixelCase {
    const char* what;
    float f0, f1, f2, f3;
    float frequency;
    float intensity, amplitude, phase, depth;
};

const PixelCase kPixelCases[] = {
    {"equal samples", 3, 3, 3, 3, 20e6f, 3, 0, 0, 0},
    {"amplitude pi", 2, 1, 0, 1, 20e6f, 1, 3.1415927f, 0, 0},
    // 5*pi/2 rounded once is 7.8539815; rounding r*pi to float first gives 7.853982.
    {"amplitude rounded once", 0, 0, 0, 5, 20e6f, 1.25f, 7.8539815f, 1.5707964f, 1.875f},
    {"quarter period", 0, 0, 0, 1, 20e6f, 0.25f, 1.5707964f, 1.5707964f, 1.875f},
    {"negative phase wraps", 0, 1, 0, 0, 20e6f, 0.25f, 1.5707964f, -1.5707964f, 5.625f},
    {"half period", 0, 0, 1, 0, 20e6f, 0.25f, 1.5707964f, 3.1415927f, 3.75f},
    // -pi as float plus 2pi in double rounds to 3.1415925: depth just below 3.75 m.
    {"wrap of -pi", 0, 1e-30f, 1, 0, 20e6f, 0.25f, 1.5707964f, -3.1415927f, 3.7499998f},
    // -1e-10 wraps to 2pi rounded to float: depth c / (2f).
    {"tiny negative phase", 1, 1e-10f, 0, 0, 20e6f, 0.25f, 1.5707964f, -1e-10f, 7.5f},
    {"30 MHz", 0, 0, 0, 1, 30e6f, 0.25f, 1.5707964f, 1.5707964f, 1.25f},
    {"NaN sample", kNaN, 0, 0, 0, 20e6f, kNaN, kNaN, kNaN, kNaN},
    {"frequency 0, phase above 0", 0, 0, 0, 1, 0.0f, 0.25f, 1.5707964f, 1.5707964f, kInf},
    {"frequency 0, phase 0", 1, 0, 0, 0, 0.0f, 0.25f, 1.5707964f, 0, kNaN},
    {"negative frequency", 0, 0, 0, 1, -20e6f, 0.25f, 1.5707964f, 1.5707964f, -1.875f},
    {"float sum overflows", 0x1p127f, 0x1p127f, 0x1p127f, 0x1p127f, 20e6f, kInf, 0, 0, 0},
};

TEST(ComputeMaps, PixelCasesAreBitExact) {
    for (const PixelCase& c : kPixelCases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> samples[4] = {{c.f0}, {c.f1}, {c.f2}, {c.f3}};
        const MapSet maps = computeMaps(framesOf(1, 1, samples), c.frequency);
        EXPECT_TRUE(sameFloat(c.intensity, maps.intensity(0, 0))) << "intensity";
        EXPECT_TRUE(sameFloat(c.amplitude, maps.amplitude(0, 0))) << "amplitude";
        EXPECT_TRUE(sameFloat(c.phase, maps.phase(0, 0))) << "phase";
        EXPECT_TRUE(sameFloat(c.depth, maps.depth(0, 0))) << "depth";
    }
}

TEST(ComputeMaps, AmplitudeIsNotTheAllFloatResult) {
    const std::vector<float> samples[4] = {{0}, {0}, {0}, {5}};
    const float amplitude = computeMaps(framesOf(1, 1, samples), 20e6f).amplitude(0, 0);
    EXPECT_NE(std::bit_cast<std::uint32_t>(amplitude), std::bit_cast<std::uint32_t>(7.853982f));
}

// The step list written out whole-image step by whole-image step, each
// intermediate in its own array of the precision the step names.
MapSet referenceMaps(const std::vector<float> (&F)[4], int width, int height, float frequency) {
    const std::size_t n = F[0].size();
    const double pi = 3.141592653589793;
    const double twoPi = 6.283185307179586;
    // With this round value, and not 299792458, 20 MHz gives k = 15 exactly.
    const double c = 300000000.0;
    std::vector<float> s(n), a(n), b(n), q(n), r(n), y(n), x(n), w(n);
    std::vector<double> intensity(n), amplitude1(n), amplitude2(n), phase(n), d1(n), d2(n), d3(n);
    // Float addition depends on its order, so the sum must run ((F0 + F1) + F2) + F3; pairing the
    // samples otherwise can change the last bit.
    for (std::size_t i = 0; i < n; ++i) s[i] = F[0][i] + F[1][i];
    for (std::size_t i = 0; i < n; ++i) s[i] = s[i] + F[2][i];
    for (std::size_t i = 0; i < n; ++i) s[i] = s[i] + F[3][i];
    for (std::size_t i = 0; i < n; ++i) intensity[i] = double(s[i]) / 4.0;
    for (std::size_t i = 0; i < n; ++i) a[i] = F[3][i] - F[1][i];
    for (std::size_t i = 0; i < n; ++i) a[i] = a[i] * a[i];
    for (std::size_t i = 0; i < n; ++i) b[i] = F[0][i] - F[2][i];
    for (std::size_t i = 0; i < n; ++i) b[i] = b[i] * b[i];
    for (std::size_t i = 0; i < n; ++i) q[i] = b[i] + a[i];
    // The root is taken in double but rounded to float before the multiplication by pi; keeping it
    // in double could change the amplitude.
    for (std::size_t i = 0; i < n; ++i) r[i] = float(std::sqrt(double(q[i])));
    for (std::size_t i = 0; i < n; ++i) amplitude1[i] = double(r[i]) * pi;
    for (std::size_t i = 0; i < n; ++i) amplitude2[i] = amplitude1[i] / 2.0;
    // The differences are formed again because a and b were squared in place.
    for (std::size_t i = 0; i < n; ++i) y[i] = F[3][i] - F[1][i];
    for (std::size_t i = 0; i < n; ++i) x[i] = F[0][i] - F[2][i];
    for (std::size_t i = 0; i < n; ++i) y[i] = float(std::atan2(double(y[i]), double(x[i])));
    // The wrapped phase goes into its own array, since y becomes the phase map and must keep its
    // range of -pi to pi. NaN and -0 are not below 0 and pass through unchanged.
    for (std::size_t i = 0; i < n; ++i) w[i] = y[i] < 0 ? float(double(y[i]) + twoPi) : y[i];
    // Frequency 0 makes k infinite: a phase above 0 then gives an infinite depth, and phase 0
    // gives 0 * infinity, which is NaN.
    const double k = c / double(frequency);
    for (std::size_t i = 0; i < n; ++i) d1[i] = double(w[i]) / twoPi;
    for (std::size_t i = 0; i < n; ++i) d2[i] = d1[i] * 0.5;
    for (std::size_t i = 0; i < n; ++i) d3[i] = d2[i] * k;

    MapSet maps;
    const auto toImage = [&](const auto& values) {
        Image image(width, height, 1, 1);
        // This is the single rounding of the values held in double; y is float already and passes
        // unchanged.
        for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<float>(values[i]);
        return image;
    };
    maps.intensity = toImage(intensity);
    maps.amplitude = toImage(amplitude2);
    maps.phase = toImage(y);
    maps.depth = toImage(d3);
    return maps;
}

void expectSameMaps(const MapSet& expected, const MapSet& actual) {
    const std::pair<const Image*, const Image*> pairs[] = {{&expected.intensity, &actual.intensity},
                                                           {&expected.amplitude, &actual.amplitude},
                                                           {&expected.phase, &actual.phase},
                                                           {&expected.depth, &actual.depth}};
    for (const auto& [want, got] : pairs) {
        // A failed ASSERT leaves this function, so the loop below never indexes maps of different
        // sizes.
        ASSERT_TRUE(want->is_sameXYZC(*got));
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < want->size(); ++i) {
            if (!sameFloat((*want)[i], (*got)[i])) {
                // Only the first three differences are printed, but all are counted.
                if (++mismatches <= 3)
                    ADD_FAILURE() << "pixel " << i << ": "
                                  << sameFloat((*want)[i], (*got)[i]).message();
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(ComputeMaps, RandomFramesMatchTheStepByStepReference) {
    std::mt19937 rng(12345);
    // 97 * 61 is 5917 pixels, an odd number, so a loop that takes pixels in even groups has some
    // left over.
    const int width = 97;
    const int height = 61;
    std::uniform_real_distribution<float> scene(0.0f, 4000.0f);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<float> samples[4];
        for (auto& frame : samples) {
            frame.resize(std::size_t(width) * height);
            for (float& v : frame) {
                // Mostly camera-like values, some arbitrary bit patterns
                // (subnormals, huge values, infinities, NaN).
                v = trial == 2 ? std::bit_cast<float>(bits(rng)) : scene(rng);
            }
        }
        // 20 MHz gives the exact factor 15, whereas 15.5 MHz gives 19.35..., which has to be
        // rounded in double too.
        const float frequency = trial == 1 ? 15.5e6f : 20e6f;
        expectSameMaps(referenceMaps(samples, width, height, frequency),
                       computeMaps(framesOf(width, height, samples), frequency));
    }
}

// The phase is the library's double atan2 rounded to float, whichever way
// the demodulation computes it: the library's zeros, infinities and NaN,
// both sides of tan(pi/8) and of |Q| = |I| in every quadrant, a wide
// spread of magnitudes, and phases whose double lies so near a float's
// rounding edge that only the library's call can round them right.
TEST(ComputeMaps, PhaseIsTheLibrarysArctangentRoundedToFloat) {
    std::vector<float> y, x;
    const float eighth = std::tan(0.39269908169872414f);
    const float edges[] = {0.0f,
                           1e-45f,
                           0x1p-126f,
                           0.5f,
                           1.0f,
                           3.0f,
                           0x1.fffffep127f,
                           kInf,
                           kNaN,
                           eighth,
                           std::nextafter(eighth, 0.0f),
                           std::nextafter(eighth, 1.0f)};
    // 12 values by 12 values by 4 sign choices give 576 pairs. Multiplying by -1 also yields -0,
    // which matters: atan2(0, 0) is 0 but atan2(0, -0) is pi.
    for (const float a : edges) {
        for (const float b : edges) {
            for (const float sa : {1.0f, -1.0f}) {
                for (const float sb : {1.0f, -1.0f}) {
                    y.push_back(sa * a);
                    x.push_back(sb * b);
                }
            }
        }
    }
    std::mt19937 rng(2027);
    std::uniform_int_distribution<std::uint32_t> bits;
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const auto finite = [&] {
        float v;
        // Infinities and NaN are drawn again here; the edge pairs above already cover them.
        do v = std::bit_cast<float>(bits(rng));
        while (!std::isfinite(v));
        return v;
    };
    std::size_t nearEdge = 0;
    while (y.size() < (std::size_t{1} << 22)) {
        // Arbitrary finite bit patterns, and ratios near 1 and near tan(pi/8).
        const std::uint32_t pick = bits(rng);
        float q = finite(), i;
        if (pick % 3 == 0) {
            i = finite();
        } else {
            // A factor near 1 puts the pair beside the diagonal; a factor near 1 / tan(pi/8) puts
            // q / i beside tan(pi/8). The random part moves the ratio by at most about 0.001 to
            // either side.
            i = q * ((pick % 3 == 1 ? 1.0f : 1.0f / eighth) + unit(rng) * 1e-3f);
        }
        // Swapping turns a ratio near tan(pi/8) into its inverse, so the case |Q| > |I| is covered
        // as well.
        if (pick & 8) std::swap(q, i);
        y.push_back(q);
        x.push_back(i);
        const double r = std::atan2(double(q), double(i));
        const float f = float(r);
        // up and down are the midpoints between f and its neighbouring floats, where rounding
        // switches from one float to the next. Adjacent floats have a midpoint that double holds
        // exactly. If r lies within 2^-40 of one, relative to its size, a tiny error in an
        // approximate arctangent is enough to give the wrong float.
        const double up = (double(f) + double(std::nextafter(f, kInf))) / 2.0;
        const double down = (double(f) + double(std::nextafter(f, -kInf))) / 2.0;
        if (std::min(std::fabs(r - up), std::fabs(r - down)) < std::fabs(r) * 0x1p-40) ++nearEdge;
    }
    // About one random phase in 50,000 lies within 2^-40 of a rounding edge.
    EXPECT_GT(nearEdge, 20u);
    RecordProperty("phases_near_a_rounding_edge", int(nearEdge));

    const std::size_t n = y.size();
    const std::vector<float> zero(n, 0.0f);
    std::vector<float> intensity(n), amplitude(n), phase(n), depth(n);
    // F0 - F2 = I and F3 - F1 = Q exactly, signed zeros included.
    demodulate({x.data(), zero.data(), zero.data(), y.data()}, n, 15.0,
               {intensity.data(), amplitude.data(), phase.data(), depth.data()});
    std::size_t mismatches = 0;
    for (std::size_t p = 0; p < n; ++p) {
        const float expected = float(std::atan2(double(y[p]), double(x[p])));
        // The count goes up only when the floats differ, and it does so before the limit of three
        // messages is tested, so the total stays complete.
        if (!sameFloat(expected, phase[p]) && ++mismatches <= 3) {
            ADD_FAILURE() << std::hexfloat << "atan2(" << y[p] << ", " << x[p]
                          << "): " << sameFloat(expected, phase[p]).message();
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(ComputeMaps, RejectsFramesOfUnequalSize) {
    RawFrameSet frames(4, 4, 3, 1, 1);
    // 3 x 4 holds the same 12 samples as 4 x 3, so comparing sample counts would not be enough:
    // width and height must each match.
    frames[2].assign(3, 4, 1, 1);
    EXPECT_THROW(computeMaps(frames, 20e6f), std::invalid_argument);
}

}  // namespace
}  // namespace tandrel
