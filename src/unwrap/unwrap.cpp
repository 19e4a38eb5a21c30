// Per-pixel unwrapping of two or three frequencies.
//
// With t_i = phase_i / 2pi in [0, 1] (the phase delay in turns) and
// k_i = f_i / f0, the depth D = R u of a pixel satisfies k_i u = t_i + m_i
// for whole wrap counts m_i. The wrap counts chosen are those whose
// distances agree best: they minimise
//     C(m) = min over u of  sum_i W_i (t_i + m_i - k_i u)^2,   W_i = a_i^2,
// which is the inverse-variance weighted squared spread of the K distances
// (distance variance goes as 1 / (a_i f_i)^2, and a distance is R/k_i turns).
//
// Two frequencies (k_0, k_1 coprime): C is proportional to
// (k_1 t_0 - k_0 t_1 - e)^2 with e = k_0 m_1 - k_1 m_0, and every whole e is
// reached by one pair (m_0 mod k_0, m_1 mod k_1); so e is the disagreement
// rounded to the nearest whole number and a table gives the wrap counts.
//
// Three frequencies: the minimum over m of C(m) is the minimum over u of
// sum_i W_i wrap(k_i u - t_i)^2, where each frequency takes the wrap count
// nearest to u. As u sweeps [0, 1) that nearest choice changes at
// k_0 + k_1 + k_2 points; between them it is fixed, and the best of these
// k_0 + k_1 + k_2 choices is the best of all. The sweep merges the three
// frequencies' crossing points in order.
#include "tandrel/unwrap/unwrap.hpp"
#include "tandrel/family/constants.hpp"
#include "tandrel/family/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace tandrel {

