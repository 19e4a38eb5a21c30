// Which pixels to believe: the flag table and its words, the noise estimate
// and the sigmas against plain references and against the spread of noisy
// draws, the wrap confidence against a reference and against how often the
// wraps are really right, and flying pixels on small fixtures.
#include "tandrel/quality/quality.hpp"
#include "tandrel/unwrap/confidence.hpp"

#include "tandrel/demod/demod.hpp"
#include "tandrel/input/frames.hpp"
#include "tandrel/family/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tandrel {
namespace {

constexpr double kLight = 300000000.0;
constexpr double kPi = 3.141592653589793;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool sameBits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// ---- The flag table.

TEST(FlagTable, OneBitPerReasonEachWordOnce) {
    std::set<std::string_view> words;
    std::uint32_t seen = 0;
    for (const FlagBit& flag : kFlagBits) {
        EXPECT_TRUE(std::has_single_bit(flag.bit)) << flag.word;
        EXPECT_EQ(seen & flag.bit, 0u) << flag.word;
        seen |= flag.bit;
        EXPECT_TRUE(words.insert(flag.word).second) << flag.word;
        EXPECT_FALSE(flag.meaning.empty());
    }
    // Whole numbers below 512: exact in every exact format and in 16-bit
    // png and pnm.
    EXPECT_EQ(kAllFlags, 511u);
    EXPECT_EQ(
        flagWordsText(),
        "invalid-sample,saturated,low-amplitude,wrap,residual,flying,no-ray,multipath,motion");
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The documents say what the table says: each row of the manual's flag
// table, and each bit and word in the manual pages.
TEST(FlagTable, DocumentsFollowTheTable) {
    const std::string source = TANDREL_SOURCE_DIR;
    const std::string manual = fileText(source + "/docs/quality.md");
    ASSERT_FALSE(manual.empty());
    for (const FlagBit& flag : kFlagBits) {
        const std::string row =
            "| " + std::to_string(flag.bit) + " | `" + std::string(flag.word) + "` |";
        EXPECT_NE(manual.find(row), std::string::npos) << row;
    }
    for (const char* page : {"/man/tandrel.1", "/man/tandrel-unwrap.1"}) {
        const std::string text = fileText(source + page);
        ASSERT_FALSE(text.empty()) << page;
        for (const FlagBit& flag : kFlagBits) {
            std::string word;  // roff writes a hyphen as \-
            for (const char c : flag.word)
                word += c == '-' ? std::string("\\-") : std::string(1, c);
            const std::string entry = std::to_string(flag.bit) + " " + word + " (";
            EXPECT_NE(text.find(entry), std::string::npos) << page << ": " << entry;
        }
    }
}

TEST(FlagTable, WordsParse) {
    const struct {
        const char* text;
        bool ok;
        std::uint32_t mask;
    } cases[] = {
        {"saturated", true, 2},
        {"flying,wrap", true, 40},
        {"all", true, 511},
        {"no-ray,all", true, 511},
        {"motion,flying", true, 288},
        {"multipath,flying", true, 160},
        {"invalid-sample", true, 1},
        {"none", true, 0},
        {"", false, 0},
        {"flying,", false, 0},
        {",flying", false, 0},
        {"Flying", false, 0},
        {"flying,bogus", false, 0},
        {"residual residual", false, 0},
        {"none,wrap", false, 0},
    };
    for (const auto& c : cases) {
        const FlagWordsParse parse = parseFlagWords(c.text);
        EXPECT_EQ(parse.mask, c.mask) << c.text;
        EXPECT_EQ(parse.problem.empty(), c.ok) << c.text << ": " << parse.problem;
    }
}

TEST(NoiseModelText, ParsesOrRefuses) {
    const struct {
        const char* text;
        bool ok;
        double read, gain;
    } cases[] = {
        {"2,0.5", true, 2, 0.5}, {"0,0", true, 0, 0},     {"1e-3,4e1", true, 1e-3, 40},
        {"2", false, 0, 0},      {"2,", false, 0, 0},     {",1", false, 0, 0},
        {"-1,1", false, 0, 0},   {"1,-0.5", false, 0, 0}, {"nan,1", false, 0, 0},
        {"1,inf", false, 0, 0},  {"1,2,3", false, 0, 0},  {" 1,2", false, 0, 0},
    };
    for (const auto& c : cases) {
        const NoiseModelParse parse = parseNoiseModel(c.text);
        EXPECT_EQ(parse.problem.empty(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parse.model.read, c.read) << c.text;
            EXPECT_EQ(parse.model.gain, c.gain) << c.text;
        }
    }
}

// ---- Noise.

struct Frames {
    int width, height;
    std::vector<float> f[4];
    RawSamples samples() const {
        return {{f[0].data(), f[1].data(), f[2].data(), f[3].data()}, width, height};
    }
};

// Every pixel the same cosine (amplitude, phase) on offset, plus noise.
Frames noisyFrames(int width, int height, double amplitude, double phase, double offset,
                   double sigma, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    Frames frames{width, height, {}};
    for (int k = 0; k < 4; ++k) {
        frames.f[k].resize(std::size_t(width) * height);
        for (float& v : frames.f[k])
            v = float(offset + amplitude * std::cos(phase + k * kPi / 2) + noise(rng));
    }
    return frames;
}

// The square's sum of r^2 and count of finite r written out: rows of the
// square in order, each left to right, in `Real` (double for the sample
// variance, float for the sigma).
template <class Real>
struct SquareSums {
    std::vector<Real> sum, n;
};
template <class Real>
SquareSums<Real> referenceSums(const Frames& frames) {
    const int w = frames.width, h = frames.height, r = kNoiseRadius;
    SquareSums<Real> out{std::vector<Real>(std::size_t(w) * h),
                         std::vector<Real>(std::size_t(w) * h)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Real total = 0, n = 0;
            for (int j = std::max(0, y - r); j <= std::min(h - 1, y + r); ++j) {
                Real row = 0, rowN = 0;
                for (int i = std::max(0, x - r); i <= std::min(w - 1, x + r); ++i) {
                    const std::size_t q = std::size_t(j) * w + i;
                    const float even = frames.f[0][q] + frames.f[2][q];
                    const float odd = frames.f[1][q] + frames.f[3][q];
                    const float closure = even - odd;
                    if (!std::isfinite(closure)) continue;
                    const Real square = Real(closure) * Real(closure);
                    row += square;
                    rowN += 1;
                }
                total += row;
                n += rowN;
            }
            out.sum[std::size_t(y) * w + x] = total;
            out.n[std::size_t(y) * w + x] = n;
        }
    }
    return out;
}

std::vector<double> referenceVariance(const Frames& frames) {
    const SquareSums<double> sums = referenceSums<double>(frames);
    std::vector<double> out(sums.sum.size());
    for (std::size_t p = 0; p < out.size(); ++p)
        out[p] = sums.n[p] > 0 ? sums.sum[p] / (4.0 * sums.n[p]) : std::nan("");
    return out;
}

// The phase sigma's steps for one pixel, in float, from the estimate's sums
// or from the model: {first-order sigma, sigma}.
struct ReferenceSigma {
    float firstOrder, sigma;
};
ReferenceSigma referencePhaseSigma(const Frames& frames, std::size_t p,
                                   const SquareSums<float>* sums,
                                   const std::optional<NoiseModel>& model) {
    const float f0 = frames.f[0][p], f1 = frames.f[1][p], f2 = frames.f[2][p], f3 = frames.f[3][p];
    if (!std::isfinite(f0) || !std::isfinite(f1) || !std::isfinite(f2) || !std::isfinite(f3))
        return {kNaN, kNaN};
    const float c = f0 - f2;
    const float s = f3 - f1;
    const float cc = c * c;
    const float ss = s * s;
    const float power = cc + ss;
    float linear, whole;
    if (model) {
        const float twiceReadSquared = float(2.0 * (model->read * model->read));
        const float gain = float(model->gain);
        const float even = f0 + f2;
        const float odd = f1 + f3;
        const float gainEven = gain * even;
        const float gainOdd = gain * odd;
        const float varianceC = twiceReadSquared + gainEven;
        const float varianceS = twiceReadSquared + gainOdd;
        const float reciprocal = 1.0f / power;
        const float ccVarianceS = cc * varianceS;
        const float ssVarianceC = ss * varianceC;
        const float numerator = ccVarianceS + ssVarianceC;
        const float once = numerator * reciprocal;
        linear = power == 0.0f ? std::numeric_limits<float>::infinity() : once * reciprocal;
        const float varianceSum = varianceC + varianceS;
        const float weakness = varianceSum * reciprocal;
        const float factor = 1.0f + weakness;
        whole = linear * factor;
    } else {
        const float twicePixels = 2.0f * sums->n[p];
        const float scaled = twicePixels * power;
        linear = sums->sum[p] / scaled;
        const float twiceLinear = 2.0f * linear;
        const float factor = 1.0f + twiceLinear;
        whole = linear * factor;
    }
    return {std::sqrt(linear), std::sqrt(whole)};
}

TEST(Noise, EstimateMatchesTheReferenceBitForBit) {
    Frames frames = noisyFrames(13, 7, 30, 1.0, 80, 2.0, 5);
    frames.f[2][3] = kNaN;  // one pixel left out
    frames.f[1][40] = std::numeric_limits<float>::infinity();
    const std::vector<double> expected = referenceVariance(frames);
    std::vector<double> variance(expected.size());
    estimateSampleVariance(frames.samples(), variance.data());
    for (std::size_t p = 0; p < expected.size(); ++p) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(variance[p]),
                  std::bit_cast<std::uint64_t>(expected[p]))
            << p;
    }
}

