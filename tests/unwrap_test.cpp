// Unwrapping against the truth of synthetic exposures and against a plain
// reference that tries every combination of wrap counts.
#include "tandrel/demod/demod.hpp"
#include "tandrel/unwrap/unwrap.hpp"
#include "tandrel/quality/validity.hpp"

#include "tandrel/input/frames.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace tandrel {
namespace {

// The expected ranges depend on this round value: with a common divisor of 20 MHz the range is 3e8
// / (2 * 20e6) = 7.5 m exactly. It must match the speed the converter and the unwrapper reckon
// with, or the depths drift from the truth in proportion to the distance.
constexpr double kLight = 300000000.0;
constexpr double kPi = 3.141592653589793;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The four samples of one pixel at distance d: B + A cos(4 pi f d / c + k pi/2).
std::array<double, 4> samplesAt(double distance, double frequency, double amplitude,
                                double offset) {
    // The factor is 4 pi and not 2 pi because the light covers the distance twice. At 80 MHz a
    // distance of 1.875 m gives 4 pi * 80e6 * 1.875 / 3e8 = 2 pi, one full wrap.
    const double phase = 4.0 * kPi * frequency * distance / kLight;
    std::array<double, 4> samples{};
    for (int k = 0; k < 4; ++k) samples[k] = offset + amplitude * std::cos(phase + k * kPi / 2.0);
    return samples;
}

// One frequency's maps of a row of pixels, through the converter's own code.
MapSet mapsOf(const std::vector<std::array<double, 4>>& pixels, float frequency) {
    RawFrameSet frames(4);
    // Each frame becomes one row with a pixel per entry, so the index into pixels is also the
    // index into the maps that come back. The samples are rounded to float as they are stored, and
    // the tolerances of the tests allow for that.
    for (Image& frame : frames) frame.assign(static_cast<int>(pixels.size()), 1, 1, 1);
    for (std::size_t p = 0; p < pixels.size(); ++p) {
        for (int k = 0; k < 4; ++k) frames[k](static_cast<int>(p), 0) = float(pixels[p][k]);
    }
    return computeMaps(std::move(frames), frequency);
}

struct Unwrapped {
    std::vector<float> depth, residual;
    std::vector<std::array<int, kMaxFrequencies>> wrapCounts;
};

// Unwraps the maps in one block and then once more pixel by pixel. The second pass supplies the
// wrap counts, which the block call does not return, and checks the two paths against each other.
// maps must not be empty, must hold images of one size and must follow the order of the
// frequencies in the set.
Unwrapped unwrapMaps(const FrequencySet& set, const std::vector<MapSet>& maps) {
    const Unwrapper unwrapper(set);
    const std::size_t count = maps[0].phase.size();
    Unwrapper::Maps inputs;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        inputs.phase[i] = maps[i].phase.data();
        inputs.amplitude[i] = maps[i].amplitude.data();
    }
    Unwrapped result{std::vector<float>(count), std::vector<float>(count), {}};
    unwrapper.unwrap(inputs, count, 1.0, result.depth.data(), result.residual.data());
    for (std::size_t p = 0; p < count; ++p) {
        float phases[kMaxFrequencies], amplitudes[kMaxFrequencies];
        for (std::size_t i = 0; i < maps.size(); ++i) {
            phases[i] = maps[i].phase[p];
            amplitudes[i] = maps[i].amplitude[p];
        }
        const Unwrapper::Pixel pixel = unwrapper.unwrapPixel(phases, amplitudes);
        result.wrapCounts.push_back(pixel.wrapCounts);
        // The block loops over arrays and the one-pixel path agree bit for bit.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(float(pixel.depth)),
                  std::bit_cast<std::uint32_t>(result.depth[p]));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(float(pixel.residual)),
                  std::bit_cast<std::uint32_t>(result.residual[p]));
    }
    return result;
}

// The check on the problem text is not fatal: a set that is refused is reported, and the test goes
// on with whatever set came back.
FrequencySet setOf(std::vector<float> frequencies) {
    FrequencyCheck check = checkFrequencies(frequencies);
    EXPECT_EQ(check.problem, "");
    return check.set;
}