namespace {

constexpr double kInverseTwoPi = 0.15915494309189535;  // the double nearest 1 / (2 pi)

std::string hertzText(std::uint64_t hertz) { return std::to_string(hertz) + " Hz"; }

std::string ratioText(const std::vector<int>& ratios) {
    std::string text = std::to_string(ratios[0]);
    for (std::size_t i = 1; i < ratios.size(); ++i) {
        text += ':';
        text += std::to_string(ratios[i]);
    }
    return text;
}

// The phase delay in turns, in [0, 1]: the phase over 2pi, plus 1 where
// negative (a select, so that loops over pixels vectorise).
inline double turnsOf(float phase) {
    const double turns = static_cast<double>(phase) * kInverseTwoPi;
    const double shifted = turns + 1.0;
    return turns < 0.0 ? shifted : turns;
}

// A whole number of wraps as an int; phases outside -pi..pi (never from the
// demodulation) can make it huge or not a number, and then it means nothing.
inline int wholeOrZero(double whole) {
    return std::fabs(whole) < 1048576.0 ? static_cast<int>(whole) : 0;
}

// W_i = a_i^2; with every amplitude 0 the phases still say something, so
// they count equally.
template <std::size_t K>
inline void weightsOf(const float* amplitudes, double* weights) {
    bool allZero = true;
    for (std::size_t i = 0; i < K; ++i) {
        weights[i] = static_cast<double>(amplitudes[i]) * static_cast<double>(amplitudes[i]);
        allZero = allZero && weights[i] == 0.0;
    }
    for (std::size_t i = 0; i < K; ++i) weights[i] = allZero ? 1.0 : weights[i];
}

struct Fused {
    double unwrappedTurns;  // u before the reduction into [0, 1)
    double spread;          // residual / R
    double sumSquares;      // sum W (y - k u)^2
};

// u = sum W k y / sum W k^2; spread^2 = sum W (y - k u)^2 / sum W k^2, the
// sums taken in frequency order.
// The ratios as ints or as doubles: each is widened to double exactly.
template <std::size_t K, typename Ratio, typename Wrap>
inline Fused fuse(const double* turns, const Ratio* ratios, const Wrap* wraps,
                  const double* weights) {
    double sumKK = (weights[0] * ratios[0]) * ratios[0];
    double sumKY = (weights[0] * ratios[0]) * (turns[0] + wraps[0]);
    for (std::size_t i = 1; i < K; ++i) {
        sumKK += (weights[i] * ratios[i]) * ratios[i];
        sumKY += (weights[i] * ratios[i]) * (turns[i] + wraps[i]);
    }
    const double inverse = 1.0 / sumKK;
    const double u = sumKY * inverse;
    double sumSquares = 0.0;
    for (std::size_t i = 0; i < K; ++i) {
        const double difference = (turns[i] + wraps[i]) - ratios[i] * u;
        sumSquares += weights[i] * (difference * difference);
    }
    return {u, std::sqrt(sumSquares * inverse), sumSquares};
}

// Two frequencies: e = round(k_1 t_0 - k_0 t_1), then the table. A
// disagreement that is not a number (a NaN sample) takes the entry of e = 0;
// its depth stays NaN.
struct TwoFrequencyTable {
    const int* first;   // m_0 for e + k_0
    const int* second;  // m_1 for e + k_0
    int k0, k1;
};

inline void wrapsOfTwo(const TwoFrequencyTable& table, const double* turns, int* wraps) {
    const double disagreement =
        static_cast<double>(table.k1) * turns[0] - static_cast<double>(table.k0) * turns[1];
    const bool inRange = disagreement >= -table.k0 && disagreement <= table.k1;
    const int index = static_cast<int>(std::floor((inRange ? disagreement : 0.0) + 0.5)) + table.k0;
    wraps[0] = table.first[index];
    wraps[1] = table.second[index];
}

// Three frequencies: each frequency's wrap count nearest to u changes at
// k_i points of [0, 1); every stretch between two neighbouring points starts
// just after one of them. At the j-th point of frequency i, u_ij =
// (y_i + 1/2 + j) / k_i with y_i = t_i + m_i in [-1/2, 1/2) (the choice at
// u = 0); just after it frequency i has m_i + j + 1 and every other frequency
// l the whole number nearest to k_l u_ij - t_l. The candidate with the
// smallest cost wins; the first one found on a tie. The cost is
// sum W y^2 * sum W k^2 - (sum W k y)^2, the spread times sum W k^2 squared,
// so that no candidate divides.
struct ThreeFrequencySweep {
    const int* ratios;
    const double* inverseRatios;
};

// The wrap counts just after point j of frequency i.
inline void wrapsAtPoint(const ThreeFrequencySweep& sweep, const double* turns, int i, int j,
                         int* wraps) {
    const int* k = sweep.ratios;
    const int start = turns[i] >= 0.5 ? -1 : 0;
    const double point = (turns[i] + start + 0.5 + j) * sweep.inverseRatios[i];
    for (int l = 0; l < 3; ++l) {
        const double nearest = std::floor(k[l] * point - turns[l] + 0.5);
        wraps[l] = wholeOrZero(nearest);
    }
    wraps[i] = start + j + 1;
}

inline void wrapsOfThree(const ThreeFrequencySweep& sweep, const double* turns,
                         const double* weights, int* wraps) {
    const int* k = sweep.ratios;
    int start[3];
    double y0[3];
    for (int i = 0; i < 3; ++i) {
        start[i] = turns[i] >= 0.5 ? -1 : 0;
        y0[i] = turns[i] + start[i];
    }
    const double sumKK =
        (weights[0] * k[0]) * k[0] + (weights[1] * k[1]) * k[1] + (weights[2] * k[2]) * k[2];
    double best = std::numeric_limits<double>::infinity();
    int bestFrequency = 0, bestPoint = 0;
    double costs[kMaxFrequencyRatio];
    for (int i = 0; i < 3; ++i) {
        const int l1 = i == 0 ? 1 : 0;
        const int l2 = i == 2 ? 1 : 2;
        for (int j = 0; j < k[i]; ++j) {
            const double point = (y0[i] + 0.5 + j) * sweep.inverseRatios[i];
            const double yi = y0[i] + (j + 1);
            const double y1 = turns[l1] + std::floor(k[l1] * point - turns[l1] + 0.5);
            const double y2 = turns[l2] + std::floor(k[l2] * point - turns[l2] + 0.5);
            const double sumYY =
                weights[i] * (yi * yi) + weights[l1] * (y1 * y1) + weights[l2] * (y2 * y2);
            const double sumKY =
                (weights[i] * k[i]) * yi + (weights[l1] * k[l1]) * y1 + (weights[l2] * k[l2]) * y2;
            costs[j] = sumYY * sumKK - sumKY * sumKY;
        }
        for (int j = 0; j < k[i]; ++j) {
            if (costs[j] < best) {
                best = costs[j];
                bestFrequency = i;
                bestPoint = j;
            }
        }
    }
    wrapsAtPoint(sweep, turns, bestFrequency, bestPoint, wraps);
}

constexpr int kPointsPerFrequency = static_cast<int>(kMaxFrequencyRatio);

// wrapsOfThree for `count` pixels at once: every candidate's score is
// computed for all of them by the same operations in the same order, and
// each keeps the first lowest, as the sweep of one pixel does. best[q] is
// the winning frequency times kPointsPerFrequency plus its point.
template <std::size_t kBlock>
inline void sweepTogether(const ThreeFrequencySweep& sweep, std::size_t count,
                          const double (&turns)[3][kBlock], const double (&weights)[3][kBlock],
                          int* best) {
    const int* k = sweep.ratios;
    alignas(64) double y0[3][kBlock], sumKK[kBlock], lowest[kBlock];
    for (std::size_t q = 0; q < count; ++q) {
        for (int i = 0; i < 3; ++i) {
            const int start = turns[i][q] >= 0.5 ? -1 : 0;
            y0[i][q] = turns[i][q] + start;
        }
        sumKK[q] = (weights[0][q] * k[0]) * k[0] + (weights[1][q] * k[1]) * k[1] +
                   (weights[2][q] * k[2]) * k[2];
        lowest[q] = std::numeric_limits<double>::infinity();
        best[q] = 0;
    }
    for (int i = 0; i < 3; ++i) {
        const int l1 = i == 0 ? 1 : 0;
        const int l2 = i == 2 ? 1 : 2;
        const double inverse = sweep.inverseRatios[i];
        for (int j = 0; j < k[i]; ++j) {
            const int candidate = i * kPointsPerFrequency + j;
            for (std::size_t q = 0; q < count; ++q) {
                const double point = (y0[i][q] + 0.5 + j) * inverse;
                const double yi = y0[i][q] + (j + 1);
                const double y1 = turns[l1][q] + std::floor(k[l1] * point - turns[l1][q] + 0.5);
                const double y2 = turns[l2][q] + std::floor(k[l2] * point - turns[l2][q] + 0.5);
                const double sumYY = weights[i][q] * (yi * yi) + weights[l1][q] * (y1 * y1) +
                                     weights[l2][q] * (y2 * y2);
                const double sumKY = (weights[i][q] * k[i]) * yi + (weights[l1][q] * k[l1]) * y1 +
                                     (weights[l2][q] * k[l2]) * y2;
                const double cost = sumYY * sumKK[q] - sumKY * sumKY;
                const bool lower = cost < lowest[q];
                lowest[q] = lower ? cost : lowest[q];
                best[q] = lower ? candidate : best[q];
            }
        }
    }
}

// Three frequencies without the sweep, for most pixels. By Lagrange's
// identity the sweep's cost of wrap counts m is
//     Q(y) = sum over pairs a < b of W_a W_b (y_a k_b - y_b k_a)^2,  y = t + m,
// a squared seminorm that vanishes along k; so a class m (wrap counts up to
// a whole number of k) that costs c leaves every other class at least
// (lambda - sqrt c)^2, lambda^2 the cost of the shortest nonzero wrap
// difference, which is at least the smallest weight product times the
// shortest |v x k|^2 over whole v not along k (fixed per triple). One pair of
// frequencies proposes the class as two frequencies do; where its cost
// leaves a gap to that bound wider than the rounding of the sweep's scores,
// the sweep would choose it. The sweep's one candidate of that class is
// then found directly, and its wrap counts are the sweep's answer, bit for
// bit. Anything else (a narrow gap, a zero or NaN weight, a candidate too
// near another point for its roundings to be sure) runs the sweep.
struct ThreeFrequencyShortcut {
    const int* ratios;
    const double* inverseRatios;
    int a, b;  // the pair that proposes: ratios k_a / g and k_b / g coprime
    int g;     // their common divisor: the pair knows u modulo 1 / g
    int reducedA, reducedB;
    double multiplier;     // c with c k_b / g = -1 modulo k_a / g
    double shortestCross;  // min |v x k|^2 over whole v not along k
};

// A depth that rounds up to R is the same point as 0.
inline float depthValue(double u, double range, double depthScale, double scaledRange) {
    const double turnsInRange = u - std::floor(u);
    const float depth = static_cast<float>((range * turnsInRange) * depthScale);
    return static_cast<double>(depth) >= scaledRange ? 0.0f : depth;
}

TANDREL_WIDER_VECTORS
void unwrapTwo(const TwoFrequencyTable& table, const Unwrapper::Maps& maps, std::size_t count,
               double range, double depthScale, float* depth, float* residual) {
    const int ratios[2] = {table.k0, table.k1};
    const double scaledRange = range * depthScale;
    for (std::size_t p = 0; p < count; ++p) {
        const double turns[2] = {turnsOf(maps.phase[0][p]), turnsOf(maps.phase[1][p])};
        const float amplitudes[2] = {maps.amplitude[0][p], maps.amplitude[1][p]};
        double weights[2];
        weightsOf<2>(amplitudes, weights);
        int wraps[2];
        wrapsOfTwo(table, turns, wraps);
        const Fused fused = fuse<2>(turns, ratios, wraps, weights);
        depth[p] = depthValue(fused.unwrappedTurns, range, depthScale, scaledRange);
        residual[p] = static_cast<float>((range * fused.spread) * depthScale);
    }
}

// The sweep's one candidate of the proposed class, for a block of pixels.
// With y = t + m for the proposal, frequency i keeps m_i while u is in
// [s_i, e_i) = [(y_i - 1/2) / k_i, (y_i + 1/2) / k_i); the class holds
// while u is in [s, e) = [max s_i, min e_i) (plus whole numbers, which add
// k to m), and no point of any frequency lies inside. So among the sweep's
// points in [0, 1) only s - floor(s) starts a stretch of the class: the point
// of the frequency I with the largest s_i, after which the counts are
// m - floor(s) k. The sweep computes that point and the counts nearest it in
// its own order of roundings; clear margins (no other s_i near s_I, the
// stretch not almost empty, the point not near 0 or 1) make its roundings
// land on the same whole numbers. Where a margin is narrow, or a value is not
// a number, the pixel goes to the sweep.
struct ClassCandidate {
    double wraps[3];
    bool clear;  // the margins hold
};

inline ClassCandidate candidateOfClass(const ThreeFrequencyShortcut& cut, const double* turns,
                                       const double* proposed) {
    // Far above the roundings of the points (a few 2^-53 of k + 1 turns)
    // and far below any stretch the sweep can tell apart from its neighbours.
    constexpr double kMargin = 1e-9;
    const double y0 = turns[0] + proposed[0];
    const double y1 = turns[1] + proposed[1];
    const double y2 = turns[2] + proposed[2];
    const double i0 = cut.inverseRatios[0], i1 = cut.inverseRatios[1], i2 = cut.inverseRatios[2];
    const double s0 = (y0 - 0.5) * i0, s1 = (y1 - 0.5) * i1, s2 = (y2 - 0.5) * i2;
    const double e0 = (y0 + 0.5) * i0, e1 = (y1 + 0.5) * i1, e2 = (y2 + 0.5) * i2;
    const double low01 = s0 < s1 ? s0 : s1;
    const double high01 = s0 < s1 ? s1 : s0;
    const double top = high01 < s2 ? s2 : high01;
    const double middle = high01 < s2 ? high01 : (low01 < s2 ? s2 : low01);
    const double end = std::min(std::min(e0, e1), e2);
    const double shift = std::floor(top);
    const double start = top - shift;
    ClassCandidate candidate;
    candidate.clear = (top - middle >= kMargin) & (end - top >= kMargin) & (start >= kMargin) &
                      (start <= 1.0 - kMargin);
    for (int l = 0; l < 3; ++l) candidate.wraps[l] = proposed[l] - shift * cut.ratios[l];
    return candidate;
}

// What the shortcut needs of the triple in every pixel's loop, as doubles
// held once per band rather than read and converted per pixel.
struct ShortcutConstants {
    double k[3];
    double kPlusHalfSquared[3];  // (k_i + 3/2)^2, in the rounding bound
    double shortestCross;
    double range, depthScale, scaledRange;
};

// The fusion of the wrap counts of the class's candidate (whole numbers
// held as doubles add to the turns exactly as ints do), and the gap: clears
// `decided` where it is too narrow; those pixels are fused again after the
// sweep.
//
// The gap, with room for the rounding of every score the sweep computes:
// each is within rho = 1e-13 sum W (k + 3/2)^2 * sum W k^2 of its exact
// value (|y_i| <= k_i + 3/2, a few roundings of 2^-53 each). The class's
// own score c is taken from the fusion, sum W (y - k u)^2 * sum W k^2, also
// within rho of its exact value: u is the exact minimiser but for a few
// roundings, a change d of u moves the sum by sum W k^2 d^2 only, and each
// difference y - k u (at most 3.5 (k + 3/2)) carries some 8 (k + 3/2) 2^-53.
// Every other class scores at least (lambda - sqrt c)^2, more than c + 2 rho
// whenever lambda^2 > 4 (c + 2 rho): no root; with the rounding of c itself,
// lambda^2 > 4 (c + 3 rho) of the computed c.
[[gnu::always_inline]] inline void finishPixel(const ShortcutConstants& c, const double* pixelTurns,
                                               const double* pixelWeights, const double* wraps,
                                               std::int64_t& decided, double& unwrappedTurns,
                                               double& spread) {
    const Fused fused = fuse<3>(pixelTurns, c.k, wraps, pixelWeights);
    unwrappedTurns = fused.unwrappedTurns;
    spread = fused.spread;
    const double w0 = pixelWeights[0], w1 = pixelWeights[1], w2 = pixelWeights[2];
    const double smallestProduct = std::min(std::min(w0 * w1, w0 * w2), w1 * w2);
    const double sumKK = (w0 * c.k[0]) * c.k[0] + (w1 * c.k[1]) * c.k[1] + (w2 * c.k[2]) * c.k[2];
    const double sumYY =
        w0 * c.kPlusHalfSquared[0] + w1 * c.kPlusHalfSquared[1] + w2 * c.kPlusHalfSquared[2];
    const double rounding = 1e-13 * sumYY * sumKK;
    const double cost = fused.sumSquares * sumKK;
    const double lambdaSquared = (smallestProduct * c.shortestCross) * (1.0 - 1e-12);
    const bool wide = lambdaSquared > 4.0 * ((cost + 3.0 * rounding) * (1.0 + 1e-12));
    decided = wide ? decided : 0;
}

// The cost of wrap counts m by Lagrange's identity, to compare classes.
[[gnu::always_inline]] inline double classCost(const ShortcutConstants& c, const double* pixelTurns,
                                               const double* pixelWeights, const double* m) {
    double y[3];
    for (int l = 0; l < 3; ++l) y[l] = pixelTurns[l] + m[l];
    const double c01 = y[0] * c.k[1] - y[1] * c.k[0];
    const double c02 = y[0] * c.k[2] - y[2] * c.k[0];
    const double c12 = y[1] * c.k[2] - y[2] * c.k[1];
    return (pixelWeights[0] * pixelWeights[1]) * (c01 * c01) +
           (pixelWeights[0] * pixelWeights[2]) * (c02 * c02) +
           (pixelWeights[1] * pixelWeights[2]) * (c12 * c12);
}

// The shortcut over blocks of pixels, each step a loop over the block with
// selects rather than branches so that it vectorises, and short, so that the
// steps of one pixel, each waiting for the one before, overlap with other
// pixels': the proposal (where the proposing pair's divisor g is 1, as for
// most triples, the pair fixes u), the class's candidate, its fusion and the
// gap, the depth. The pixels it could not decide are swept 64 at a time.
// Returns how many pixels the sweep decided.
TANDREL_WIDER_VECTORS
std::size_t unwrapThree(const ThreeFrequencyShortcut& cut, const Unwrapper::Maps& maps,
                        std::size_t count, double range, double depthScale, float* depth,
                        float* residual) {
    constexpr std::size_t kBlock = 64;
    const int* k = cut.ratios;
    const ThreeFrequencySweep sweep{k, cut.inverseRatios};
    ShortcutConstants c{};
    for (int l = 0; l < 3; ++l) {
        c.k[l] = k[l];
        c.kPlusHalfSquared[l] = (k[l] + 1.5) * (k[l] + 1.5);
    }
    c.shortestCross = cut.shortestCross;
    c.range = range;
    c.depthScale = depthScale;
    c.scaledRange = range * depthScale;
    alignas(64) double turns[3][kBlock], weights[3][kBlock], proposed[3][kBlock];
    alignas(64) double reducedTurns[kBlock], bestCost[kBlock];
    alignas(64) std::int64_t decided[kBlock];
    alignas(64) double fusedTurns[kBlock], fusedSpread[kBlock];
    alignas(64) double sweepTurns[3][kBlock], sweepWeights[3][kBlock];
    alignas(64) int sweepBest[kBlock];
    std::size_t sweepPixel[kBlock];
    std::size_t swept = 0;
    const double reducedA = cut.reducedA, reducedB = cut.reducedB;
    // The proposal needs no exact quotient (the gap and the margins are
    // judged on the counts it proposes), so it multiplies.
    const double inverseReducedA = 1.0 / reducedA, inverseG = 1.0 / cut.g;
    const double multiplier = cut.multiplier;
    std::size_t pending = 0;
    // The sweep's choice for the gathered pixels, fused, replaces the
    // shortcut's.
    auto sweepPending = [&] {
        sweepTogether(sweep, pending, sweepTurns, sweepWeights, sweepBest);
        for (std::size_t q = 0; q < pending; ++q) {
            const double pixelTurns[3] = {sweepTurns[0][q], sweepTurns[1][q], sweepTurns[2][q]};
            const double pixelWeights[3] = {sweepWeights[0][q], sweepWeights[1][q],
                                            sweepWeights[2][q]};
            int sweptWraps[3];
            wrapsAtPoint(sweep, pixelTurns, sweepBest[q] / kPointsPerFrequency,
                         sweepBest[q] % kPointsPerFrequency, sweptWraps);
            const double pixelWraps[3] = {double(sweptWraps[0]), double(sweptWraps[1]),
                                          double(sweptWraps[2])};
            const Fused fused = fuse<3>(pixelTurns, k, pixelWraps, pixelWeights);
            const std::size_t p = sweepPixel[q];
            depth[p] = depthValue(fused.unwrappedTurns, range, depthScale, c.scaledRange);
            residual[p] = static_cast<float>((range * fused.spread) * depthScale);
        }
        swept += pending;
        pending = 0;
    };
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t n = std::min(kBlock, count - start);
        const float* phase0 = maps.phase[0] + start;
        const float* phase1 = maps.phase[1] + start;
        const float* phase2 = maps.phase[2] + start;
        const float* amplitude0 = maps.amplitude[0] + start;
        const float* amplitude1 = maps.amplitude[1] + start;
        const float* amplitude2 = maps.amplitude[2] + start;
        for (std::size_t p = 0; p < n; ++p) {
            turns[0][p] = turnsOf(phase0[p]);
            turns[1][p] = turnsOf(phase1[p]);
            turns[2][p] = turnsOf(phase2[p]);
            const double w0 = static_cast<double>(amplitude0[p]) * amplitude0[p];
            const double w1 = static_cast<double>(amplitude1[p]) * amplitude1[p];
            const double w2 = static_cast<double>(amplitude2[p]) * amplitude2[p];
            // As weightsOf: every amplitude 0 counts the phases equally.
            const bool allZero = (w0 == 0.0) & (w1 == 0.0) & (w2 == 0.0);
            weights[0][p] = allZero ? 1.0 : w0;
            weights[1][p] = allZero ? 1.0 : w1;
            weights[2][p] = allZero ? 1.0 : w2;
        }
        // The pair's proposal, in turns of its own reduced range: its
        // rounded disagreement, then its first wrap count. (x + 1/2) / (k_a
        // / g) is at least 1 / (2 k_a) from a whole number, so its floor is
        // x's quotient despite the rounding.
        const double* turnsA = turns[cut.a];
        const double* turnsB = turns[cut.b];
        float* blockDepth = depth + start;
        float* blockResidual = residual + start;
        auto pairTurns = [&](std::size_t p, std::int64_t& inside) {
            const double disagreement = reducedB * turnsA[p] - reducedA * turnsB[p];
            const bool inRange = (disagreement >= -reducedA) & (disagreement <= reducedB);
            inside = inRange ? 1 : 0;
            const double rounded = std::floor((inRange ? disagreement : 0.0) + 0.5);
            const double product = rounded * multiplier;
            const double firstWrap =
                product - reducedA * std::floor((product + 0.5) * inverseReducedA);
            return (turnsA[p] + firstWrap) * inverseReducedA;
        };
        if (cut.g == 1) {
            // One class per proposal.
            for (std::size_t p = 0; p < n; ++p) {
                const double u = pairTurns(p, decided[p]);
                for (int l = 0; l < 3; ++l) {
                    proposed[l][p] = std::floor(c.k[l] * u - turns[l][p] + 0.5);
                }
            }
        } else {
            for (std::size_t p = 0; p < n; ++p) {
                reducedTurns[p] = pairTurns(p, decided[p]);
                bestCost[p] = std::numeric_limits<double>::infinity();
                for (int l = 0; l < 3; ++l) proposed[l][p] = 0.0;
            }
            // The third frequency picks among the g classes the pair leaves.
            for (int r = 0; r < cut.g; ++r) {
                for (std::size_t p = 0; p < n; ++p) {
                    const double u = (reducedTurns[p] + r) * inverseG;
                    const double pixelTurns[3] = {turns[0][p], turns[1][p], turns[2][p]};
                    const double pixelWeights[3] = {weights[0][p], weights[1][p], weights[2][p]};
                    double m[3];
                    for (int l = 0; l < 3; ++l) m[l] = std::floor(c.k[l] * u - pixelTurns[l] + 0.5);
                    const double cost = classCost(c, pixelTurns, pixelWeights, m);
                    const bool lower = cost < bestCost[p];
                    bestCost[p] = lower ? cost : bestCost[p];
                    for (int l = 0; l < 3; ++l) proposed[l][p] = lower ? m[l] : proposed[l][p];
                }
            }
            // A pixel whose every cost is NaN keeps no class: the sweep's.
            for (std::size_t p = 0; p < n; ++p) {
                decided[p] = bestCost[p] < std::numeric_limits<double>::infinity() ? decided[p] : 0;
            }
        }
        // The class's candidate, then its fusion and the gap: each a loop
        // of its own, so that the steps of one pixel, which depend on each
        // other, overlap with those of the next pixels.
        for (std::size_t p = 0; p < n; ++p) {
            const double pixelTurns[3] = {turns[0][p], turns[1][p], turns[2][p]};
            const double pixelProposed[3] = {proposed[0][p], proposed[1][p], proposed[2][p]};
            const ClassCandidate candidate = candidateOfClass(cut, pixelTurns, pixelProposed);
            for (int l = 0; l < 3; ++l) proposed[l][p] = candidate.wraps[l];
            decided[p] = candidate.clear ? decided[p] : 0;
        }
        for (std::size_t p = 0; p < n; ++p) {
            const double pixelTurns[3] = {turns[0][p], turns[1][p], turns[2][p]};
            const double pixelWeights[3] = {weights[0][p], weights[1][p], weights[2][p]};
            const double pixelWraps[3] = {proposed[0][p], proposed[1][p], proposed[2][p]};
            finishPixel(c, pixelTurns, pixelWeights, pixelWraps, decided[p], fusedTurns[p],
                        fusedSpread[p]);
        }
        for (std::size_t p = 0; p < n; ++p) {
            blockDepth[p] = depthValue(fusedTurns[p], range, depthScale, c.scaledRange);
            blockResidual[p] = static_cast<float>((range * fusedSpread[p]) * depthScale);
        }
        // The pixels the shortcut could not decide are gathered, from one
        // block after another, and swept 64 at a time, so that each
        // candidate's score is a loop over many pixels. Most blocks have
        // none, found by one sum.
        std::int64_t decidedCount = 0;
        for (std::size_t p = 0; p < n; ++p) decidedCount += decided[p];
        if (decidedCount == static_cast<std::int64_t>(n)) continue;
        for (std::size_t p = 0; p < n; ++p) {
            if (decided[p] != 0) continue;
            for (int l = 0; l < 3; ++l) {
                sweepTurns[l][pending] = turns[l][p];
                sweepWeights[l][pending] = weights[l][p];
            }
            sweepPixel[pending++] = start + p;
            if (pending == kBlock) sweepPending();
        }
    }
    sweepPending();
    return swept;
}

}  // namespace

