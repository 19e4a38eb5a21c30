// Finding light over several paths: the per-pixel statistic against a plain
// fit of one return to the frequencies' phasors, its calibration under noise
// of the predicted size, and the window's vote against a plain count.
#include "tandrel/unwrap/multipath.hpp"
#include "tandrel/quality/quality.hpp"
#include "tandrel/family/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace tandrel {
namespace {

constexpr double kLight = 300000000.0;
constexpr double kPi = 3.141592653589793;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

FrequencySet setOf(std::vector<std::uint64_t> hertz) {
    const FrequencyCheck check = checkFrequencies(std::span<const std::uint64_t>(hertz));
    EXPECT_TRUE(check.problem.empty()) << check.problem;
    return check.set;
}

// Per-frequency maps of a row of pixels.
struct Pixels {
    std::vector<std::vector<float>> phase, amplitude, sigma;
    std::vector<float> depth;
    std::vector<const float*> phases, amplitudes, sigmas;
    explicit Pixels(std::size_t frequencies)
        : phase(frequencies), amplitude(frequencies), sigma(frequencies) {}
    void add(std::size_t i, float phaseValue, float amplitudeValue, float sigmaValue) {
        phase[i].push_back(phaseValue);
        amplitude[i].push_back(amplitudeValue);
        sigma[i].push_back(sigmaValue);
    }
    MultipathInputs inputs(double depthScale) {
        phases.clear();
        amplitudes.clear();
        sigmas.clear();
        for (std::size_t i = 0; i < phase.size(); ++i) {
            phases.push_back(phase[i].data());
            amplitudes.push_back(amplitude[i].data());
            sigmas.push_back(sigma[i].data());
        }
        return {phases, amplitudes, sigmas, depth.data(), depthScale, int(depth.size()), 1};
    }
};

// The best single return rho e^{j omega_i d} of one real amplitude, fitted
// by least squares to the phasors a_i e^{j phi_i} with each part's noise
// a_i sigma_i: the sum of squared misfits in units of that noise.
double referenceChiSquare(const FrequencySet& set, const Pixels& pixels, std::size_t p,
                          double depthScale) {
    const double depth = pixels.depth[p] / depthScale;
    double weightSum = 0, projected = 0;
    std::vector<std::complex<double>> measured, predicted;
    std::vector<double> weights;
    for (std::size_t i = 0; i < set.hertz.size(); ++i) {
        const double omega = 4.0 * kPi * double(set.hertz[i]) / kLight;
        const double a = pixels.amplitude[i][p];
        const double floor = 2.0 * kPi * set.ratios[i] * std::ldexp(1.0, -23);
        const double noise =
            a * a * (double(pixels.sigma[i][p]) * pixels.sigma[i][p] + floor * floor);
        measured.push_back(std::polar(a, double(pixels.phase[i][p])));
        predicted.push_back(std::polar(1.0, omega * depth));
        weights.push_back(1.0 / noise);
        weightSum += weights.back();
        projected += weights.back() * (measured.back() * std::conj(predicted.back())).real();
    }
    const double rho = projected / weightSum;
    double misfit = 0;
    for (std::size_t i = 0; i < measured.size(); ++i)
        misfit += weights[i] * std::norm(measured[i] - rho * predicted[i]);
    return misfit;
}

// One return at depth d seen through noise of one size in every frequency's
// phasor (the phase's sigma that over the amplitude), or with a second,
// weaker return behind it; the depth as the unwrapping finds it.
void addPixel(const FrequencySet& set, Pixels& pixels, std::mt19937& random, double depthScale,
              bool secondReturn) {
    std::uniform_real_distribution<double> depthDraw(0.2, set.range * 0.9), unit(0.0, 1.0);
    std::normal_distribution<double> gaussian;
    const double depth = depthDraw(random), behind = 0.05 + unit(random);
    const double share = 0.15 + 0.3 * unit(random);
    const double amplitude = 20.0 + 200.0 * unit(random), noise = 0.2 + 3.0 * unit(random);
    float phases[kMaxFrequencies], amplitudes[kMaxFrequencies];
    for (std::size_t i = 0; i < set.hertz.size(); ++i) {
        const double omega = 4.0 * kPi * double(set.hertz[i]) / kLight;
        std::complex<double> z = std::polar(amplitude, omega * depth);
        if (secondReturn) z += std::polar(share * amplitude, omega * (depth + behind));
        z += std::complex<double>(gaussian(random), gaussian(random)) * noise;
        phases[i] = float(std::arg(z));
        amplitudes[i] = float(std::abs(z));
        pixels.add(i, phases[i], amplitudes[i], float(noise / amplitudes[i]));
    }
    const double unwrapped = Unwrapper(set).unwrapPixel(phases, amplitudes).depth;
    pixels.depth.push_back(float(unwrapped * depthScale));
}

TEST(MultipathStatistic, IsTheMisfitOfTheBestSingleReturn) {
    for (const auto& hertz : {std::vector<std::uint64_t>{16000000, 80000000, 120000000},
                              std::vector<std::uint64_t>{80000000, 100000000}}) {
        for (const double depthScale : {1.0, 1000.0}) {
            const FrequencySet set = setOf(hertz);
            Pixels pixels(hertz.size());
            std::mt19937 random(7);
            for (int p = 0; p < 2000; ++p) addPixel(set, pixels, random, depthScale, p % 2 == 1);
            std::vector<float> statistic(pixels.depth.size());
            multipathStatistic(set, pixels.inputs(depthScale), statistic.data());
            for (std::size_t p = 0; p < statistic.size(); ++p) {
                const double expected = referenceChiSquare(set, pixels, p, depthScale);
                EXPECT_NEAR(statistic[p], expected, 1e-4 * (1.0 + expected)) << "pixel " << p;
            }
        }
    }
}

// Nothing to judge by: the statistic is NaN, never a small number.
TEST(MultipathStatistic, NotANumberWhereNothingJudges) {
    const FrequencySet set = setOf({80000000, 100000000});
    const struct {
        float phase, amplitude, sigma, depth;
    } cases[] = {
        {kNaN, 100.0f, 0.01f, 1.0f}, {0.5f, 0.0f, 0.01f, 1.0f},   {0.5f, kNaN, 0.01f, 1.0f},
        {0.5f, 100.0f, kNaN, 1.0f},  {0.5f, 100.0f, 0.01f, kNaN},
    };
    for (const auto& c : cases) {
        Pixels pixels(2);
        pixels.depth.push_back(c.depth);
        pixels.add(0, c.phase, c.amplitude, c.sigma);
        pixels.add(1, 0.1f, 100.0f, 0.01f);
        float statistic = 0.0f;
        multipathStatistic(set, pixels.inputs(1.0), &statistic);
        EXPECT_TRUE(std::isnan(statistic)) << c.phase << " " << c.amplitude << " " << c.sigma;
    }
}

// Under one return and noise of the predicted size the statistic is a
// chi-square of 2K - 2 degrees of freedom: its mean, and the share above
// the threshold (0.1), hold; a second return a third as bright stands out.
TEST(MultipathStatistic, FollowsTheChiSquareOfOneReturn) {
    for (const auto& hertz : {std::vector<std::uint64_t>{16000000, 80000000, 120000000},
                              std::vector<std::uint64_t>{80000000, 100000000}}) {
        const FrequencySet set = setOf(hertz);
        for (const bool second : {false, true}) {
            Pixels pixels(hertz.size());
            std::mt19937 random(11);
            for (int p = 0; p < 40000; ++p) addPixel(set, pixels, random, 1.0, second);
            std::vector<float> statistic(pixels.depth.size());
            multipathStatistic(set, pixels.inputs(1.0), statistic.data());
            double sum = 0, above = 0;
            for (const float x : statistic) {
                sum += x;
                above += x > multipathThreshold(hertz.size());
            }
            const double mean = sum / statistic.size(), share = above / statistic.size();
            if (!second) {
                EXPECT_NEAR(mean, 2.0 * hertz.size() - 2.0, 0.1) << hertz.size();
                EXPECT_NEAR(share, 0.1, 0.01) << hertz.size();
            } else {
                EXPECT_GT(share, 0.5) << hertz.size();
            }
        }
    }
}

// The window's vote against a plain count over every pixel of it, on
// images from one pixel up, with flagged and unjudged pixels mixed in, for
// any thread count.
TEST(MarkMultipath, MoreExceedingThanNotInTheWindow) {
    const float threshold = float(multipathThreshold(3));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const auto& [width, height] : {std::pair{1, 1}, {3, 2}, {5, 5}, {17, 9}, {64, 40}}) {
        const std::size_t count = std::size_t(width) * height;
        std::vector<float> statistic(count);
        std::vector<FlagWord> flags(count, 0);
        for (std::size_t p = 0; p < count; ++p) {
            const float draw = unit(random);
            // Smooth patches of exceeding pixels, so that both outcomes occur.
            const int x = int(p % width), y = int(p / width);
            const bool patch = ((x / 6) + (y / 5)) % 2 == 0;
            statistic[p] = (patch ? draw < 0.7f : draw < 0.2f) ? threshold * 2.0f : threshold;
            if (draw > 0.93f) statistic[p] = kNaN;
            if (draw < 0.03f) flags[p] = FlagWord(kFlyingFlag.bit);
        }
        std::vector<FlagWord> expected = flags;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t p = std::size_t(y) * width + x;
                if (flags[p] != 0 || std::isnan(statistic[p])) continue;
                int over = 0, inside = 0;
                for (int dy = -kMultipathRadius; dy <= kMultipathRadius; ++dy) {
                    for (int dx = -kMultipathRadius; dx <= kMultipathRadius; ++dx) {
                        const int qx = x + dx, qy = y + dy;
                        if (qx < 0 || qy < 0 || qx >= width || qy >= height) continue;
                        const std::size_t q = std::size_t(qy) * width + qx;
                        ++inside;
                        over +=
                            flags[q] == 0 && !std::isnan(statistic[q]) && statistic[q] > threshold;
                    }
                }
                if (2 * over > inside) expected[p] |= FlagWord(kMultipathFlag.bit);
            }
        }
        for (const unsigned threads : {1u, 3u}) {
            setThreadCount(threads);
            std::vector<FlagWord> marked = flags;
            markMultipath(statistic.data(), 3, width, height, marked.data());
            EXPECT_EQ(marked, expected) << width << "x" << height << " on " << threads;
        }
        setThreadCount(1);
    }
}

