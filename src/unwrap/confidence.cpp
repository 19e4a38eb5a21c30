// Several frequencies: the unwrapped depth's noise and the probability that
// its wraps are right.
//
// Steps and precisions: every step in double from the float maps (turns as
// the unwrapping takes them, Var(t_i) = (sigma_i / 2pi)^2), each result
// rounded to float once.
//
// The posterior: with Gaussian phase noise, the likelihood of wrap counts m
// is exp(-C(m) / 2) times a factor every candidate shares, C(m) the
// inverse-variance weighted squared spread of the frequencies' distances at
// their best common depth. With a flat prior over the candidates, the
// probability of the best one is 1 / sum over m of exp(-(C(m) - C_best) / 2).
// A pixel with no signal at all has every candidate equally likely: 1 / K,
// K = k_0 + k_1 (+ k_2), the number of passes of the one line the true
// phases lie on across the torus of phases.
#include "tandrel/unwrap/confidence.hpp"
#include "tandrel/quality/quality.hpp"
#include "tandrel/family/constants.hpp"
#include "tandrel/family/threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <numeric>

namespace tandrel {

namespace {

constexpr double kInverseTwoPi = 0.15915494309189535;  // the double nearest 1 / (2 pi)
// Below this a variance (turns squared) means nothing more: the phases are
// floats. It keeps the weights finite.
constexpr double kSmallestTurnsVariance = 1e-20;

// An exponent below this gives a weight under 2^-86: added to a sum of at
// least 1 it changes nothing (half its unit in the last place is 2^-53 or
// more), and 27 of them added before the first 1 stay below 2^-81, which
// 1 absorbs as well. Such candidates are skipped without calling exp.
constexpr double kNegligibleExponent = -60.0;

inline double turnsOf(float phase) {
    const double turns = static_cast<double>(phase) * kInverseTwoPi;
    const double shifted = turns + 1.0;
    return turns < 0.0 ? shifted : turns;
}

inline double turnsVarianceOf(float phaseSigma) {
    const double turns = static_cast<double>(phaseSigma) * kInverseTwoPi;
    return std::max(turns * turns, kSmallestTurnsVariance);
}

// Two frequencies: the candidates are the whole numbers e near the
// disagreement d = k_1 t_0 - k_0 t_1, C(e) = (d - e)^2 / s^2 with
// s^2 = k_1^2 Var(t_0) + k_0^2 Var(t_1). K of them: the nearest, and the
// others alternately on the side of d first.
inline float confidenceOfTwo(int k0, int k1, double t0, double t1, double v0, double v1) {
    const double d = static_cast<double>(k1) * t0 - static_cast<double>(k0) * t1;
    const double s2 = (static_cast<double>(k1) * k1) * v0 + (static_cast<double>(k0) * k0) * v1;
    const double nearest = std::floor(d + 0.5);
    const double offset = d - nearest;
    const double side = offset >= 0.0 ? 1.0 : -1.0;
    const int candidates = k0 + k1;
    // The exponents first, a loop that vectorises (its divisions side by
    // side), then the sum.
    double exponents[2 * kMaxFrequencyRatio];
    for (int n = 1; n < candidates; ++n) {
        // n = 1, 2, 3, ...: +1, -1, +2, -2, ... times side.
        const double j = side * ((n + 1) / 2) * ((n % 2) ? 1.0 : -1.0);
        const double away = offset - j;
        exponents[n] = -((away * away - offset * offset) / s2) * 0.5;
    }
    double sum = 1.0;
    for (int n = 1; n < candidates; ++n) {
        // The nearest candidate's 1 comes first: every skipped weight is
        // absorbed. (NaN is not skipped.)
        if (!(exponents[n] < kNegligibleExponent)) sum += std::exp(exponents[n]);
    }
    return static_cast<float>(1.0 / sum);
}

constexpr std::size_t kConfidenceBlock = 16;
constexpr std::size_t kMaxCandidates = 3 * kMaxFrequencyRatio;

// Three frequencies, for a block of pixels: the turns, variances and
// whether both are known, pixel by pixel.
struct ThreeFrequencyBlock {
    double turns[3][kConfidenceBlock];
    double variance[3][kConfidenceBlock];
    bool known[kConfidenceBlock];
};

// The sum of the candidates' weights exp(-(C - C_min) / 2) of one pixel, in
// the sweep's order. The best candidate's weight is exp(-0) = 1. Before it,
// negligible weights may be skipped only if all of them are (the rest then
// sum to 0, as they do to less than 2^-81 in exact order, which adding the
// 1 rounds away); after it the sum is at least 1 and each is absorbed.
inline double weightSum(const double (*costs)[kConfidenceBlock], std::size_t q, int n, double best,
                        int bestIndex) {
    bool allNegligible = true;
    for (int c = 0; c < bestIndex; ++c) {
        allNegligible = allNegligible && -(costs[c][q] - best) * 0.5 < kNegligibleExponent;
    }
    double sum = 0.0;
    for (int c = 0; c < n; ++c) {
        const double exponent = -(costs[c][q] - best) * 0.5;
        const bool skipped = (c > bestIndex || allNegligible) && exponent < kNegligibleExponent;
        if (!skipped) sum += std::exp(exponent);
    }
    return sum;
}

// The scores of frequency I's k_I candidates for the block's pixels, each
// a loop over the pixels.
template <int I>
[[gnu::always_inline]] inline void costsOfFrequency(const double* ratio,
                                                    const ThreeFrequencyBlock& block,
                                                    const double (&weights)[3][kConfidenceBlock],
                                                    const double (&weighted)[3][kConfidenceBlock],
                                                    const double (&start)[3][kConfidenceBlock],
                                                    const double* sumKK, std::size_t count,
                                                    double (*__restrict costs)[kConfidenceBlock]) {
    const int candidates = static_cast<int>(ratio[I]);
    for (int j = 0; j < candidates; ++j) {
        for (std::size_t q = 0; q < count; ++q) {
            const double point = (start[I][q] + 0.5 + j) / ratio[I];
            const double t0 = block.turns[0][q], t1 = block.turns[1][q], t2 = block.turns[2][q];
            const double own = start[I][q] + (j + 1);
            const double y[3] = {I == 0 ? own : t0 + std::floor(ratio[0] * point - t0 + 0.5),
                                 I == 1 ? own : t1 + std::floor(ratio[1] * point - t1 + 0.5),
                                 I == 2 ? own : t2 + std::floor(ratio[2] * point - t2 + 0.5)};
            const double sumKY =
                ((0.0 + weighted[0][q] * y[0]) + weighted[1][q] * y[1]) + weighted[2][q] * y[2];
            const double u = sumKY / sumKK[q];
            double cost = 0.0;
            for (int l = 0; l < 3; ++l) {
                const double difference = y[l] - ratio[l] * u;
                cost += weights[l][q] * (difference * difference);
            }
            costs[j][q] = cost;
        }
    }
}

// Three frequencies: the sweep's candidates (as the unwrapping visits
// them), scored with inverse-variance weights; each candidate's score a loop
// over the block's pixels, the same steps for each.
[[gnu::always_inline]] inline void confidenceOfThree(const int* k, const ThreeFrequencyBlock& block,
                                                     std::size_t count, float* confidence) {
    constexpr std::size_t B = kConfidenceBlock;
    alignas(64) double weights[3][B], weighted[3][B], start[3][B], sumKK[B];
    alignas(64) double costs[kMaxCandidates][B], best[B];
    alignas(64) int bestIndex[B];
    const double ratio[3] = {double(k[0]), double(k[1]), double(k[2])};
    for (std::size_t q = 0; q < count; ++q) {
        for (int i = 0; i < 3; ++i) weights[i][q] = 1.0 / block.variance[i][q];
        sumKK[q] = 0.0;
        for (int i = 0; i < 3; ++i) sumKK[q] += (weights[i][q] * ratio[i]) * ratio[i];
        for (int i = 0; i < 3; ++i) {
            weighted[i][q] = weights[i][q] * ratio[i];
            const double t = block.turns[i][q];
            start[i][q] = t >= 0.5 ? t - 1.0 : t;
        }
    }
    costsOfFrequency<0>(ratio, block, weights, weighted, start, sumKK, count, costs);
    costsOfFrequency<1>(ratio, block, weights, weighted, start, sumKK, count, costs + k[0]);
    costsOfFrequency<2>(ratio, block, weights, weighted, start, sumKK, count, costs + k[0] + k[1]);
    const int n = k[0] + k[1] + k[2];
    // The first lowest, as std::min_element finds it.
    for (std::size_t q = 0; q < count; ++q) {
        best[q] = costs[0][q];
        bestIndex[q] = 0;
    }
    for (int c = 1; c < n; ++c) {
        for (std::size_t q = 0; q < count; ++q) {
            const bool lower = costs[c][q] < best[q];
            best[q] = lower ? costs[c][q] : best[q];
            bestIndex[q] = lower ? c : bestIndex[q];
        }
    }
    for (std::size_t q = 0; q < count; ++q) {
        const double sum = weightSum(costs, q, n, best[q], bestIndex[q]);
        confidence[q] = block.known[q] ? static_cast<float>(1.0 / sum) : 0.0f;
    }
}

}  // namespace

namespace {

// The depth's sigma of pixels [begin, end) of K frequencies, each pixel's
// steps on a vector lane.
template <std::size_t K>
[[gnu::always_inline]] inline void depthSigmaOf(const double* ratios, double range,
                                                const float* const* amplitude,
                                                const float* const* phaseSigma, std::size_t begin,
                                                std::size_t end, double depthScale,
                                                float* __restrict depthSigma) {
    for (std::size_t p = begin; p < end; ++p) {
        double weights[K];
        bool allZero = true;
        for (std::size_t i = 0; i < K; ++i) {
            const double a = static_cast<double>(amplitude[i][p]);
            weights[i] = a * a;
            allZero = allZero & (weights[i] == 0.0);
        }
        double sumKK = 0.0, sumVariance = 0.0;
        for (std::size_t i = 0; i < K; ++i) {
            const double w = allZero ? 1.0 : weights[i];
            const double wk = w * ratios[i];
            const double turns = static_cast<double>(phaseSigma[i][p]) * kInverseTwoPi;
            sumKK += wk * ratios[i];
            sumVariance += (wk * wk) * (turns * turns);
        }
        const double turnsSigma = std::sqrt(sumVariance) / sumKK;
        depthSigma[p] = static_cast<float>((range * turnsSigma) * depthScale);
    }
}

TANDREL_WIDEST_VECTORS
void depthSigmaOfTwo(const double* ratios, double range, const float* const* amplitude,
                     const float* const* phaseSigma, std::size_t begin, std::size_t end,
                     double depthScale, float* depthSigma) {
    depthSigmaOf<2>(ratios, range, amplitude, phaseSigma, begin, end, depthScale, depthSigma);
}

TANDREL_WIDEST_VECTORS
void depthSigmaOfThree(const double* ratios, double range, const float* const* amplitude,
                       const float* const* phaseSigma, std::size_t begin, std::size_t end,
                       double depthScale, float* depthSigma) {
    depthSigmaOf<3>(ratios, range, amplitude, phaseSigma, begin, end, depthScale, depthSigma);
}

}  // namespace

void unwrappedDepthSigma(const FrequencySet& set, std::span<const float* const> amplitude,
                         std::span<const float* const> phaseSigma, std::size_t count,
                         double depthScale, float* depthSigma) {
    const std::size_t frequencies = set.ratios.size();
    double ratios[kMaxFrequencies] = {};
    for (std::size_t i = 0; i < frequencies; ++i) ratios[i] = set.ratios[i];
    forEachBand(count, 1024, [&](std::size_t begin, std::size_t end) {
        if (frequencies == 2) {
            depthSigmaOfTwo(ratios, set.range, amplitude.data(), phaseSigma.data(), begin, end,
                            depthScale, depthSigma);
        } else {
            depthSigmaOfThree(ratios, set.range, amplitude.data(), phaseSigma.data(), begin, end,
                              depthScale, depthSigma);
        }
    });
}

namespace {

// The confidence of the pixels pixelOf(0), pixelOf(1), ... pixelOf(count - 1)
// into confidence[0 .. count): each pixel's value is its own, whichever
// pixels share its block (every lane does the same operations).
template <typename PixelOf>
[[gnu::always_inline]] inline void confidenceOf(const FrequencySet& set,
                                                std::span<const float* const> phase,
                                                std::span<const float* const> phaseSigma,
                                                std::size_t count, PixelOf pixelOf,
                                                float* confidence) {
    const std::size_t frequencies = set.ratios.size();
    const int* k = set.ratios.data();
    if (frequencies == 3) {
        ThreeFrequencyBlock block;
        for (std::size_t begin = 0; begin < count; begin += kConfidenceBlock) {
            const std::size_t n = std::min(kConfidenceBlock, count - begin);
            for (std::size_t q = 0; q < n; ++q) {
                const std::size_t p = pixelOf(begin + q);
                bool known = true;
                for (int i = 0; i < 3; ++i) {
                    block.turns[i][q] = turnsOf(phase[i][p]);
                    block.variance[i][q] = turnsVarianceOf(phaseSigma[i][p]);
                    known = known && !std::isnan(block.turns[i][q]) &&
                            !std::isnan(block.variance[i][q]);
                }
                block.known[q] = known;
            }
            confidenceOfThree(k, block, n, confidence + begin);
        }
        return;
    }
    for (std::size_t c = 0; c < count; ++c) {
        const std::size_t p = pixelOf(c);
        const double t0 = turnsOf(phase[0][p]), t1 = turnsOf(phase[1][p]);
        const double v0 = turnsVarianceOf(phaseSigma[0][p]), v1 = turnsVarianceOf(phaseSigma[1][p]);
        const bool known = !std::isnan(t0) && !std::isnan(v0) && !std::isnan(t1) && !std::isnan(v1);
        confidence[c] = known ? confidenceOfTwo(k[0], k[1], t0, t1, v0, v1) : 0.0f;
    }
}

// Pixels [begin, end) into confidence[0 .. end - begin).
TANDREL_WIDER_VECTORS
void confidenceOfRange(const FrequencySet& set, std::span<const float* const> phase,
                       std::span<const float* const> phaseSigma, std::size_t begin, std::size_t end,
                       float* confidence) {
    confidenceOf(
        set, phase, phaseSigma, end - begin, [begin](std::size_t c) { return begin + c; },
        confidence);
}

TANDREL_WIDER_VECTORS
void confidenceOfPixels(const FrequencySet& set, std::span<const float* const> phase,
                        std::span<const float* const> phaseSigma,
                        std::span<const std::size_t> pixels, float* confidence) {
    confidenceOf(
        set, phase, phaseSigma, pixels.size(), [pixels](std::size_t c) { return pixels[c]; },
        confidence);
}

// Bands of whole blocks, on the run's threads.
constexpr std::size_t kConfidenceGrain = 64 * kConfidenceBlock;

// A bound that proves, for most pixels of three frequencies, that the
// confidence is at least the limit without scoring the candidates.
//
// Every candidate is a point y = t + m of the lattice of whole wrap counts
// m, scored C(y) = min over u of sum w_i (y_i - k_i u)^2 (w_i = 1 / Var(t_i)):
// the squared length of y's projection off k in the weights' norm. Take
// y0 = t + m0, the wrap counts the unwrapped depth gives (u0 = depth / R),
// and say y0 is the sweep's only candidate in y0 + Z k (checked: each
// frequency's sweep holds one candidate of that class at most). Every other
// candidate is y0 + n with n not in Z k, and by the triangle inequality
// sqrt C(y) >= sqrt C(n) - sqrt C(y0) >= sqrt(w_min L) - sqrt C(y0), L the
// least unweighted score of such an n (found once over the box of n_i in
// [-1, k_i + 1], which holds the shortest, whose score is below 1). Where
// that bound exceeds C(y0) by G, y0 is the best and each of the K - 1 others
// weighs at most e^{-G/2}: the sum is at most 1 + (K - 1) e^{-G/2}, and with
// G at least `gap` the confidence, rounded to float, is at least the limit.
// The scores as the sweep computes them differ from these exact ones by
// less than 1e-10 sum w_i + 1e-12 C (a 2e-13 error in each y_i - k_i u,
// |y_i - k_i u| < 70); the bound takes that away on either side. A pixel it
// does not prove (a phase, sigma or depth not a number, a limit of 0 or
// less, or above 1 - 2^-20) is scored in full.
struct SureConfidence {
    bool usable = false;  // three frequencies and a limit the bound serves
    double k[3] = {};
    double inverseRange = 0.0;  // 1 / (R depthScale)
    double gap = 0.0;           // the least G that proves the limit
    double shortest = 0.0;      // L, less a margin
};

SureConfidence sureConfidenceOf(const FrequencySet& set, double depthScale, double minimum) {
    SureConfidence sure;
    if (set.ratios.size() != 3 || !(minimum > 0.0) || !(minimum < 1.0 - 0x1p-20)) return sure;
    sure.usable = true;
    for (int i = 0; i < 3; ++i) sure.k[i] = set.ratios[i];
    sure.inverseRange = 1.0 / (set.range * depthScale);
    // The sum may exceed 1 by half of this, and 1 / sum still round to a
    // float at the limit or above.
    const double slack = (1.0 - 0x1p-20) / minimum - 1.0;
    const int candidates = set.ratios[0] + set.ratios[1] + set.ratios[2];
    sure.gap = 2.0 * std::log(2.0 * (candidates - 1) / slack);
    const long long k0 = set.ratios[0], k1 = set.ratios[1], k2 = set.ratios[2];
    const long long kk = k0 * k0 + k1 * k1 + k2 * k2;
    // The least |n|^2 - (n.k)^2 / |k|^2, times |k|^2: whole numbers.
    long long least = std::numeric_limits<long long>::max();
    for (long long n0 = -1; n0 <= k0 + 1; ++n0) {
        for (long long n1 = -1; n1 <= k1 + 1; ++n1) {
            for (long long n2 = -1; n2 <= k2 + 1; ++n2) {
                const bool alongK = n0 * k1 == n1 * k0 && n0 * k2 == n2 * k0 && n1 * k2 == n2 * k1;
                if (alongK) continue;
                const long long nk = n0 * k0 + n1 * k1 + n2 * k2;
                least = std::min(least, (n0 * n0 + n1 * n1 + n2 * n2) * kk - nk * nk);
            }
        }
    }
    sure.shortest = double(least) / double(kk) * (1.0 - 1e-9);
    return sure;
}

// m mod k in [0, k), for whole numbers below 2^51: the quotient's floor is
// exact.
inline double positiveRemainder(double m, double k) { return m - k * std::floor(m / k); }

// Whether a candidate of frequency I's sweep lies in t + m0 + Z k: its own
// wrap count is start_I + j + 1 (start_I = t_I, less 1 from 0.5 up), the
// others' the nearest at the point (start_I + 0.5 + j) / k_I, as the sweep
// makes them; only the j whose own count is m0_I modulo k_I can.
template <int I>
[[gnu::always_inline]] inline bool inSweepClass(const double (&k)[3], const double (&t)[3],
                                                const double (&m0)[3]) {
    // 1 from 0.5 up (t in [0, 1]), as the sweep takes it.
    const double shift = std::floor(t[I] * 2.0) - std::floor(t[I]);
    const double start = t[I] - shift;                              // exact
    const double j = positiveRemainder(m0[I] - 1.0 + shift, k[I]);  // own: j + 1 - shift
    const double point = (start + 0.5 + j) / k[I];
    const double along = (j + 1.0 - shift - m0[I]) / k[I];
    bool member = true;
    for (int l = 0; l < 3; ++l) {
        const double m = std::floor(k[l] * point - t[l] + 0.5);
        member = member & ((l == I) | (m - m0[l] == along * k[l]));
    }
    return member;
}

// For each pixel of a block: 1 where its confidence is surely at least the
// limit, 0 where not proved. Lane by lane, without branches.
TANDREL_WIDER_VECTORS
void provedInBlock(const SureConfidence& sure, const ThreeFrequencyBlock& block,
                   const double* depth, std::size_t count, double* __restrict proved) {
    const double k[3] = {sure.k[0], sure.k[1], sure.k[2]};
    const double inverseRange = sure.inverseRange, gap = sure.gap, shortest = sure.shortest;
    // No branches: the loop runs on vector lanes.
    for (std::size_t q = 0; q < count; ++q) {
        const double u0 = depth[q] * inverseRange;
        double w[3], t[3], m0[3], y0[3];
        double sumKK = 0.0, sumKY = 0.0, sumW = 0.0;
        for (int i = 0; i < 3; ++i) {
            t[i] = block.turns[i][q];
            w[i] = 1.0 / block.variance[i][q];
            m0[i] = std::floor(k[i] * u0 - t[i] + 0.5);
            y0[i] = t[i] + m0[i];
            sumKK += (w[i] * k[i]) * k[i];
            sumKY += (w[i] * k[i]) * y0[i];
            sumW += w[i];
        }
        const double leastW = std::min(std::min(w[0], w[1]), w[2]);
        const double u = sumKY / sumKK;
        double score = 0.0;
        for (int i = 0; i < 3; ++i) score += w[i] * ((y0[i] - k[i] * u) * (y0[i] - k[i] * u));
        const double error = 1e-10 * sumW + 1e-12 * score;
        // sqrt(a) - sqrt(b) >= sqrt(need), a = w_min L, b = C(y0) + error,
        // without roots: a - b - need >= 0 and (a - b - need)^2 >= 4 b need,
        // each side rounded the safe way.
        const double a = leastW * shortest, b = score + error;
        const double need = (gap + (score + 2.0 * error) + 1e-10 * sumW) * (1.0 + 1e-11);
        const double apartBy = (a - b - need) - 1e-12 * (a + b + need);
        const double square = apartBy * apartBy, product = (4.0 * b * need) * (1.0 + 1e-12);
        // Comparisons with NaN are false: such a pixel is not proved.
        const bool apart = (apartBy >= 0.0) & (square >= product);
        const int inClass = int(inSweepClass<0>(k, t, m0)) + int(inSweepClass<1>(k, t, m0)) +
                            int(inSweepClass<2>(k, t, m0));
        proved[q] = apart & (inClass == 1) ? 1.0 : 0.0;
    }
}

// markLowConfidence at some pixels: those the bound proves are left alone,
// the others scored in full.
void markChunk(const FrequencySet& set, std::span<const float* const> phase,
               std::span<const float* const> phaseSigma, const float* depth,
               const SureConfidence& sure, std::span<const std::size_t> pixels, double minimum,
               FlagWord* flags) {
    std::size_t scored[kConfidenceGrain];
    std::size_t n = 0;
    if (sure.usable) {
        ThreeFrequencyBlock block;
        double depths[kConfidenceBlock];
        double proved[kConfidenceBlock];
        for (std::size_t begin = 0; begin < pixels.size(); begin += kConfidenceBlock) {
            const std::size_t count = std::min(kConfidenceBlock, pixels.size() - begin);
            for (std::size_t q = 0; q < count; ++q) {
                const std::size_t p = pixels[begin + q];
                for (int i = 0; i < 3; ++i) {
                    block.turns[i][q] = turnsOf(phase[i][p]);
                    block.variance[i][q] = turnsVarianceOf(phaseSigma[i][p]);
                }
                depths[q] = depth[p];
            }
            provedInBlock(sure, block, depths, count, proved);
            for (std::size_t q = 0; q < count; ++q)
                if (proved[q] == 0.0) scored[n++] = pixels[begin + q];
        }
    } else {
        n = pixels.size();
        std::copy(pixels.begin(), pixels.end(), scored);
    }
    float confidence[kConfidenceGrain];
    FlagWord marks[kConfidenceGrain] = {};
    confidenceOfPixels(set, phase, phaseSigma, {scored, n}, confidence);
    markLowConfidence(confidence, n, minimum, marks);
    for (std::size_t c = 0; c < n; ++c) flags[scored[c]] |= marks[c];
}

}  // namespace

void wrapConfidence(const FrequencySet& set, std::span<const float* const> phase,
                    std::span<const float* const> phaseSigma, std::size_t count,
                    float* confidence) {
    forEachBand(count, kConfidenceGrain, [&](std::size_t begin, std::size_t end) {
        confidenceOfRange(set, phase, phaseSigma, begin, end, confidence + begin);
    });
}

void markLowWrapConfidence(const FrequencySet& set, std::span<const float* const> phase,
                           std::span<const float* const> phaseSigma, const float* depth,
                           double depthScale, std::size_t count, double minimum, FlagWord* flags) {
    const SureConfidence sure = sureConfidenceOf(set, depthScale, minimum);
    forEachBand(count, kConfidenceGrain, [&](std::size_t begin, std::size_t end) {
        std::size_t pixels[kConfidenceGrain];
        for (std::size_t first = begin; first < end; first += kConfidenceGrain) {
            const std::size_t n = std::min(end, first + kConfidenceGrain) - first;
            std::iota(pixels, pixels + n, first);
            markChunk(set, phase, phaseSigma, depth, sure, {pixels, n}, minimum, flags);
        }
    });
}

void markLowWrapConfidenceAt(const FrequencySet& set, std::span<const float* const> phase,
                             std::span<const float* const> phaseSigma, const float* depth,
                             double depthScale, std::span<const std::size_t> pixels, double minimum,
                             FlagWord* flags) {
    const SureConfidence sure = sureConfidenceOf(set, depthScale, minimum);
    forEachBand(pixels.size(), kConfidenceGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t first = begin; first < end; first += kConfidenceGrain) {
            const std::size_t n = std::min(end, first + kConfidenceGrain) - first;
            markChunk(set, phase, phaseSigma, depth, sure, pixels.subspan(first, n), minimum,
                      flags);
        }
    });
}

}  // namespace tandrel