FrequencyCheck checkFrequencies(std::span<const float> frequencies) {
    std::vector<std::uint64_t> hertz;
    for (const float frequency : frequencies) {
        // Above 2^64 no float is a frequency anyone modulates at; it would
        // not fit the whole-hertz arithmetic either.
        if (!(frequency > 0.0f) || !(frequency < 0x1p64f) || std::floor(frequency) != frequency) {
            FrequencyCheck check;
            check.problem = "frequency " + std::to_string(static_cast<double>(frequency)) +
                            " Hz is not a whole number of hertz above 0";
            return check;
        }
        hertz.push_back(static_cast<std::uint64_t>(frequency));
    }
    return checkFrequencies(std::span<const std::uint64_t>(hertz));
}

FrequencyCheck checkFrequencies(std::span<const std::uint64_t> hertz) {
    FrequencyCheck check;
    if (hertz.size() < kMinFrequencies || hertz.size() > kMaxFrequencies) {
        check.problem = "unwrapping needs 2 or 3 frequencies, got " + std::to_string(hertz.size());
        return check;
    }
    FrequencySet& set = check.set;
    for (const std::uint64_t frequency : hertz) {
        if (frequency == 0) {
            check.problem = "frequency 0 Hz is not a whole number of hertz above 0";
            return check;
        }
        set.hertz.push_back(frequency);
    }
    for (std::size_t i = 0; i < set.hertz.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (set.hertz[i] == set.hertz[j]) {
                check.problem = "frequency " + hertzText(set.hertz[i]) +
                                " is given twice (ratio 1:1); a repeated frequency adds no range";
                return check;
            }
        }
    }
    set.commonHertz = 0;
    for (const std::uint64_t hertz : set.hertz) set.commonHertz = std::gcd(set.commonHertz, hertz);
    bool tooLarge = false;
    for (const std::uint64_t hertz : set.hertz) {
        const std::uint64_t ratio = hertz / set.commonHertz;
        tooLarge = tooLarge || ratio > kMaxFrequencyRatio;
        set.ratios.push_back(static_cast<int>(std::min<std::uint64_t>(ratio, INT32_MAX)));
    }
    if (tooLarge) {
        check.problem = "the frequencies have the ratio " + ratioText(set.ratios) +
                        " over their common divisor " + hertzText(set.commonHertz) +
                        "; each may be at most " + std::to_string(kMaxFrequencyRatio) +
                        " times the common divisor";
        return check;
    }
    set.range = (kSpeedOfLight / static_cast<double>(set.commonHertz)) * 0.5;
    long widest = 1;
    for (std::size_t i = 0; i < set.ratios.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            widest = std::max<long>(widest, std::lcm<long>(set.ratios[i], set.ratios[j]));
        }
    }
    set.margin = set.range / static_cast<double>(widest);
    return check;
}