// A flag set late (after the statistic, as the wrap flag where only the
// vote reads it) and only at the pixels the vote reads: the pixels marked
// are those marked with that flag set everywhere. Patches of exceeding
// pixels and of the late flag, so that it changes the vote.
TEST(MarkMultipath, AFlagSetLateOnlyWhereTheVoteReadsItMarksTheSame) {
    const float threshold = float(multipathThreshold(3));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const auto& [width, height] : {std::pair{1, 1}, {4, 3}, {17, 9}, {64, 40}, {90, 70}}) {
        const std::size_t count = std::size_t(width) * height;
        std::vector<float> statistic(count);
        std::vector<FlagWord> early(count, 0), late(count, 0);
        for (std::size_t p = 0; p < count; ++p) {
            const int x = int(p % width), y = int(p / width);
            const bool patch = ((x / 7) + (y / 6)) % 2 == 0;
            const float draw = unit(random);
            statistic[p] = (patch ? draw < 0.75f : draw < 0.15f) ? threshold * 3.0f : threshold;
            if (unit(random) > 0.95f) statistic[p] = kNaN;
            if (unit(random) < 0.03f) early[p] = FlagWord(kFlyingFlag.bit);
            const bool latePatch = ((x / 5) * 3 + (y / 4)) % 4 == 0;
            if (unit(random) < (latePatch ? 0.6f : 0.05f)) late[p] = FlagWord(kWrapFlag.bit);
        }
        std::vector<FlagWord> expected(count), ignored = early;
        for (std::size_t p = 0; p < count; ++p) expected[p] = early[p] | late[p];
        markMultipath(statistic.data(), 3, width, height, expected.data());
        // The late flag ignored marks other pixels: it matters.
        markMultipath(statistic.data(), 3, width, height, ignored.data());
        int differing = 0;
        for (std::size_t p = 0; p < count; ++p)
            differing += ((ignored[p] ^ expected[p]) & kMultipathFlag.bit) != 0;
        if (count > 1000) {
            EXPECT_GT(differing, int(count) / 50) << width << "x" << height;
        }
        for (const unsigned threads : {1u, 3u}) {
            setThreadCount(threads);
            std::vector<FlagWord> marked = early;
            const std::vector<std::size_t> read =
                pixelsMultipathReads(statistic.data(), 3, width, height, marked.data());
            EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
            for (const std::size_t p : read) marked[p] |= late[p];
            markMultipath(statistic.data(), 3, width, height, marked.data());
            for (std::size_t p = 0; p < count; ++p) {
                EXPECT_EQ(marked[p] & kMultipathFlag.bit, expected[p] & kMultipathFlag.bit)
                    << width << "x" << height << " on " << threads << ", pixel " << p;
            }
            if (count > 1000) {
                EXPECT_LT(read.size(), count * 3 / 4);  // not every pixel
            }
        }
        setThreadCount(1);
        // Nothing exceeds: nothing to read.
        const std::vector<float> calm(count, threshold);
        EXPECT_TRUE(pixelsMultipathReads(calm.data(), 3, width, height, early.data()).empty());
    }
}