TEST(Noise, EstimateFindsTheSampleVariance) {
    for (const double sigma : {0.5, 2.0, 6.0}) {
        const Frames frames = noisyFrames(64, 64, 40, 2.0, 100, sigma, 9);
        std::vector<double> variance(64 * 64);
        estimateSampleVariance(frames.samples(), variance.data());
        double mean = 0;
        for (const double v : variance) mean += v;
        mean /= variance.size();
        EXPECT_NEAR(mean / (sigma * sigma), 1.0, 0.05) << sigma;
    }
}

// The predicted phase sigma against the spread of the phases of many noisy
// pixels: estimated from the data and from the true model, strong signal
// and weak.
TEST(Noise, PhaseSigmaPredictsTheSpread) {
    const struct {
        double amplitude, phase, sigma;
    } cases[] = {{40, 0.3, 2},
                 {40, 2.5, 6},
                 {15, -1.2, 2},
                 {100, 3.0, 6},
                 {5, 1.0, 2}};  // weak: the cosine 2.5 times the noise of C and S
    for (const auto& c : cases) {
        const Frames frames = noisyFrames(128, 128, c.amplitude, c.phase, 150, c.sigma, 3);
        const std::size_t count = frames.samples().count();
        std::vector<float> estimated(count), modelled(count);
        phaseSigma(frames.samples(), std::nullopt, estimated.data());
        phaseSigma(frames.samples(), NoiseModel{c.sigma, 0.0}, modelled.data());
        // Each error in units of its own predicted sigma: spread 1 when right.
        double estimatedSquares = 0, modelledSquares = 0;
        for (std::size_t p = 0; p < count; ++p) {
            const double y = frames.f[3][p] - frames.f[1][p], x = frames.f[0][p] - frames.f[2][p];
            const double error = std::remainder(std::atan2(y, x) - c.phase, 2 * kPi);
            estimatedSquares += (error / estimated[p]) * (error / estimated[p]);
            modelledSquares += (error / modelled[p]) * (error / modelled[p]);
        }
        EXPECT_NEAR(std::sqrt(estimatedSquares / count), 1.0, 0.05)
            << c.amplitude << " " << c.sigma;
        EXPECT_NEAR(std::sqrt(modelledSquares / count), 1.0, 0.05) << c.amplitude << " " << c.sigma;
    }
}

// The sigmas against their steps one at a time, bit for bit, the phase's
// with its first-order value and the depth's: the estimate and the model, on
// noisy pixels, weak ones, one with no cosine at all (C = S = 0: no phase,
// infinite) and ones whose samples or square hold a number that is not
// finite.
TEST(Noise, SigmaMatchesTheStepsBitForBit) {
    Frames frames = noisyFrames(23, 11, 30, 1.0, 80, 2.0, 5);
    const auto set = [&](std::size_t p, float f0, float f1, float f2, float f3) {
        frames.f[0][p] = f0, frames.f[1][p] = f1, frames.f[2][p] = f2, frames.f[3][p] = f3;
    };
    set(30, 50, 50, 50, 50);        // no cosine
    set(31, 50.5f, 49, 49.5f, 51);  // weak
    set(100, 50, 50, 50, 50);       // no cosine, noisy neighbours
    frames.f[2][60] = kNaN;
    frames.f[1][61] = std::numeric_limits<float>::infinity();
    const SquareSums<float> sums = referenceSums<float>(frames);
    const std::size_t count = frames.f[0].size();
    constexpr double kMillimetres = 1000.0;
    const float depthPerRadian = float((kLight / ((4.0 * kPi) * double(20e6f))) * kMillimetres);
    for (const std::optional<NoiseModel> model :
         {std::optional<NoiseModel>(), std::optional<NoiseModel>(NoiseModel{2.0, 0.5}),
          std::optional<NoiseModel>(NoiseModel{0.3, 0.0})}) {
        std::vector<float> sigma(count), firstOrder(count), depthSigma(count), fromPhase(count);
        std::vector<FlagWord> flags(count, 0);
        phaseSigma(frames.samples(), model, sigma.data(), firstOrder.data());
        depthSigmaAndSampleFlags(frames.samples(), model, 20e6f, kMillimetres, depthSigma.data(),
                                 flags.data());
        depthSigmaFromPhase(sigma.data(), count, 20e6f, kMillimetres, fromPhase.data());
        for (std::size_t p = 0; p < count; ++p) {
            const ReferenceSigma want = referencePhaseSigma(frames, p, &sums, model);
            const std::string where = std::to_string(p) + (model ? ", model" : "");
            ASSERT_TRUE(sameBits(sigma[p], want.sigma)) << where << ": " << sigma[p];
            ASSERT_TRUE(sameBits(firstOrder[p], want.firstOrder)) << where;
            ASSERT_TRUE(sameBits(depthSigma[p], want.sigma * depthPerRadian)) << where;
            ASSERT_TRUE(sameBits(fromPhase[p], depthSigma[p])) << where;
        }
        EXPECT_TRUE(std::isinf(sigma[30]) && std::isinf(sigma[100]));
        EXPECT_TRUE(std::isnan(sigma[60]) && std::isnan(sigma[61]));
        EXPECT_EQ(flags[60] | flags[61], kInvalidSampleFlag.bit);
    }
}

TEST(Noise, ModelUsesEachSamplesLevelAndMarksTheUnknown) {
    // One pixel by hand: C = 30 - 10 = 20, S = 0; Var(S) = 2 * 4 + 0.5 * (20 + 20),
    // in float with the one reciprocal of P = 400.
    Frames frames{3, 1, {{30, 20, 20}, {20, 20, kNaN}, {10, 20, 20}, {20, 20, 20}}};
    std::vector<float> sigma(3), firstOrder(3);
    phaseSigma(frames.samples(), NoiseModel{2.0, 0.5}, sigma.data(), firstOrder.data());
    const float reciprocal = 1.0f / 400.0f;
    const float linear = ((400.0f * 28.0f) * reciprocal) * reciprocal;
    EXPECT_TRUE(sameBits(firstOrder[0], std::sqrt(linear)));
    EXPECT_TRUE(sameBits(sigma[0], std::sqrt(linear * (1.0f + (28.0f + 28.0f) * reciprocal))));
    EXPECT_TRUE(std::isinf(sigma[1]));  // no cosine at all: no phase
    EXPECT_TRUE(std::isnan(sigma[2]));
    std::vector<float> depthSigma(3);
    depthSigmaFromPhase(sigma.data(), 1, 20e6f, 1000.0, depthSigma.data());
    EXPECT_TRUE(
        sameBits(depthSigma[0], sigma[0] * float((kLight / (4 * kPi * double(20e6f))) * 1000.0)));
}

// ---- Several frequencies.

FrequencySet setOf(std::vector<float> hertz) {
    FrequencyCheck check = checkFrequencies(hertz);
    EXPECT_TRUE(check.problem.empty()) << check.problem;
    return check.set;
}