Unwrapper::Unwrapper(const FrequencySet& set) : count_(set.ratios.size()), range_(set.range) {
    for (std::size_t i = 0; i < count_; ++i) {
        ratios_[i] = set.ratios[i];
        inverseRatios_[i] = 1.0 / set.ratios[i];
    }
    if (count_ == 2) {
        // e = k_0 m_1 - k_1 m_0 over e in [-k_0, k_1], the range of the
        // disagreement k_1 t_0 - k_0 t_1 for turns in [0, 1].
        const int k0 = ratios_[0];
        const int k1 = ratios_[1];
        for (int e = -k0; e <= k1; ++e) {
            for (int m0 = 0; m0 < k0; ++m0) {
                if ((e + k1 * m0) % k0 == 0) {
                    firstWraps_.push_back(m0);
                    secondWraps_.push_back((e + k1 * m0) / k0);
                    break;
                }
            }
        }
    }
    if (count_ == 3) prepareShortcut();
}

void Unwrapper::prepareShortcut() {
    const int* k = ratios_.data();
    // The pair with the smallest common divisor proposes: the fewest
    // classes left for the third frequency to tell apart.
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    int bestPair = 0;
    for (int p = 1; p < 3; ++p) {
        if (std::gcd(k[pairs[p][0]], k[pairs[p][1]]) <
            std::gcd(k[pairs[bestPair][0]], k[pairs[bestPair][1]])) {
            bestPair = p;
        }
    }
    pairA_ = pairs[bestPair][0];
    pairB_ = pairs[bestPair][1];
    pairGcd_ = std::gcd(k[pairA_], k[pairB_]);
    const int reducedA = k[pairA_] / pairGcd_;
    const int reducedB = k[pairB_] / pairGcd_;
    // The pair's first wrap count m_a in [0, k_a / g) for a rounded
    // disagreement e is the one with e + (k_b / g) m_a a multiple of k_a / g:
    // e c modulo k_a / g, with c the inverse of -k_b / g. The products are
    // whole numbers below 2^21, exact in double.
    for (int c = 0; c < reducedA; ++c) {
        if ((c * reducedB + 1) % reducedA == 0) {
            pairMultiplier_ = c;
            break;
        }
    }
    // The shortest |v x k|^2 over whole v not along k. v and v + k have the
    // same cross product, so v_0 in [0, k_0) covers every class; (1, 1, 1)
    // bounds it, and so how far v_1 and v_2 may stray from v_0 k / k_0.
    auto crossSquared = [k](long v0, long v1, long v2) {
        const long c01 = v0 * k[1] - v1 * k[0];
        const long c02 = v0 * k[2] - v2 * k[0];
        const long c12 = v1 * k[2] - v2 * k[1];
        return c01 * c01 + c02 * c02 + c12 * c12;
    };
    long shortest = crossSquared(1, 1, 1);
    if (shortest == 0) shortest = crossSquared(1, 0, 0);
    const long reach = long(std::ceil(std::sqrt(double(shortest)))) + 1;
    for (long v0 = 0; v0 < k[0]; ++v0) {
        const long lowest1 = (v0 * k[1] - reach) / k[0] - 1,
                   highest1 = (v0 * k[1] + reach) / k[0] + 1;
        const long lowest2 = (v0 * k[2] - reach) / k[0] - 1,
                   highest2 = (v0 * k[2] + reach) / k[0] + 1;
        for (long v1 = lowest1; v1 <= highest1; ++v1) {
            for (long v2 = lowest2; v2 <= highest2; ++v2) {
                const long cross = crossSquared(v0, v1, v2);
                if (cross != 0) shortest = std::min(shortest, cross);
            }
        }
    }
    shortestCross_ = double(shortest);
}

