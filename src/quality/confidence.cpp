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
#include "tandrel/quality.hpp"
#include "tandrel/constants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
    double sum = 1.0;
    for (int n = 1; n < candidates; ++n) {
        // n = 1, 2, 3, ...: +1, -1, +2, -2, ... times side.
        const double j = side * ((n + 1) / 2) * ((n % 2) ? 1.0 : -1.0);
        const double away = offset - j;
        const double exponent = -((away * away - offset * offset) / s2) * 0.5;
        // The nearest candidate's 1 comes first: every skipped weight is
        // absorbed. (NaN is not skipped.)
        if (!(exponent < kNegligibleExponent)) sum += std::exp(exponent);
    }
    return static_cast<float>(1.0 / sum);
}

// The costs of frequency I's k_I candidates, in the sweep's order: a loop
// over the candidates, so that it vectorises (the same steps for each).
template <int I>
[[gnu::always_inline]] inline void costsOfFrequency(const int* k, const double* turns,
                                                    const double* start, const double* weights,
                                                    double sumKK, double* costs) {
    const double ratio[3] = {double(k[0]), double(k[1]), double(k[2])};
    const double weighted[3] = {weights[0] * ratio[0], weights[1] * ratio[1],
                                weights[2] * ratio[2]};
    const double t[3] = {turns[0], turns[1], turns[2]};
    const double first = start[I] + 0.5;
    for (int j = 0; j < k[I]; ++j) {
        const double point = (first + j) / ratio[I];
        double y[3];
        for (int l = 0; l < 3; ++l) {
            y[l] = l == I ? start[I] + (j + 1) : t[l] + std::floor(ratio[l] * point - t[l] + 0.5);
        }
        const double sumKY = ((0.0 + weighted[0] * y[0]) + weighted[1] * y[1]) + weighted[2] * y[2];
        const double u = sumKY / sumKK;
        double cost = 0.0;
        for (int l = 0; l < 3; ++l) {
            const double difference = y[l] - ratio[l] * u;
            cost += weights[l] * (difference * difference);
        }
        costs[j] = cost;
    }
}

// Three frequencies: the sweep's candidates (as the unwrapping visits
// them), scored with inverse-variance weights.
[[gnu::always_inline]] inline float confidenceOfThree(const int* k, const double* turns,
                                                      const double* variance) {
    double weights[3];
    for (int i = 0; i < 3; ++i) weights[i] = 1.0 / variance[i];
    double sumKK = 0.0;
    for (int i = 0; i < 3; ++i) sumKK += (weights[i] * k[i]) * k[i];
    double start[3];
    for (int i = 0; i < 3; ++i) start[i] = turns[i] >= 0.5 ? turns[i] - 1.0 : turns[i];
    double costs[3 * kMaxFrequencyRatio];
    costsOfFrequency<0>(k, turns, start, weights, sumKK, costs);
    costsOfFrequency<1>(k, turns, start, weights, sumKK, costs + k[0]);
    costsOfFrequency<2>(k, turns, start, weights, sumKK, costs + k[0] + k[1]);
    const int n = k[0] + k[1] + k[2];
    const double* first = std::min_element(costs, costs + n);
    const double best = *first;
    const int bestIndex = static_cast<int>(first - costs);
    // The best candidate's weight is exp(-0) = 1. Before it, negligible
    // weights may be skipped only if all of them are (the rest then sum to
    // 0, as they do to less than 2^-81 in exact order, which adding the 1
    // rounds away); after it the sum is at least 1 and each is absorbed.
    bool allNegligible = true;
    for (int c = 0; c < bestIndex; ++c) {
        allNegligible = allNegligible && -(costs[c] - best) * 0.5 < kNegligibleExponent;
    }
    double sum = 0.0;
    for (int c = 0; c < n; ++c) {
        const double exponent = -(costs[c] - best) * 0.5;
        const bool skipped = (c > bestIndex || allNegligible) && exponent < kNegligibleExponent;
        if (!skipped) sum += std::exp(exponent);
    }
    return static_cast<float>(1.0 / sum);
}

}  // namespace

void unwrappedDepthSigma(const FrequencySet& set, std::span<const float* const> amplitude,
                         std::span<const float* const> phaseSigma, std::size_t count,
                         double depthScale, float* depthSigma) {
    const std::size_t frequencies = set.ratios.size();
    for (std::size_t p = 0; p < count; ++p) {
        double weights[kMaxFrequencies];
        bool allZero = true;
        for (std::size_t i = 0; i < frequencies; ++i) {
            const double a = static_cast<double>(amplitude[i][p]);
            weights[i] = a * a;
            allZero = allZero && weights[i] == 0.0;
        }
        double sumKK = 0.0, sumVariance = 0.0;
        for (std::size_t i = 0; i < frequencies; ++i) {
            const double w = allZero ? 1.0 : weights[i];
            const double wk = w * set.ratios[i];
            const double turns = static_cast<double>(phaseSigma[i][p]) * kInverseTwoPi;
            sumKK += wk * set.ratios[i];
            sumVariance += (wk * wk) * (turns * turns);
        }
        const double turnsSigma = std::sqrt(sumVariance) / sumKK;
        depthSigma[p] = static_cast<float>((set.range * turnsSigma) * depthScale);
    }
}

TANDREL_WIDER_VECTORS
void wrapConfidence(const FrequencySet& set, std::span<const float* const> phase,
                    std::span<const float* const> phaseSigma, std::size_t count,
                    float* confidence) {
    const std::size_t frequencies = set.ratios.size();
    const int* k = set.ratios.data();
    for (std::size_t p = 0; p < count; ++p) {
        double turns[kMaxFrequencies] = {}, variance[kMaxFrequencies] = {};
        bool known = true;
        for (std::size_t i = 0; i < frequencies; ++i) {
            turns[i] = turnsOf(phase[i][p]);
            variance[i] = turnsVarianceOf(phaseSigma[i][p]);
            known = known && !std::isnan(turns[i]) && !std::isnan(variance[i]);
        }
        if (!known) {
            confidence[p] = 0.0f;
        } else if (frequencies == 2) {
            confidence[p] =
                confidenceOfTwo(k[0], k[1], turns[0], turns[1], variance[0], variance[1]);
        } else {
            confidence[p] = confidenceOfThree(k, turns, variance);
        }
    }
}

}  // namespace tandrel