// The plain reference: each candidate wrap vector found by sweeping u over a
// fine grid, its cost the weighted spread at its best common u, summed.
double referenceConfidence(const FrequencySet& set, const std::vector<double>& turns,
                           const std::vector<double>& variance) {
    const std::size_t n = turns.size();
    std::set<std::vector<long>> candidates;
    constexpr int kSteps = 200000;
    for (int s = 0; s < kSteps; ++s) {
        const double u = (s + 0.5) / kSteps;
        std::vector<long> m(n);
        for (std::size_t i = 0; i < n; ++i) m[i] = std::lround(set.ratios[i] * u - turns[i]);
        // Wrap counts that differ by the ratios are one depth, a range apart.
        const long shift =
            m[0] >= 0 ? m[0] / set.ratios[0] : -((-m[0] + set.ratios[0] - 1) / set.ratios[0]);
        for (std::size_t i = 0; i < n; ++i) m[i] -= shift * set.ratios[i];
        candidates.insert(m);
    }
    std::vector<double> costs;
    for (const std::vector<long>& m : candidates) {
        double sumKK = 0, sumKY = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sumKK += set.ratios[i] * double(set.ratios[i]) / variance[i];
            sumKY += set.ratios[i] * (turns[i] + m[i]) / variance[i];
        }
        const double u = sumKY / sumKK;
        double cost = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = turns[i] + m[i] - set.ratios[i] * u;
            cost += d * d / variance[i];
        }
        costs.push_back(cost);
    }
    const double best = *std::min_element(costs.begin(), costs.end());
    double sum = 0;
    for (const double c : costs) sum += std::exp(-(c - best) / 2);
    return 1.0 / sum;
}

TEST(WrapConfidence, MatchesTheReference) {
    for (const std::vector<float>& hertz :
         {std::vector<float>{80e6f, 100e6f}, {20e6f, 100e6f}, {16e6f, 80e6f, 120e6f}}) {
        const FrequencySet set = setOf(hertz);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> phase(-kPi, kPi), sigma(0.005, 0.6);
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<float> phases, sigmas;
            std::vector<double> turns, variance;
            for (std::size_t i = 0; i < hertz.size(); ++i) {
                phases.push_back(float(phase(rng)));
                sigmas.push_back(float(sigma(rng)));
                const double t = double(phases.back()) / (2 * kPi);
                turns.push_back(t < 0 ? t + 1 : t);
                const double st = double(sigmas.back()) / (2 * kPi);
                variance.push_back(st * st);
            }
            std::vector<const float*> phasePointers, sigmaPointers;
            for (std::size_t i = 0; i < hertz.size(); ++i) {
                phasePointers.push_back(&phases[i]);
                sigmaPointers.push_back(&sigmas[i]);
            }
            float confidence = -1;
            wrapConfidence(set, phasePointers, sigmaPointers, 1, &confidence);
            EXPECT_NEAR(confidence, referenceConfidence(set, turns, variance), 1e-5)
                << hertz.size() << " frequencies, trial " << trial;
        }
    }
}

TEST(WrapConfidence, LimitsAndUnknowns) {
    const FrequencySet set = setOf({80e6f, 100e6f});
    const float phases[2][4] = {{1.0f, 1.0f, kNaN, 1.0f}, {0.5f, 0.5f, 0.5f, 0.5f}};
    const float sigmas[2][4] = {{0.0f, 1e6f, 0.01f, kNaN}, {0.0f, 1e6f, 0.01f, 0.01f}};
    const float* phase[] = {phases[0], phases[1]};
    const float* sigma[] = {sigmas[0], sigmas[1]};
    float confidence[4];
    wrapConfidence(set, phase, sigma, 4, confidence);
    EXPECT_EQ(confidence[0], 1.0f);                   // no noise: certain
    EXPECT_NEAR(confidence[1], 1.0 / (4 + 5), 1e-6);  // no signal: one of k_0 + k_1
    EXPECT_EQ(confidence[2], 0.0f);
    EXPECT_EQ(confidence[3], 0.0f);
}

// The step list taken literally: every candidate's weight exp(-(C - C_min)
// / 2) added, in the sweep's order, none skipped.
float everyCandidateConfidence(const FrequencySet& set, const float* phase, const float* sigma) {
    constexpr double kInverseTwoPi = 0.15915494309189535;
    const int* k = set.ratios.data();
    const std::size_t n = set.ratios.size();
    double t[3], v[3];
    for (std::size_t i = 0; i < n; ++i) {
        const double turns = double(phase[i]) * kInverseTwoPi;
        t[i] = turns < 0.0 ? turns + 1.0 : turns;
        const double st = double(sigma[i]) * kInverseTwoPi;
        v[i] = std::max(st * st, 1e-20);
        if (std::isnan(t[i]) || std::isnan(v[i])) return 0.0f;
    }
    if (n == 2) {
        const double d = double(k[1]) * t[0] - double(k[0]) * t[1];
        const double s2 = (double(k[1]) * k[1]) * v[0] + (double(k[0]) * k[0]) * v[1];
        const double offset = d - std::floor(d + 0.5);
        const double side = offset >= 0.0 ? 1.0 : -1.0;
        double sum = 1.0;
        for (int c = 1; c < k[0] + k[1]; ++c) {
            const double j = side * ((c + 1) / 2) * ((c % 2) ? 1.0 : -1.0);
            const double away = offset - j;
            sum += std::exp(-((away * away - offset * offset) / s2) * 0.5);
        }
        return float(1.0 / sum);
    }
    double w[3], start[3], sumKK = 0.0;
    for (int i = 0; i < 3; ++i) w[i] = 1.0 / v[i];
    for (int i = 0; i < 3; ++i) sumKK += (w[i] * k[i]) * k[i];
    for (int i = 0; i < 3; ++i) start[i] = t[i] >= 0.5 ? t[i] - 1.0 : t[i];
    std::vector<double> costs;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < k[i]; ++j) {
            const double point = (start[i] + 0.5 + j) / k[i];
            double y[3];
            for (int l = 0; l < 3; ++l) y[l] = t[l] + std::floor(k[l] * point - t[l] + 0.5);
            y[i] = start[i] + (j + 1);
            double sumKY = 0.0;
            for (int l = 0; l < 3; ++l) sumKY += (w[l] * k[l]) * y[l];
            const double u = sumKY / sumKK;
            double cost = 0.0;
            for (int l = 0; l < 3; ++l) cost += w[l] * ((y[l] - k[l] * u) * (y[l] - k[l] * u));
            costs.push_back(cost);
        }
    }
    const double best = *std::min_element(costs.begin(), costs.end());
    double sum = 0.0;
    for (const double cost : costs) sum += std::exp(-(cost - best) * 0.5);
    return float(1.0 / sum);
}

// Candidates whose weight cannot change the sum are skipped: the same bits
// as the sum of every one, from noise-free to hopeless pixels, where the
// best candidate comes late in the sweep behind ones that count and behind
// ones that do not.
TEST(WrapConfidence, SkippingNegligibleCandidatesKeepsTheBits) {
    for (const std::vector<float>& hertz : {std::vector<float>{80e6f, 100e6f},
                                            {20e6f, 100e6f},
                                            {16e6f, 80e6f, 120e6f},
                                            {60e6f, 80e6f, 100e6f},
                                            {20e6f, 1280e6f, 1260e6f}}) {
        const FrequencySet set = setOf(hertz);
        const std::size_t frequencies = hertz.size();
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        constexpr std::size_t kPixels = 20000;
        std::vector<std::vector<float>> phases(frequencies, std::vector<float>(kPixels)),
            sigmas(frequencies, std::vector<float>(kPixels));
        for (std::size_t p = 0; p < kPixels; ++p) {
            // Consistent phases plus noise of 1e-4 to 1 turn, and sigmas from
            // far below to far above it.
            const double truth = unit(rng);
            const double noise = std::pow(10.0, -4.0 + 4.0 * unit(rng));
            for (std::size_t i = 0; i < frequencies; ++i) {
                double turns = truth * set.ratios[i] + noise * (unit(rng) - 0.5);
                turns -= std::floor(turns);
                phases[i][p] = float((turns > 0.5 ? turns - 1.0 : turns) * 2 * kPi);
                sigmas[i][p] = float(2 * kPi * noise * std::pow(10.0, -1.5 + 3.0 * unit(rng)));
            }
        }
        std::vector<const float*> phase, sigma;
        for (std::size_t i = 0; i < frequencies; ++i) {
            phase.push_back(phases[i].data());
            sigma.push_back(sigmas[i].data());
        }
        std::vector<float> confidence(kPixels);
        wrapConfidence(set, phase, sigma, kPixels, confidence.data());
        std::size_t differing = 0, between = 0;
        for (std::size_t p = 0; p < kPixels; ++p) {
            float pixelPhase[3], pixelSigma[3];
            for (std::size_t i = 0; i < frequencies; ++i) {
                pixelPhase[i] = phases[i][p];
                pixelSigma[i] = sigmas[i][p];
            }
            const float expected = everyCandidateConfidence(set, pixelPhase, pixelSigma);
            differing += !sameBits(confidence[p], expected);
            between += expected > 0.01f && expected < 0.99f;
        }
        EXPECT_EQ(differing, 0u) << frequencies << " frequencies";
        EXPECT_GT(between, kPixels / 10) << frequencies << " frequencies";  // not all trivial
    }
}