// Distance between two depths on the circle of circumference R.
double circularError(double depth, double truth, double range) {
    // Takes the shorter way round. With a range of 7.5, a depth of 7.499 and a truth of 0.001
    // differ by 7.498 one way and by 0.002 the other, and 0.002 is the error. A NaN depth gives
    // NaN, which fails an EXPECT_LT.
    const double error = std::fmod(std::fabs(depth - truth), range);
    return std::min(error, range - error);
}

TEST(CheckFrequencies, RangesRatiosAndMargins) {
    struct Case {
        std::vector<float> frequencies;
        std::vector<int> ratios;
        double range, margin;
    };
    // For 80 and 100 MHz the common divisor is 20 MHz, hence the ratios 4:5 and the range 7.5. In
    // these cases the margin is the range over the least common multiple of the ratios, here 20.
    // The ratios keep the order in which the frequencies were given, as 5:1 shows. 1:64 is
    // accepted, while the next test has 1:65 refused.
    const Case cases[] = {
        {{80e6f, 100e6f}, {4, 5}, 7.5, 7.5 / 20},
        {{100e6f, 20e6f}, {5, 1}, 7.5, 7.5 / 5},
        {{16e6f, 80e6f, 120e6f}, {2, 10, 15}, 18.75, 18.75 / 30},
        {{1, 64}, {1, 64}, 150e6, 150e6 / 64},
    };
    for (const Case& c : cases) {
        const FrequencySet set = setOf(c.frequencies);
        EXPECT_EQ(set.ratios, c.ratios);
        EXPECT_DOUBLE_EQ(set.range, c.range);
        EXPECT_DOUBLE_EQ(set.margin, c.margin);
    }
}

TEST(CheckFrequencies, RefusesWhatCannotBeUnwrapped) {
    struct Case {
        std::vector<float> frequencies;
        const char* problemPart;
    };
    // Floats near 20 million are 2 apart, so 20000001.0f is stored as 20000000 and that case holds
    // the same frequency twice. The text given on a command line is checked apart from this, in
    // the tests of the program.
    const Case cases[] = {
        {{80e6f}, "2 or 3 frequencies, got 1"},
        {{1e6f, 2e6f, 3e6f, 4e6f}, "2 or 3 frequencies, got 4"},
        {{80e6f, 80e6f}, "80000000 Hz is given twice (ratio 1:1)"},
        {{16e6f, 80e6f, 16e6f}, "16000000 Hz is given twice"},
        {{1e6f, 65e6f}, "ratio 1:65 over their common divisor 1000000 Hz"},
        {{20000001.0f, 20e6f}, "ratio"},
        {{1.5f, 3.0f}, "not a whole number of hertz"},
        {{0.0f, 20e6f}, "not a whole number of hertz above 0"},
        {{kNaN, 20e6f}, "not a whole number"},
    };
    for (const Case& c : cases) {
        const FrequencyCheck check = checkFrequencies(c.frequencies);
        EXPECT_NE(check.problem.find(c.problemPart), std::string::npos) << check.problem;
    }
}

// Noise-free: just above 0, just below and above every single-frequency wrap,
// just below R.
TEST(Unwrap, NoiseFreeDistancesAroundEveryWrap) {
    const std::vector<std::vector<float>> sets = {
        {80e6f, 100e6f}, {20e6f, 100e6f}, {16e6f, 80e6f, 120e6f}};
    for (const std::vector<float>& frequencies : sets) {
        const FrequencySet set = setOf(frequencies);
        SCOPED_TRACE(testing::Message() << "R = " << set.range);
        constexpr double kNear = 1e-3;
        std::vector<double> distances = {kNear, set.range - kNear};
        for (std::size_t i = 0; i < frequencies.size(); ++i) {
            // The distance after which this frequency alone repeats, 7.5 / 4 = 1.875 for 80 MHz
            // beside 100 MHz. Counts 0 and the full ratio are left out below because the list
            // already starts with a distance just above 0 and one just below the range. This pair
            // gives 2 + 6 + 8 = 16 distances.
            const double wrap = set.range / set.ratios[i];
            for (int n = 1; n < set.ratios[i]; ++n) {
                distances.push_back(n * wrap - kNear);
                distances.push_back(n * wrap + kNear);
            }
        }
        std::vector<MapSet> maps;
        for (const float frequency : frequencies) {
            std::vector<std::array<double, 4>> pixels;
            for (const double d : distances) pixels.push_back(samplesAt(d, frequency, 0.25, 0.5));
            maps.push_back(mapsOf(pixels, frequency));
        }
        const Unwrapped result = unwrapMaps(set, maps);
        for (std::size_t p = 0; p < distances.size(); ++p) {
            SCOPED_TRACE(testing::Message() << "distance " << distances[p]);
            // The error is taken round the circle because a distance next to 0 may come out just
            // below the range, and the other way about. The two checks that follow hold the depth
            // itself to the range, with 0 included and the upper end excluded even after rounding
            // to float.
            EXPECT_LT(circularError(result.depth[p], distances[p], set.range), 1e-5);
            EXPECT_GE(result.depth[p], 0.0f);
            EXPECT_LT(result.depth[p], set.range);
            EXPECT_LE(result.residual[p], set.defaultMaxResidual());
            for (std::size_t i = 0; i < frequencies.size(); ++i) {
                // The true count is the number of whole wraps below the distance: at 80 MHz, 1.874
                // gives 0 and 1.876 gives 1. A count off by one at such an edge shows here even
                // where the depth is right.
                const int truth = int(std::floor(distances[p] / (set.range / set.ratios[i])));
                EXPECT_EQ(result.wrapCounts[p][i], truth) << "frequency " << frequencies[i];
            }
        }
    }
}