Unwrapper::Pixel Unwrapper::unwrapPixel(const float* phases, const float* amplitudes) const {
    double turns[kMaxFrequencies] = {};
    double weights[kMaxFrequencies] = {};
    int wraps[kMaxFrequencies] = {};
    for (std::size_t i = 0; i < count_; ++i) turns[i] = turnsOf(phases[i]);
    Fused fused{};
    if (count_ == 2) {
        weightsOf<2>(amplitudes, weights);
        wrapsOfTwo({firstWraps_.data(), secondWraps_.data(), ratios_[0], ratios_[1]}, turns, wraps);
        fused = fuse<2>(turns, ratios_.data(), wraps, weights);
    } else {
        weightsOf<3>(amplitudes, weights);
        wrapsOfThree({ratios_.data(), inverseRatios_.data()}, turns, weights, wraps);
        fused = fuse<3>(turns, ratios_.data(), wraps, weights);
    }
    Pixel pixel{};
    pixel.depth = depthValue(fused.unwrappedTurns, range_, 1.0, range_);
    pixel.residual = range_ * fused.spread;
    const double whole = std::floor(fused.unwrappedTurns);
    const int shift = wholeOrZero(whole);
    for (std::size_t i = 0; i < count_; ++i) {
        pixel.wrapCounts[i] = wraps[i] - shift * ratios_[i];
    }
    return pixel;
}