// The wrap flag without a confidence map, everywhere or at some pixels:
// the flags of the map's values. Pixels from noise-free to hopeless (some
// at either end of the range), with
// sigmas from a third to three times their noise, beside the unwrapped
// depth (whose wrap counts the bound that skips the scoring starts from),
// a wrong depth or none; the limit at the default, near 1, beyond the
// bound's reach, at some pixels' own values (not flagged: not below) and
// just above them (flagged); sets with ratios 1, 2, 3 (whose sweep holds a
// candidate twice) and up to 64; on any number of threads.
TEST(WrapConfidence, FlagsWithoutTheMapAreTheMapsFlags) {
    for (const std::vector<float>& hertz : {std::vector<float>{80e6f, 100e6f},
                                            {16e6f, 80e6f, 120e6f},
                                            {16e6f, 32e6f, 48e6f},
                                            {20e6f, 1280e6f, 1260e6f}}) {
        const FrequencySet set = setOf(hertz);
        const std::size_t frequencies = hertz.size();
        std::mt19937 rng(23);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        constexpr std::size_t kPixels = 20003;  // not a whole number of blocks
        std::vector<std::vector<float>> phases(frequencies, std::vector<float>(kPixels)),
            sigmas(frequencies, std::vector<float>(kPixels)),
            amplitudes(frequencies, std::vector<float>(kPixels, 1.0f));
        for (std::size_t p = 0; p < kPixels; ++p) {
            // Some at either end of the range, where the sweep meets the
            // same depth twice, a range apart.
            const double end = 1e-4 * unit(rng);
            const double truth = p % 11 == 0 ? end : p % 11 == 1 ? 1.0 - end : unit(rng);
            const double noise = std::pow(10.0, -9.0 + 8.0 * unit(rng));
            for (std::size_t i = 0; i < frequencies; ++i) {
                double turns = truth * set.ratios[i] + noise * (unit(rng) - 0.5);
                turns -= std::floor(turns);
                phases[i][p] = float((turns > 0.5 ? turns - 1.0 : turns) * 2 * kPi);
                sigmas[i][p] = float(2 * kPi * noise * std::pow(3.0, 2.0 * unit(rng) - 1.0));
            }
        }
        phases[0][7] = kNaN;  // confidence 0: flagged at any limit above it
        sigmas[1][8] = kNaN;
        std::vector<const float*> phase, sigma;
        Unwrapper::Maps inputs;
        for (std::size_t i = 0; i < frequencies; ++i) {
            phase.push_back(phases[i].data());
            sigma.push_back(sigmas[i].data());
            inputs.phase[i] = phases[i].data();
            inputs.amplitude[i] = amplitudes[i].data();
        }
        std::vector<float> depth(kPixels), residual(kPixels);
        Unwrapper(set).unwrap(inputs, kPixels, 1000.0, depth.data(), residual.data());
        for (std::size_t p = 0; p < kPixels; p += 7)
            depth[p] = float(unit(rng) * set.range * 1000.0);
        depth[9] = kNaN;
        std::vector<float> confidence(kPixels);
        wrapConfidence(set, phase, sigma, kPixels, confidence.data());
        std::vector<std::size_t> some;
        for (std::size_t p = 0; p < kPixels; ++p)
            if (unit(rng) < 0.3) some.push_back(p);
        std::vector<double> limits{0.95, 0.5, 0.999999, 1.0 - 0x1p-21, 0.0, 1.0};
        float nearOne = 0.0f;
        for (const float c : confidence)
            if (c < 1.0f) nearOne = std::max(nearOne, c);
        for (const float c : {confidence[3], confidence[some[5]], nearOne}) {
            limits.push_back(c);
            limits.push_back(std::nextafter(double(c), 2.0));
        }
        for (const double limit : limits) {
            std::vector<FlagWord> expected(kPixels, FlagWord(kFlyingFlag.bit));
            markLowConfidence(confidence.data(), kPixels, limit, expected.data());
            if (limit == 0.95) {  // both outcomes
                const auto unflagged =
                    std::count(expected.begin(), expected.end(), FlagWord(kFlyingFlag.bit));
                EXPECT_GT(unflagged, std::ptrdiff_t(kPixels) / 10);
                EXPECT_LT(unflagged, std::ptrdiff_t(kPixels) - 20);
            }
            for (const unsigned threads : {1u, 3u}) {
                setThreadCount(threads);
                std::vector<FlagWord> everywhere(kPixels, FlagWord(kFlyingFlag.bit));
                markLowWrapConfidence(set, phase, sigma, depth.data(), 1000.0, kPixels, limit,
                                      everywhere.data());
                EXPECT_EQ(everywhere, expected) << hertz.size() << " at " << limit;
                std::vector<FlagWord> atSome(kPixels, FlagWord(kFlyingFlag.bit));
                markLowWrapConfidenceAt(set, phase, sigma, depth.data(), 1000.0, some, limit,
                                        atSome.data());
                for (std::size_t p = 0, next = 0; p < kPixels; ++p) {
                    const bool listed = next < some.size() && some[next] == p;
                    next += listed;
                    EXPECT_EQ(atSome[p], listed ? expected[p] : FlagWord(kFlyingFlag.bit))
                        << hertz.size() << " at " << limit << ", pixel " << p;
                }
            }
            setThreadCount(1);
        }
    }
}

// Noisy pixels through the converter's own maps and the unwrapping: of the
// pixels given confidence about p, a share about p has the right wraps, from
// strong signal to weak.
TEST(WrapConfidence, IsCalibrated) {
    for (const std::vector<float>& hertz :
         {std::vector<float>{80e6f, 100e6f}, {16e6f, 80e6f, 120e6f}}) {
        const FrequencySet set = setOf(hertz);
        constexpr int kPixels = 60000;
        constexpr double kSigma = 4.0;
        std::mt19937 rng(21);
        std::uniform_real_distribution<double> depth(0.3, set.range * 0.95), amplitude(2, 60);
        std::normal_distribution<double> noise(0.0, kSigma);
        std::vector<double> truth(kPixels), strength(kPixels);
        for (int p = 0; p < kPixels; ++p) {
            truth[p] = depth(rng);
            strength[p] = amplitude(rng);
        }
        std::vector<MapSet> maps;
        std::vector<std::vector<float>> sigmas(hertz.size(), std::vector<float>(kPixels));
        std::vector<float> secondOrder(kPixels);
        for (std::size_t i = 0; i < hertz.size(); ++i) {
            RawFrameSet frames(4);
            for (Image& frame : frames) frame.assign(kPixels, 1, 1, 1);
            for (int p = 0; p < kPixels; ++p) {
                const double phase = 4 * kPi * hertz[i] * truth[p] / kLight;
                for (int k = 0; k < 4; ++k) {
                    frames[k](p, 0) =
                        float(50 + strength[p] + strength[p] * std::cos(phase + k * kPi / 2) +
                              noise(rng));
                }
            }
            phaseSigma({{frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()},
                        kPixels,
                        1},
                       NoiseModel{kSigma, 0.0}, secondOrder.data(), sigmas[i].data());
            maps.push_back(computeMaps(std::move(frames), hertz[i]));
        }
        std::vector<const float*> phase, sigma, amplitudes;
        for (std::size_t i = 0; i < hertz.size(); ++i) {
            phase.push_back(maps[i].phase.data());
            sigma.push_back(sigmas[i].data());
            amplitudes.push_back(maps[i].amplitude.data());
        }
        std::vector<float> confidence(kPixels);
        wrapConfidence(set, phase, sigma, kPixels, confidence.data());
        const Unwrapper unwrapper(set);
        double bins[10][3] = {};  // count, right, sum of confidence
        for (int p = 0; p < kPixels; ++p) {
            float phases[3], amps[3];
            for (std::size_t i = 0; i < hertz.size(); ++i) {
                phases[i] = phase[i][p];
                amps[i] = amplitudes[i][p];
            }
            const Unwrapper::Pixel pixel = unwrapper.unwrapPixel(phases, amps);
            bool right = true;
            for (std::size_t i = 0; i < hertz.size(); ++i) {
                double t = phases[i] / (2 * kPi);
                if (t < 0) t += 1;
                const long wraps = std::lround(set.ratios[i] * truth[p] / set.range - t);
                right = right && wraps == pixel.wrapCounts[i];
            }
            const int bin = std::min(9, int(confidence[p] * 10));
            bins[bin][0] += 1;
            bins[bin][1] += right;
            bins[bin][2] += confidence[p];
        }
        double calibrationError = 0;
        for (const auto& bin : bins) calibrationError += std::fabs(bin[1] - bin[2]) / kPixels;
        EXPECT_LT(calibrationError, 0.03) << hertz.size() << " frequencies";
    }
}