// The plain reference: every wrap count of every frequency, each candidate
// distance also moved by R so that sets straddling 0 are tried, fused with
// weights (a_i f_i)^2; the best weighted squared spread wins.
struct Reference {
    double depth, residual;
};

Reference referenceUnwrap(const FrequencySet& set, const std::vector<float>& frequencies,
                          const std::vector<double>& distances,
                          const std::vector<double>& amplitudes) {
    const std::size_t count = frequencies.size();
    double bestCost = std::numeric_limits<double>::infinity();
    Reference best{};
    std::vector<int> wraps(count, 0);
    std::vector<double> candidates(count), weights(count);
    // A wrap is shorter, and so the distance finer, in proportion to the frequency, and a stronger
    // amplitude means less noise in the phase. Squaring the product weights each distance by the
    // inverse of its variance.
    for (std::size_t i = 0; i < count; ++i) {
        weights[i] = std::pow(amplitudes[i] * frequencies[i], 2.0);
    }
    while (true) {
        // Bit i of shifts moves candidate i up by the range. With a range of 7.5, distances of
        // 0.01 and 7.49 look far apart, but as 7.51 and 7.49 they agree, and with equal weights
        // they fuse to 7.50. Two frequencies at 4:5 give 20 combinations of counts with 4 shifts
        // each, 80 candidates in all.
        for (unsigned shifts = 0; shifts < (1u << count); ++shifts) {
            double weightSum = 0, weighted = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const double wrap = set.range / set.ratios[i];
                candidates[i] = distances[i] + wraps[i] * wrap + ((shifts >> i) & 1u) * set.range;
                weightSum += weights[i];
                weighted += weights[i] * candidates[i];
            }
            const double fused = weighted / weightSum;
            double cost = 0;
            for (std::size_t i = 0; i < count; ++i) {
                cost += weights[i] * std::pow(candidates[i] - fused, 2.0);
            }
            // The comparison is strict, so the first of equal candidates stays. With every
            // amplitude 0 the cost is NaN and is less than nothing, and the result stays at 0 for
            // both fields; callers should pass at least one amplitude above 0.
            if (cost < bestCost) {
                bestCost = cost;
                // A shifted candidate can lie beyond the range, so fmod brings the fused depth
                // back into it. The residual is the weighted root mean square of the distances
                // from the fused depth.
                best = {std::fmod(fused, set.range), std::sqrt(cost / weightSum)};
            }
        }
        // wraps counts like an odometer: digit 0 goes up by one, and a digit that reaches its
        // ratio returns to 0 and carries into the next. When the last digit carries too, i equals
        // count and the combinations are used up. For ratios 4 and 5 that happens after 20 turns.
        std::size_t i = 0;
        while (i < count && ++wraps[i] == set.ratios[i]) wraps[i++] = 0;
        if (i == count) break;
    }
    return best;
}