// Frames that follow the correction's own model (a direct return plus a
// lobe of the dictionary, the same at every pixel) come back to the direct
// depth within one shift step; the change is the depth before minus after,
// and corrected pixels lose the flag.
TEST(CorrectMultipath, RecoversTheDirectReturnOfItsModel) {
    const FrequencySet set = setOf({16000000, 80000000, 120000000});
    const int width = 40, height = 32;
    Pixels pixels(3);
    std::vector<double> direct;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double depth = 2.0 + 0.01 * x + 0.005 * y;
            direct.push_back(depth);
            float phases[3], amplitudes[3];
            for (std::size_t i = 0; i < 3; ++i) {
                const double omega = 4.0 * kPi * double(set.hertz[i]) / kLight;
                const double start = 0.2, length = 0.3;
                const std::complex<double> lobe =
                    std::polar(1.0, omega * start) / std::complex<double>(1.0, -omega * length);
                const std::complex<double> z =
                    std::polar(100.0, omega * depth) * (1.0 + 0.4 * lobe);
                phases[i] = float(std::arg(z));
                amplitudes[i] = float(std::abs(z));
                pixels.add(i, phases[i], amplitudes[i], 0.01f);
            }
            pixels.depth.push_back(float(Unwrapper(set).unwrapPixel(phases, amplitudes).depth));
        }
    }
    MultipathInputs inputs = pixels.inputs(1.0);
    inputs.width = width;
    inputs.height = height;
    std::vector<float> before = pixels.depth, depth = pixels.depth, change(before.size());
    std::vector<FlagWord> flags(before.size(), FlagWord(kMultipathFlag.bit));
    // Pixels with no estimate of their own (a saturated sample; a NaN) are
    // never found, and never corrected.
    const std::size_t saturated = 5 * width + 7, unknown = 20 * width + 30;
    flags[saturated] = FlagWord(kSaturatedFlag.bit);
    flags[unknown] = FlagWord(kInvalidSampleFlag.bit);
    before[unknown] = depth[unknown] = std::numeric_limits<float>::quiet_NaN();
    inputs.depth = before.data();
    correctMultipath(set, inputs, depth.data(), flags.data(), change.data());
    EXPECT_EQ(flags[saturated], FlagWord(kSaturatedFlag.bit));
    EXPECT_EQ(flags[unknown], FlagWord(kInvalidSampleFlag.bit));
    EXPECT_EQ(depth[saturated], before[saturated]);
    EXPECT_TRUE(std::isnan(depth[unknown]));
    EXPECT_EQ(change[saturated], 0.0f);
    EXPECT_EQ(change[unknown], 0.0f);
    for (std::size_t p = 0; p < depth.size(); ++p) {
        if (p == saturated || p == unknown) continue;
        EXPECT_GT(std::fabs(before[p] - direct[p]), 0.02) << "pixel " << p;
        EXPECT_NEAR(depth[p], direct[p], 0.5 * kShiftStep + 1e-6) << "pixel " << p;
        EXPECT_EQ(change[p], before[p] - depth[p]) << "pixel " << p;
        EXPECT_EQ(flags[p], 0) << "pixel " << p;
    }
}

TEST(MultipathMode, WordsRoundTrip) {
    for (const MultipathMode mode :
         {MultipathMode::Off, MultipathMode::Flag, MultipathMode::Correct})
        EXPECT_EQ(multipathModeOf(multipathModeWord(mode)), mode);
    EXPECT_FALSE(multipathModeOf("Flag"));
    EXPECT_FALSE(multipathModeOf(""));
}

}  // namespace
}  // namespace tandrel