// The unwrapped depth's sigma against the spread of unwrapped depths of one
// point drawn many times (strong enough that the wraps are always right).
TEST(UnwrappedSigma, PredictsTheSpread) {
    const FrequencySet set = setOf({80e6f, 100e6f});
    constexpr int kPixels = 20000;
    constexpr double kDepth = 3.3, kSigma = 2.0;
    std::mt19937 rng(4);
    std::normal_distribution<double> noise(0.0, kSigma);
    std::vector<MapSet> maps;
    std::vector<std::vector<float>> sigmas(2, std::vector<float>(kPixels));
    const double strengths[2] = {60, 45};
    for (int i = 0; i < 2; ++i) {
        const float hertz = i == 0 ? 80e6f : 100e6f;
        RawFrameSet frames(4);
        for (Image& frame : frames) frame.assign(kPixels, 1, 1, 1);
        const double phase = 4 * kPi * hertz * kDepth / kLight;
        for (int p = 0; p < kPixels; ++p)
            for (int k = 0; k < 4; ++k)
                frames[k](p, 0) =
                    float(100 + strengths[i] * std::cos(phase + k * kPi / 2) + noise(rng));
        phaseSigma(
            {{frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()}, kPixels, 1},
            NoiseModel{kSigma, 0.0}, sigmas[i].data());
        maps.push_back(computeMaps(std::move(frames), hertz));
    }
    const float* amplitude[] = {maps[0].amplitude.data(), maps[1].amplitude.data()};
    const float* sigma[] = {sigmas[0].data(), sigmas[1].data()};
    std::vector<float> depthSigma(kPixels), depth(kPixels), residual(kPixels);
    unwrappedDepthSigma(set, amplitude, sigma, kPixels, 1.0, depthSigma.data());
    Unwrapper::Maps inputs;
    inputs.phase = {maps[0].phase.data(), maps[1].phase.data(), nullptr};
    inputs.amplitude = {amplitude[0], amplitude[1], nullptr};
    Unwrapper(set).unwrap(inputs, kPixels, 1.0, depth.data(), residual.data());
    double spread = 0, predicted = 0;
    for (int p = 0; p < kPixels; ++p) {
        spread += (depth[p] - kDepth) * (depth[p] - kDepth);
        predicted += depthSigma[p];
    }
    EXPECT_NEAR(std::sqrt(spread / kPixels) / (predicted / kPixels), 1.0, 0.05);
}

// The unwrapped depth's sigma against its steps one pixel at a time, for
// two and three frequencies, with pixels of no amplitude at all (equal
// weights), one amplitude of 0, sigmas of 0, infinite or not a number, on
// any number of threads.
TEST(UnwrappedSigma, MatchesTheStepsBitForBit) {
    constexpr double kInverseTwoPi = 0.15915494309189535;
    for (const std::vector<float>& hertz :
         {std::vector<float>{80e6f, 100e6f}, {16e6f, 80e6f, 120e6f}}) {
        const FrequencySet set = setOf(hertz);
        const std::size_t frequencies = hertz.size();
        constexpr std::size_t kPixels = 3001;
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<std::vector<float>> amplitudes(frequencies, std::vector<float>(kPixels)),
            sigmas(frequencies, std::vector<float>(kPixels));
        for (std::size_t p = 0; p < kPixels; ++p) {
            for (std::size_t i = 0; i < frequencies; ++i) {
                amplitudes[i][p] = p % 5 == 0 ? 0.0f : 100.0f * unit(rng);
                sigmas[i][p] = 0.5f * unit(rng);
            }
            if (p % 7 == 0) amplitudes[1][p] = 0.0f;
        }
        sigmas[0][1] = 0.0f;
        sigmas[1][2] = std::numeric_limits<float>::infinity();
        sigmas[0][3] = kNaN;
        std::vector<const float*> amplitude, sigma;
        for (std::size_t i = 0; i < frequencies; ++i) {
            amplitude.push_back(amplitudes[i].data());
            sigma.push_back(sigmas[i].data());
        }
        std::vector<float> expected(kPixels);
        for (std::size_t p = 0; p < kPixels; ++p) {
            bool allZero = true;
            for (std::size_t i = 0; i < frequencies; ++i)
                allZero = allZero && amplitudes[i][p] == 0;
            double sumKK = 0.0, sumVariance = 0.0;
            for (std::size_t i = 0; i < frequencies; ++i) {
                const double a = amplitudes[i][p];
                const double w = allZero ? 1.0 : a * a;
                const double wk = w * set.ratios[i];
                const double turns = double(sigmas[i][p]) * kInverseTwoPi;
                sumKK += wk * set.ratios[i];
                sumVariance += (wk * wk) * (turns * turns);
            }
            expected[p] = float((set.range * (std::sqrt(sumVariance) / sumKK)) * 1000.0);
        }
        for (const unsigned threads : {1u, 3u}) {
            setThreadCount(threads);
            std::vector<float> depthSigma(kPixels);
            unwrappedDepthSigma(set, amplitude, sigma, kPixels, 1000.0, depthSigma.data());
            std::size_t differing = 0;
            for (std::size_t p = 0; p < kPixels; ++p)
                differing += !sameBits(depthSigma[p], expected[p]);
            EXPECT_EQ(differing, 0u) << frequencies << " frequencies on " << threads;
        }
        setThreadCount(1);
    }
}

// ---- Marking.

// Each non-finite sample marks its pixel, in any frame; large, tiny and
// negative numbers do not; flags already set are kept.
TEST(Marking, InvalidSamplesInAnyFrame) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float odd[] = {1.0f,
                         kNaN,
                         kInf,
                         -kInf,
                         std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::denorm_min(),
                         -3.0f,
                         0.0f};
    const std::size_t n = std::size(odd);
    Frames frames{int(n), 4, {}};
    for (int k = 0; k < 4; ++k) frames.f[k].assign(n * 4, 2.0f);
    // Row k holds the odd values in frame k.
    for (int k = 0; k < 4; ++k) std::copy(odd, odd + n, frames.f[k].begin() + k * n);
    std::vector<FlagWord> together(n * 4, kSaturatedFlag.bit), oneByOne(n * 4, kSaturatedFlag.bit);
    markInvalidSamples(frames.samples(), together.data());
    for (int k = 0; k < 4; ++k) markInvalidSamples(frames.f[k].data(), n * 4, oneByOne.data());
    for (std::size_t p = 0; p < n * 4; ++p) {
        const bool invalid = !std::isfinite(odd[p % n]);
        EXPECT_EQ(together[p], kSaturatedFlag.bit | (invalid ? kInvalidSampleFlag.bit : 0u)) << p;
    }
    EXPECT_EQ(together, oneByOne);
}