TEST(Unwrap, WithNoiseNoWorseThanTryingEveryCombination) {
    struct Case {
        std::vector<float> frequencies;
        double noise;  // per sample, amplitude 0.05 .. 0.3 over offset 0.5
    };
    const Case cases[] = {
        {{80e6f, 100e6f}, 0.012}, {{20e6f, 100e6f}, 0.02}, {{16e6f, 80e6f, 120e6f}, 0.012}};
    // The fixed seed repeats the pixels from run to run. The standard fixes the generator's
    // numbers but not how the distributions use them, so the pixels may differ from one standard
    // library to another and the limits below must hold for either.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        const FrequencySet set = setOf(c.frequencies);
        SCOPED_TRACE(testing::Message() << "R = " << set.range);
        constexpr std::size_t kPixels = 2000;
        std::uniform_real_distribution<double> distanceOf(0.0, set.range);
        std::uniform_real_distribution<double> amplitudeOf(0.05, 0.3);
        std::normal_distribution<double> noise(0.0, c.noise);
        std::vector<double> truth(kPixels);
        std::vector<std::vector<std::array<double, 4>>> pixels(c.frequencies.size());
        for (std::size_t p = 0; p < kPixels; ++p) {
            truth[p] = distanceOf(random);
            const double amplitude = amplitudeOf(random);
            // The frequencies of a pixel share its distance and amplitude and differ in their
            // noise, which is drawn anew for each of the four samples.
            for (std::size_t i = 0; i < c.frequencies.size(); ++i) {
                std::array<double, 4> samples =
                    samplesAt(truth[p], c.frequencies[i], amplitude, 0.5);
                for (double& sample : samples) sample += noise(random);
                pixels[i].push_back(samples);
            }
        }
        std::vector<MapSet> maps;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            maps.push_back(mapsOf(pixels[i], c.frequencies[i]));
        }
        const Unwrapped result = unwrapMaps(set, maps);

        std::size_t valid = 0, wrong = 0, referenceWrong = 0;
        for (std::size_t p = 0; p < kPixels; ++p) {
            // Written as a negated comparison so that a NaN residual is left out as well.
            if (!(result.residual[p] <= set.defaultMaxResidual())) continue;
            ++valid;
            std::vector<double> distances, amplitudes;
            for (std::size_t i = 0; i < c.frequencies.size(); ++i) {
                distances.push_back(double(maps[i].depth[p]));
                amplitudes.push_back(double(maps[i].amplitude[p]));
            }
            const Reference reference = referenceUnwrap(set, c.frequencies, distances, amplitudes);
            // 5 cm lies well below the margins of the three sets, 0.375, 1.5 and 0.625 m. It is
            // wide enough to pass over the noise and catch a depth that went to another wrap.
            wrong += circularError(result.depth[p], truth[p], set.range) > 0.05;
            referenceWrong += circularError(reference.depth, truth[p], set.range) > 0.05;
            // Where the two chose differently, the pixel is judged by the tally alone. Noise can
            // make either choice the wrong one, so no pixel is required to match.
            if (circularError(result.depth[p], reference.depth, set.range) < 0.05) {
                // The same choice: the same fused depth and residual, up to
                // the float maps the distances were read from.
                EXPECT_LT(circularError(result.depth[p], reference.depth, set.range), 1e-5);
                EXPECT_NEAR(result.residual[p], reference.residual, 1e-5);
            }
        }
        // At least 1601 of the 2000 pixels must pass the residual limit. A limit that threw out
        // the hard pixels would make the comparison of the two error counts easy to win.
        EXPECT_GT(valid, kPixels * 8 / 10);
        EXPECT_LE(wrong, referenceWrong);
    }
}