std::size_t Unwrapper::unwrap(const Maps& maps, std::size_t count, double depthScale, float* depth,
                              float* residual) const {
    // Each pixel is unwrapped alone: bands on several threads give the same
    // bits as one pass.
    std::atomic<std::size_t> swept{0};
    forEachBand(count, 64, [&](std::size_t begin, std::size_t end) {
        Maps band;
        for (std::size_t i = 0; i < count_; ++i) {
            band.phase[i] = maps.phase[i] + begin;
            band.amplitude[i] = maps.amplitude[i] + begin;
        }
        if (count_ == 2) {
            unwrapTwo({firstWraps_.data(), secondWraps_.data(), ratios_[0], ratios_[1]}, band,
                      end - begin, range_, depthScale, depth + begin, residual + begin);
        } else {
            const ThreeFrequencyShortcut cut{ratios_.data(),
                                             inverseRatios_.data(),
                                             pairA_,
                                             pairB_,
                                             pairGcd_,
                                             ratios_[pairA_] / pairGcd_,
                                             ratios_[pairB_] / pairGcd_,
                                             pairMultiplier_,
                                             shortestCross_};
            swept += unwrapThree(cut, band, end - begin, range_, depthScale, depth + begin,
                                 residual + begin);
        }
    });
    return swept.load();
}

void meanOfMaps(std::span<const float* const> maps, std::size_t count, float* mean) {
    const double divisor = static_cast<double>(maps.size());
    for (std::size_t p = 0; p < count; ++p) {
        double sum = 0.0;
        for (const float* map : maps) sum += static_cast<double>(map[p]);
        mean[p] = static_cast<float>(sum / divisor);
    }
}

}  // namespace tandrel