// tandrel's one pass (the depth's sigma and the invalid samples' flags, and
// with computeMapsWithSigma the maps from the same rows) against the steps
// one at a time, for the estimate and the model, on any thread count, for
// images narrower and shorter than the noise's square; and, row by row,
// with each row's samples spoilt as soon as it is handed back, which shows
// that no row is read after it.
TEST(Noise, DepthSigmaFlagsAndMapsInOnePass) {
    struct Size {
        int width, height;
    };
    for (const Size size : {Size{37, 23}, Size{4, 3}, Size{1, 1}, Size{9, 1}, Size{1, 8}}) {
        Frames frames = noisyFrames(size.width, size.height, 30, 1.0, 80, 2.0, 17);
        const std::size_t n = frames.f[0].size();
        frames.f[0][n / 2] = kNaN;
        frames.f[3][n - 1] = std::numeric_limits<float>::infinity();
        for (const std::optional<NoiseModel> model :
             {std::optional<NoiseModel>(), std::optional<NoiseModel>(NoiseModel{2.0, 0.5})}) {
            std::vector<float> want(n);
            std::vector<FlagWord> wantFlags(n, kSaturatedFlag.bit);
            phaseSigma(frames.samples(), model, want.data());
            depthSigmaFromPhase(want.data(), n, 20e6f, 1000.0, want.data());
            markInvalidSamples(frames.samples(), wantFlags.data());
            RawFrameSet set(4);
            for (int k = 0; k < 4; ++k) {
                set[k].assign(frames.width, frames.height, 1, 1);
                std::copy(frames.f[k].begin(), frames.f[k].end(), set[k].data());
            }
            const MapSet wantMaps = computeMaps(RawFrameSet(set), 20e6f, 1000.0);
            const std::string where = std::to_string(size.width) + "x" +
                                      std::to_string(size.height) + (model ? ", model" : "");
            const auto check = [&](const std::vector<float>& sigma,
                                   const std::vector<FlagWord>& flags, const char* how) {
                for (std::size_t p = 0; p < n; ++p) {
                    ASSERT_TRUE(sameBits(sigma[p], want[p])) << where << ", " << how << ", " << p;
                }
                EXPECT_EQ(flags, wantFlags) << where << ", " << how;
            };
            for (const unsigned threads : {1u, 3u}) {
                setThreadCount(threads);
                std::vector<float> sigma(n);
                std::vector<FlagWord> flags(n, kSaturatedFlag.bit);
                depthSigmaAndSampleFlags(frames.samples(), model, 20e6f, 1000.0, sigma.data(),
                                         flags.data());
                check(sigma, flags, "bands");
                std::fill(flags.begin(), flags.end(), kSaturatedFlag.bit);
                const MapSet maps = computeMapsWithSigma(RawFrameSet(set), 20e6f, 1000.0, model,
                                                         sigma.data(), flags.data());
                setThreadCount(1);
                check(sigma, flags, "with the maps");
                const Image* got[] = {&maps.intensity, &maps.amplitude, &maps.phase, &maps.depth};
                const Image* wanted[] = {&wantMaps.intensity, &wantMaps.amplitude, &wantMaps.phase,
                                         &wantMaps.depth};
                for (int m = 0; m < 4; ++m) {
                    for (std::size_t p = 0; p < n; ++p) {
                        ASSERT_TRUE(sameBits(got[m]->data()[p], wanted[m]->data()[p]))
                            << where << ", map " << m << ", " << threads << " threads, " << p;
                    }
                }
            }
            Frames spoilt = frames;
            std::vector<float> sigma(n);
            std::vector<FlagWord> flags(n, kSaturatedFlag.bit);
            int next = 0;
            depthSigmaAndSampleFlags(
                spoilt.samples(), model, 20e6f, 1000.0, sigma.data(), flags.data(), [&](int y) {
                    EXPECT_EQ(y, next++);
                    for (int k = 0; k < 4; ++k) {
                        std::fill_n(spoilt.f[k].begin() + std::size_t(y) * size.width, size.width,
                                    -1e30f * float(k + 1));
                    }
                });
            EXPECT_EQ(next, size.height);
            check(sigma, flags, "row by row");
        }
    }
}

// ---- Flying pixels.

TEST(Flying, MarksPixelsBetweenSurfacesOnly) {
    // Rows of 8: a near surface at 1 m, one mixed column, a far one at 3 m;
    // sigma 1 cm everywhere.
    const int w = 8, h = 4;
    std::vector<float> depth(w * h), sigma(w * h, 0.01f);
    const float row[w] = {1.00f, 1.01f, 1.00f, 2.1f, 3.0f, 3.01f, 3.0f, 3.02f};
    for (int y = 0; y < h; ++y) std::copy(row, row + w, depth.begin() + y * w);
    std::vector<FlagWord> flags(w * h, 0);
    markFlying(depth.data(), sigma.data(), w, h, kDefaultFlyingKappa, flags.data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(flags[y * w + x], x == 3 ? kFlyingFlag.bit : 0u) << x << "," << y;

    // The same gap is no edge where the noise is as large as the gap.
    std::fill(sigma.begin(), sigma.end(), 0.5f);
    std::fill(flags.begin(), flags.end(), 0);
    markFlying(depth.data(), sigma.data(), w, h, kDefaultFlyingKappa, flags.data());
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 0), w * h);

    // A neighbour that is not a number is no neighbour; other flags are kept.
    std::fill(sigma.begin(), sigma.end(), 0.01f);
    for (int y = 0; y < h; ++y) depth[y * w + 2] = kNaN;
    std::fill(flags.begin(), flags.end(), kSaturatedFlag.bit);
    markFlying(depth.data(), sigma.data(), w, h, kDefaultFlyingKappa, flags.data());
    for (int y = 0; y < h; ++y) EXPECT_EQ(flags[y * w + 3], kSaturatedFlag.bit) << y;
}

// The rule written out pixel by pixel, line by line, with the image's
// bounds and the numbers tested where they are met.
std::vector<FlagWord> referenceFlying(const std::vector<float>& depth,
                                      const std::vector<float>& sigma, int w, int h, double kappa) {
    std::vector<FlagWord> flags(depth.size(), 0);
    const auto usable = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < w && y < h && std::isfinite(depth[y * w + x]) &&
               std::isfinite(sigma[y * w + x]);
    };
    const auto d = [&](int x, int y) { return double(depth[y * w + x]); };
    const int axes[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!usable(x, y)) continue;
            for (const auto& axis : axes) {
                bool judged = true;
                for (const int k : {-3, -2, -1, 1, 2, 3})
                    judged = judged && usable(x + k * axis[0], y + k * axis[1]);
                if (!judged) continue;
                double gap[2], slope[2], threshold[2], side[2];
                for (int i = 0; i < 2; ++i) {
                    const int dx = i == 0 ? -axis[0] : axis[0], dy = i == 0 ? -axis[1] : axis[1];
                    side[i] = d(x + dx, y + dy);
                    gap[i] = d(x, y) - side[i];
                    slope[i] = std::fabs(side[i] - d(x + 3 * dx, y + 3 * dy)) * 0.5;
                    threshold[i] =
                        kappa * double(sigma[(y + dy) * w + x + dx]) + std::fabs(side[i]) * 0x1p-19;
                }
                const bool beyond = std::fabs(gap[0]) > threshold[0] + slope[0] &&
                                    std::fabs(gap[1]) > threshold[1] + slope[1];
                const bool opposite = (gap[0] > 0.0) != (gap[1] > 0.0);
                const bool apart = std::fabs(side[0] - side[1]) >
                                   (threshold[0] + threshold[1]) + (slope[0] + slope[1]);
                if (beyond && (opposite || apart)) flags[y * w + x] = kFlyingFlag.bit;
            }
        }
    }
    return flags;
}