// Three frequencies take a shortcut where it can prove the sweep's choice:
// over pixels from clean to hopeless, silent frequencies, equal weights,
// NaN and phases no demodulation gives, the maps are the sweep's bit for bit
// (unwrapPixel always sweeps), and both paths are exercised.
TEST(Unwrap, ThreeFrequencyShortcutChoosesAsTheSweep) {
    // The ratios are 3:4:5, 2:10:15, 6:10:15 and 1:64:63.
    const std::vector<std::vector<float>> sets = {{60e6f, 80e6f, 100e6f},
                                                  {16e6f, 80e6f, 120e6f},
                                                  {120e6f, 200e6f, 300e6f},
                                                  {20e6f, 1280e6f, 1260e6f}};
    std::mt19937 random(11);
    std::uniform_real_distribution<float> phaseOf(-3.1415927f, 3.1415927f);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const std::vector<float>& frequencies : sets) {
        const FrequencySet set = setOf(frequencies);
        SCOPED_TRACE(testing::Message()
                     << "ratios " << set.ratios[0] << ":" << set.ratios[1] << ":" << set.ratios[2]);
        const Unwrapper unwrapper(set);
        constexpr std::size_t kPixels = 30000;
        std::vector<float> phases[3], amplitudes[3];
        for (std::size_t p = 0; p < kPixels; ++p) {
            // Ten kinds of pixel in turn, 3000 of each. Kinds 0 and 9 have no branch of their own
            // below and are ordinary noisy pixels.
            const int kind = int(p % 10);
            // Kind 8: no noise, at a 1/40 grid of the range, where points of
            // two frequencies fall together or onto 0 and the candidate's
            // margins are nil.
            const double truth = kind == 8 ? double(p / 10 % 41) / 40.0 : unit(random);
            const double noise =
                kind == 8 ? 0.0 : std::pow(10.0, -6.0 + 6.0 * unit(random));  // turns
            for (int i = 0; i < 3; ++i) {
                // truth is a fraction of the range, so multiplying by the ratio gives the turns of
                // this frequency: half the range at ratio 3 is 1.5 turns. Dropping the whole turns
                // and folding the upper half down gives a phase between -pi and pi; 0.75 turns,
                // for instance, become 4.71 and then -1.57.
                double turns = truth * set.ratios[i] + noise * (unit(random) - 0.5);
                turns -= std::floor(turns);
                float phase = float(turns * 6.283185307179586);
                if (phase > 3.1415927f) phase -= 6.2831855f;
                float amplitude = float(0.01 + unit(random));
                if (kind == 1) amplitude = 0.25f;           // equal weights
                if (kind == 2 && i == 1) amplitude = 0.0f;  // one frequency silent
                if (kind == 3) amplitude = 0.0f;            // all silent
                if (kind == 4) phase = phaseOf(random);     // no agreement at all
                if (kind == 5 && i == 2) phase = kNaN;
                if (kind == 6 && i == 0) phase = 40.0f;  // outside -pi..pi
                if (kind == 7 && i == 0) amplitude = kInfinity;
                phases[i].push_back(phase);
                amplitudes[i].push_back(amplitude);
            }
        }
        Unwrapper::Maps maps;
        for (int i = 0; i < 3; ++i) {
            maps.phase[i] = phases[i].data();
            maps.amplitude[i] = amplitudes[i].data();
        }
        std::vector<float> depth(kPixels), residual(kPixels);
        // unwrap() returns how many pixels went through the sweep. Between 3000 and 27000 of the
        // 30000 must do so, which shows that neither path was left idle.
        const std::size_t swept =
            unwrapper.unwrap(maps, kPixels, 1.0, depth.data(), residual.data());
        EXPECT_GT(swept, kPixels / 10);
        EXPECT_LT(swept, kPixels * 9 / 10);
        // The differences are counted and checked once, so a broken shortcut gives one failure and
        // not thousands. Comparing bits lets the NaN pixels of kind 5 count as equal.
        std::size_t differing = 0;
        for (std::size_t p = 0; p < kPixels; ++p) {
            const float pixelPhases[3] = {phases[0][p], phases[1][p], phases[2][p]};
            const float pixelAmplitudes[3] = {amplitudes[0][p], amplitudes[1][p], amplitudes[2][p]};
            const Unwrapper::Pixel pixel = unwrapper.unwrapPixel(pixelPhases, pixelAmplitudes);
            differing += std::bit_cast<std::uint32_t>(float(pixel.depth)) !=
                             std::bit_cast<std::uint32_t>(depth[p]) ||
                         std::bit_cast<std::uint32_t>(float(pixel.residual)) !=
                             std::bit_cast<std::uint32_t>(residual[p]);
        }
        EXPECT_EQ(differing, 0u);
    }
}