// Random surfaces with steps, tilts, spikes, mixed pixels, holes and
// sigmas that are not numbers, against the reference bit for bit. In the
// second scene the top rows are noise-free tilted planes, where nearly every
// pixel stands off its neighbours by more than the thresholds (the rows
// judged whole), the rows below noisy (only the few pixels that stand off
// judged), with a few mixed pixels in both.
TEST(Flying, MatchesTheReference) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    struct Scene {
        int w, h, quietRows;
        double mixed;
    };
    for (const Scene scene : {Scene{61, 37, 0, 0.1}, Scene{90, 75, 40, 0.01}}) {
        const int w = scene.w, h = scene.h;
        for (const double kappa : {kDefaultFlyingKappa, 1.0}) {
            std::vector<float> depth(w * h), sigma(w * h);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const bool far = (x / 7 + y / 5) % 3 == 0;
                    const bool quiet = y < scene.quietRows;
                    const double s = quiet ? 1e-6 : 0.005 + 0.05 * unit(rng);
                    double z = far ? 4.0 + 0.01 * x : 1.0 + 0.02 * y;
                    if (unit(rng) < scene.mixed) z = 0.3 + 6.0 * unit(rng);  // mixed, overshooting
                    depth[y * w + x] = float(z + (quiet ? 0.0 : s * noise(rng)));
                    sigma[y * w + x] = float(s);
                }
            }
            for (int i = 0; i < 40; ++i) depth[rng() % depth.size()] = kNaN;
            for (int i = 0; i < 20; ++i) sigma[rng() % sigma.size()] = kNaN;
            sigma[rng() % sigma.size()] = std::numeric_limits<float>::infinity();
            std::vector<FlagWord> flags(w * h, 0);
            markFlying(depth.data(), sigma.data(), w, h, kappa, flags.data());
            const std::vector<FlagWord> expected = referenceFlying(depth, sigma, w, h, kappa);
            EXPECT_EQ(flags, expected) << w << "x" << h << ", " << kappa;
            EXPECT_GT(std::count(flags.begin(), flags.end(), kFlyingFlag.bit), 20) << kappa;
        }
    }
}

// Two flat surfaces, noise-free, and a column of mixed pixels between them,
// each a whole metre from both sides; the neighbours' sigmas graded down the
// rows so that kappa * sigma runs from well below that metre to well above
// it. Only the mixed column stands off its neighbours, so the rows are
// judged pixel by pixel after the first comparison: a pixel whose gaps
// barely exceed the thresholds is flying, one whose gaps barely fall short
// is not, exactly as the reference says.
TEST(Flying, GapsAtTheThresholdOnFlatSurfaces) {
    const int w = 40, h = 60;
    std::vector<float> depth(w * h), sigma(w * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            depth[y * w + x] = x < 20 ? 1.0f : x == 20 ? 2.0f : 3.0f;
            // kappa * sigma from 0.9 to 1.1 m.
            sigma[y * w + x] = float((0.9 + 0.2 * y / (h - 1)) / kDefaultFlyingKappa);
        }
    }
    std::vector<FlagWord> flags(w * h, 0);
    markFlying(depth.data(), sigma.data(), w, h, kDefaultFlyingKappa, flags.data());
    EXPECT_EQ(flags, referenceFlying(depth, sigma, w, h, kDefaultFlyingKappa));
    int flagged = 0;
    for (int y = 0; y < h; ++y) flagged += flags[y * w + 20] == kFlyingFlag.bit;
    EXPECT_GT(flagged, 10);
    EXPECT_LT(flagged, h - 10);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), kFlyingFlag.bit), flagged);
}

// Lines whose gaps lie within a few units in the last place of the
// thresholds, in rows and in columns: the first test, in float, must let
// every line through that the exact test finds. Each case is seven pixels
// (three out on either side of its centre) between pixels that are not a
// number, so that only its centre is judged; its centre is set a gap of
// threshold plus slope away from one side, nudged by -4 to 4 steps of the
// float, and the other side either as close to its threshold, or beyond it
// on the same side (the sides then apart by about their thresholds and
// slopes), or far beyond it.
TEST(Flying, LinesAtTheThresholdAsTheExactTestSaysThem) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    constexpr int kCases = 3000, kSpan = 8;
    const int length = kCases * kSpan;
    std::vector<float> depth(length, kNaN), sigma(length, 0.01f);
    const double kappa = kDefaultFlyingKappa;
    // Threshold plus slope of neighbour n (its pixel three out at `far`)
    // were its depth v.
    const auto bound = [&](int n, int far, double v) {
        return (kappa * double(sigma[n]) + std::fabs(v) * 0x1p-19) +
               std::fabs(v - double(depth[far])) * 0.5;
    };
    const auto nudged = [&](double v) {
        float f = float(v);
        const int steps = int(rng() % 9) - 4;
        for (int k = 0; k < std::abs(steps); ++k) f = std::nextafter(f, steps > 0 ? 1e30f : -1e30f);
        return f;
    };
    for (int c = 0; c < kCases; ++c) {
        const int centre = c * kSpan + 4;
        const double scale = std::pow(10.0, 4.0 * unit(rng) - 2.0);  // 1 cm to 100 m
        for (const int side : {-1, 1}) {
            const double level = scale * (1.0 + unit(rng)), step = scale * 0.01 * (unit(rng) - 0.5);
            for (int k = 1; k <= 3; ++k) {
                depth[centre + side * k] = float(level + k * step + scale * 1e-3 * unit(rng));
                sigma[centre + side * k] = float(scale * 0.02 * unit(rng));
            }
        }
        const int a = centre - 1, b = centre + 1;
        const double a1 = depth[a];
        const double sign = rng() % 2 ? 1.0 : -1.0;  // the centre's side of a
        const double d = nudged(a1 + sign * bound(a, a - 2, a1));
        depth[centre] = float(d);
        // Side b from the condition on its own depth v (threshold and
        // slope depend on v): v = f(v), iterated to its fixed point.
        const auto solve = [&](auto f) {
            double v = depth[b];
            for (int i = 0; i < 200; ++i) v = f(v);
            return v;
        };
        switch (rng() % 3) {
        case 0:  // the other side, at its threshold too
            depth[b] = nudged(solve([&](double v) { return d + sign * bound(b, b + 2, v); }));
            break;
        case 1:  // the same side, the sides about their thresholds and slopes apart
            depth[b] = nudged(solve(
                [&](double v) { return a1 - sign * (bound(a, a - 2, a1) + bound(b, b + 2, v)); }));
            break;
        default:  // far on the other side
            depth[b] = float(d + sign * 10.0 * bound(a, a - 2, a1));
        }
    }
    std::vector<FlagWord> flags(length, 0);
    markFlying(depth.data(), sigma.data(), length, 1, kappa, flags.data());
    const std::vector<FlagWord> expected = referenceFlying(depth, sigma, length, 1, kappa);
    EXPECT_EQ(flags, expected);
    const auto flagged = std::count(expected.begin(), expected.end(), kFlyingFlag.bit);
    EXPECT_GT(flagged, kCases / 5);
    EXPECT_LT(flagged, kCases * 4 / 5);
    // The same cases down a column.
    std::vector<FlagWord> columnFlags(length, 0);
    markFlying(depth.data(), sigma.data(), 1, length, kappa, columnFlags.data());
    EXPECT_EQ(columnFlags, expected);
}

// Values outside the range the float test is made for (huge and tiny
// depths, sigmas that are negative, tiny or not normal floats, zero depth
// with zero sigma, a factor out of range): those rows are judged by the
// exact test alone, as the reference says.
TEST(Flying, ValuesBeyondTheFloatTestAsTheReferenceSays) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int w = 48, h = 40;
    const float odd[] = {
        1e30f, -1e30f, 3e38f, 1e-30f, -1e-25f, 0.0f, std::numeric_limits<float>::denorm_min(),
        1e-40f};
    for (const double kappa : {kDefaultFlyingKappa, -1.0, 1e7}) {
        std::vector<float> depth(w * h), sigma(w * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                depth[y * w + x] = float((x / 6 + y / 5) % 2 ? 1.0 + 0.3 * unit(rng) : 4.0);
                sigma[y * w + x] = float(0.02 * unit(rng));
            }
        }
        for (int i = 0; i < 60; ++i) depth[rng() % depth.size()] = odd[rng() % std::size(odd)];
        for (int i = 0; i < 60; ++i) sigma[rng() % sigma.size()] = odd[rng() % std::size(odd)];
        for (int i = 0; i < 20; ++i) sigma[rng() % sigma.size()] = -0.01f;
        // A patch of zero depth and zero sigma.
        for (int y = 30; y < 36; ++y)
            for (int x = 30; x < 40; ++x)
                depth[y * w + x] = sigma[y * w + x] = (x == 34 ? 1.0f : 0.0f);
        std::vector<FlagWord> flags(w * h, 0);
        markFlying(depth.data(), sigma.data(), w, h, kappa, flags.data());
        EXPECT_EQ(flags, referenceFlying(depth, sigma, w, h, kappa)) << kappa;
        EXPECT_GT(std::count(flags.begin(), flags.end(), kFlyingFlag.bit), 0) << kappa;
    }
}