TEST(Unwrap, NotANumberAndSilentPixels) {
    const FrequencySet set = setOf({80e6f, 100e6f});
    const Unwrapper unwrapper(set);
    const float nanPhase[] = {kNaN, 1.0f};
    const float amplitudes[] = {0.2f, 0.2f};
    EXPECT_TRUE(std::isnan(unwrapper.unwrapPixel(nanPhase, amplitudes).depth));
    // Every amplitude 0: the phases count equally, the depth stays defined.
    const float zeroPhase[] = {0.0f, 0.0f};
    const float silent[] = {0.0f, 0.0f};
    // An exact comparison that also fails on NaN, which is what dividing by a sum of weights of 0
    // would give.
    EXPECT_EQ(unwrapper.unwrapPixel(zeroPhase, silent).depth, 0.0);
}

TEST(Validity, EachRuleMarksThePixelBuiltToTripIt) {
    const float samples[] = {0.5f, 0.999f, 1.0f, 7.0f, kNaN};
    std::uint8_t invalid[5] = {};
    // A sample exactly at the limit counts as saturated. NaN is not marked here, whereas the two
    // rules below do mark it.
    markSaturated(samples, 5, 1.0, invalid);
    EXPECT_EQ((std::vector<int>(invalid, invalid + 5)), (std::vector<int>{0, 0, 1, 1, 0}));

    const float amplitudes[] = {0.02f, 0.0199f, 0.0f, kNaN, 1.0f};
    std::uint8_t weak[5] = {};
    // The limit is the float widened to double. 0.02f lies slightly below 0.02, so with 0.02 as
    // the limit the first amplitude, meant to sit exactly on it, would be marked.
    markWeak(amplitudes, 5, double(0.02f), weak);
    EXPECT_EQ((std::vector<int>(weak, weak + 5)), (std::vector<int>{0, 1, 1, 1, 0}));

    const float residuals[] = {0.01f, 0.05f, 0.0501f, kNaN, 0.0f};
    std::uint8_t large[5] = {};
    // Here the float lies slightly above: with a plain 0.05 as the limit, the second residual of
    // 0.05f would count as too large.
    markLargeResidual(residuals, 5, double(0.05f), large);
    EXPECT_EQ((std::vector<int>(large, large + 5)), (std::vector<int>{0, 0, 1, 1, 0}));

    float depth[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    // Uses the marks of the residual rule, 0 0 1 1 0, so the third and fourth depths are cleared
    // and the others keep their values.
    clearInvalidDepth(depth, 5, large);
    EXPECT_EQ(depth[0], 1.0f);
    EXPECT_TRUE(std::isnan(depth[2]));
    EXPECT_TRUE(std::isnan(depth[3]));
}

// Two frequencies whose distances disagree by half the margin sit on the
// edge between two choices: their residual exceeds the default limit.
TEST(Validity, DisagreeingFrequenciesExceedTheDefaultResidual) {
    const FrequencySet set = setOf({80e6f, 100e6f});
    const Unwrapper unwrapper(set);
    const double depth = 3.0;
    // The margin is 0.375, so the second frequency sees 3.1875 where the first sees 3.0.
    const double shifted = depth + set.margin / 2;
    // remainder() brings the phase into -pi to pi, the form the maps use. The first phase is 3.2
    // pi and becomes -0.8 pi; the second is 4.25 pi and becomes 0.25 pi.
    const float phases[] = {float(std::remainder(4 * kPi * 80e6 * depth / kLight, 2 * kPi)),
                            float(std::remainder(4 * kPi * 100e6 * shifted / kLight, 2 * kPi))};
    const float amplitudes[] = {0.2f, 0.2f};
    EXPECT_GT(unwrapper.unwrapPixel(phases, amplitudes).residual, set.defaultMaxResidual());
}

TEST(MeanOfMaps, SumsInDoubleAndRoundsOnce) {
    // In the second column the sum is 2^-30 + 1 - 1. A float has 24 significant bits, so the tiny
    // term would vanish when 1 is added; the 53 bits of a double keep it.
    const float a[] = {1.0f, 0x1p-30f};
    const float b[] = {2.0f, 1.0f};
    const float c[] = {4.0f, -1.0f};
    const float* maps[] = {a, b, c};
    float mean[2];
    meanOfMaps(maps, 2, mean);
    EXPECT_EQ(mean[0], float(7.0 / 3.0));
    EXPECT_EQ(mean[1], float(0x1p-30 / 3.0));  // a float running sum would lose it
}

}  // namespace
}  // namespace tandrel