// Where the two surfaces' phasors cancel, a mixed pixel lands nearer than
// both (or farther than both): flying when the sides are two surfaces, but a
// spike of noise on one surface is not.
TEST(Flying, MarksPixelsBeyondBothSurfaces) {
    const int w = 9, h = 1;
    std::vector<float> sigma(w, 0.01f);
    const float box[w] = {5.4f, 5.41f, 5.4f, 5.42f, 0.5f, 1.0f, 1.01f, 1.0f, 1.02f};
    std::vector<float> depth(box, box + w);
    std::vector<FlagWord> flags(w, 0);
    markFlying(depth.data(), sigma.data(), w, h, kDefaultFlyingKappa, flags.data());
    for (int x = 0; x < w; ++x) EXPECT_EQ(flags[x], x == 4 ? kFlyingFlag.bit : 0u) << x;

    const float spike[w] = {1.0f, 1.01f, 1.0f, 1.02f, 0.5f, 1.0f, 1.01f, 1.0f, 1.02f};
    depth.assign(spike, spike + w);
    std::fill(flags.begin(), flags.end(), 0);
    markFlying(depth.data(), sigma.data(), w, h, kDefaultFlyingKappa, flags.data());
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 0), w);
}

TEST(Flying, SameBitsEveryRun) {
    Frames frames = noisyFrames(40, 30, 30, 1.0, 80, 2.0, 8);
    std::vector<float> depth(1200), sigma(1200);
    for (std::size_t p = 0; p < depth.size(); ++p) depth[p] = frames.f[0][p] / 10;
    phaseSigma(frames.samples(), std::nullopt, sigma.data());
    std::vector<FlagWord> first(1200), second(1200);
    markFlying(depth.data(), sigma.data(), 40, 30, 1.0, first.data());
    markFlying(depth.data(), sigma.data(), 40, 30, 1.0, second.data());
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// The motion tests against their step lists written out plainly, over
// still pixels of known noise and a block whose samples come from two
// scenes, on one thread and on three.
TEST(Motion, EstimateIgnoresTheMovingBlockAndFlagsFollowTheSteps) {
    constexpr int w = 96, h = 64;
    Frames frames = noisyFrames(w, h, 40.0, 1.0, 100.0, 2.0, 5);
    // Offsets rising down the frame; an eighth of it saw another scene in
    // frame 2.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k)
                frames.f[k][std::size_t(y) * w + x] +=
                    float(2 * y) + (k == 2 && x < w / 8 ? 30.0f : 0.0f);
    const std::optional<SampleSumVariance> estimate = estimateSumVariance(frames.samples());
    ASSERT_TRUE(estimate);
    // Var(r) = 4 * 2^2 = 16 on every still pixel.
    EXPECT_NEAR(estimate->intercept + estimate->slope * 500.0, 16.0, 4.0);
    const MotionLimit limit = motionLimitOf(*estimate);
    // The steps: r and the sum per pixel; over the 3x3 square clipped at
    // the border, each column's values top to bottom, the columns left to
    // right.
    const std::size_t n = std::size_t(w) * h;
    std::vector<float> r(n), sum(n);
    for (std::size_t p = 0; p < n; ++p) {
        const float even = frames.f[0][p] + frames.f[2][p], odd = frames.f[1][p] + frames.f[3][p];
        r[p] = even - odd;
        sum[p] = even + odd;
    }
    const auto squareOf = [&](const std::vector<float>& values, int x, int y, float& pixels) {
        float total = 0;
        pixels = 0;
        bool firstColumn = true;
        for (int cx = std::max(x - 1, 0); cx <= std::min(x + 1, w - 1); ++cx) {
            float column = 0;
            bool firstRow = true;
            for (int cy = std::max(y - 1, 0); cy <= std::min(y + 1, h - 1); ++cy) {
                const float value = values[std::size_t(cy) * w + cx];
                column = firstRow ? value : column + value;
                firstRow = false;
                ++pixels;
            }
            total = firstColumn ? column : total + column;
            firstColumn = false;
        }
        return total;
    };
    std::vector<FlagWord> reference(n, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t p = std::size_t(y) * w + x;
            float pixels = 0;
            const float squareR = squareOf(r, x, y, pixels),
                        squareSum = squareOf(sum, x, y, pixels);
            const float own =
                (limit.interceptLimit + limit.slopeLimit * sum[p]) + (sum[p] * sum[p]) * 0x1p-40f;
            const float pooled = (pixels * limit.interceptLimit + limit.slopeLimit * squareSum) +
                                 (squareSum * squareSum) * 0x1p-40f;
            if (r[p] * r[p] > own || squareR * squareR > pooled)
                reference[p] = FlagWord(kMotionFlag.bit);
        }
    }
    std::size_t moved = 0, still = 0, beside = 0;
    for (const int threads : {1, 3}) {
        setThreadCount(threads);
        std::vector<FlagWord> flags(reference.size(), 0);
        markMotionWithin(frames.samples(), limit, flags.data());
        EXPECT_EQ(flags, reference) << threads;
        moved = still = beside = 0;
        for (std::size_t p = 0; p < flags.size(); ++p)
            // The column beside the block shares its squares.
            (int(p % w) < w / 8 ? moved : int(p % w) > w / 8 ? still : beside) += flags[p] != 0;
    }
    setThreadCount(1);
    EXPECT_EQ(moved, std::size_t(h) * (w / 8));
    EXPECT_EQ(beside, std::size_t(h));
    EXPECT_LT(double(still), 0.005 * double(w * h));
    // Too few pixels: no estimate.
    Frames tiny = noisyFrames(7, 7, 40.0, 1.0, 100.0, 2.0, 6);
    EXPECT_FALSE(estimateSumVariance(tiny.samples()));
}

// Two exposures of one scene at another ratio agree; a pixel whose
// intensity changed between them does not, nor one whose intensity and
// amplitude both changed; a changed amplitude alone (multipath) is not
// motion.
TEST(Motion, ExposuresDisagreeWhereTheSceneChanged) {
    constexpr int w = 64, h = 32;
    const std::size_t n = std::size_t(w) * h;
    std::mt19937 rng(3);
    std::normal_distribution<double> unit(0.0, 1.0);
    std::vector<float> i0(n), a0(n), i1(n), a1(n);
    // Noise of the sums 16 (read noise 2): intensity sd 1, amplitude sd pi/2 sqrt(8).
    const SampleSumVariance variance{16.0, 0.0};
    const double amplitudeSd = std::sqrt(kPi * kPi / 8.0 * 16.0);
    for (std::size_t p = 0; p < n; ++p) {
        const double intensity = 100.0 + double(p % w), amplitude = 200.0 + double(p / w);
        i0[p] = float(intensity + unit(rng));
        a0[p] = float(amplitude + amplitudeSd * unit(rng));
        i1[p] = float(0.9 * intensity + unit(rng));
        a1[p] = float(0.8 * amplitude + amplitudeSd * unit(rng));
    }
    // Noise-free at 5, 6 and 7, then: the intensity changed by 20 standard
    // deviations; both by 3 (the intensity alone would not pass) the same
    // way; the amplitude alone by 10.
    for (std::size_t p = 5; p < 8; ++p) {
        i0[p] = 100.0f + float(p), a0[p] = 200.0f;
        i1[p] = 0.9f * i0[p], a1[p] = 0.8f * a0[p];
    }
    i1[5] += 27.0f;
    i1[6] += 4.0f, a1[6] += 30.0f;
    a1[7] += 60.0f;
    const ExposureMaps earlier{i0.data(), a0.data(), variance},
        later{i1.data(), a1.data(), variance};
    const ExposureRatios ratios = estimateExposureRatios(earlier, later, w, h);
    EXPECT_NEAR(ratios.intensity, 0.9, 0.01);
    EXPECT_NEAR(ratios.amplitude, 0.8, 0.01);
    std::vector<FlagWord> flags(n, 0);
    markMotionAcross(earlier, later, ratios, w, h, flags.data());
    EXPECT_TRUE(flags[5] & kMotionFlag.bit);
    EXPECT_TRUE(flags[6] & kMotionFlag.bit);
    EXPECT_FALSE(flags[7] & kMotionFlag.bit);
    std::size_t falseAlarms = 0;
    for (std::size_t p = 8; p < n; ++p) falseAlarms += flags[p] != 0;
    EXPECT_LT(double(falseAlarms), 0.01 * double(n));
}

}  // namespace
}  // namespace tandrel
