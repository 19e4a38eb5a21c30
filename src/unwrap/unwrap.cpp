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
#include "tandrel/unwrap.hpp"
#include "tandrel/constants.hpp"

#include <algorithm>
#include <cmath>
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
};

// u = sum W k y / sum W k^2; spread^2 = sum W (y - k u)^2 / sum W k^2, the
// sums taken in frequency order.
template <std::size_t K>
inline Fused fuse(const double* turns, const int* ratios, const int* wraps,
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
    return {u, std::sqrt(sumSquares * inverse)};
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
    const double disagreement = static_cast<double>(table.k1) * turns[0] -
                                static_cast<double>(table.k0) * turns[1];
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
    const double sumKK = (weights[0] * k[0]) * k[0] + (weights[1] * k[1]) * k[1] +
                         (weights[2] * k[2]) * k[2];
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
            const double sumYY = weights[i] * (yi * yi) + weights[l1] * (y1 * y1) +
                                 weights[l2] * (y2 * y2);
            const double sumKY = (weights[i] * k[i]) * yi + (weights[l1] * k[l1]) * y1 +
                                 (weights[l2] * k[l2]) * y2;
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

// The same scoring as wrapsOfThree, the same operations in the same order,
// run over a block of pixels per candidate so that it vectorises across
// pixels; the choice is the same, the first lowest score.
TANDREL_WIDER_VECTORS
void unwrapThree(const ThreeFrequencySweep& sweep, const Unwrapper::Maps& maps,
                 std::size_t count, double range, double depthScale, float* depth,
                 float* residual) {
    constexpr std::size_t kBlock = 64;
    const int* k = sweep.ratios;
    const double scaledRange = range * depthScale;
    alignas(64) double turns[3][kBlock], weights[3][kBlock], y0[3][kBlock];
    alignas(64) double sumKK[kBlock], best[kBlock], bestFrequency[kBlock], bestPoint[kBlock];
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t n = std::min(kBlock, count - start);
        for (std::size_t p = 0; p < n; ++p) {
            float amplitudes[3];
            double pixelWeights[3];
            for (int i = 0; i < 3; ++i) {
                turns[i][p] = turnsOf(maps.phase[i][start + p]);
                amplitudes[i] = maps.amplitude[i][start + p];
            }
            weightsOf<3>(amplitudes, pixelWeights);
            for (int i = 0; i < 3; ++i) {
                weights[i][p] = pixelWeights[i];
                const double shifted = turns[i][p] - 1.0;
                y0[i][p] = turns[i][p] >= 0.5 ? shifted : turns[i][p] + 0.0;
            }
            sumKK[p] = (weights[0][p] * k[0]) * k[0] + (weights[1][p] * k[1]) * k[1] +
                       (weights[2][p] * k[2]) * k[2];
            best[p] = std::numeric_limits<double>::infinity();
            bestFrequency[p] = 0.0;
            bestPoint[p] = 0.0;
        }
        for (int i = 0; i < 3; ++i) {
            const int l1 = i == 0 ? 1 : 0;
            const int l2 = i == 2 ? 1 : 2;
            for (int j = 0; j < k[i]; ++j) {
                for (std::size_t p = 0; p < n; ++p) {
                    const double point = (y0[i][p] + 0.5 + j) * sweep.inverseRatios[i];
                    const double yi = y0[i][p] + (j + 1);
                    const double y1 =
                        turns[l1][p] + std::floor(k[l1] * point - turns[l1][p] + 0.5);
                    const double y2 =
                        turns[l2][p] + std::floor(k[l2] * point - turns[l2][p] + 0.5);
                    const double sumYY = weights[i][p] * (yi * yi) + weights[l1][p] * (y1 * y1) +
                                         weights[l2][p] * (y2 * y2);
                    const double sumKY = (weights[i][p] * k[i]) * yi +
                                         (weights[l1][p] * k[l1]) * y1 +
                                         (weights[l2][p] * k[l2]) * y2;
                    const double cost = sumYY * sumKK[p] - sumKY * sumKY;
                    const bool lower = cost < best[p];
                    best[p] = lower ? cost : best[p];
                    bestFrequency[p] = lower ? double(i) : bestFrequency[p];
                    bestPoint[p] = lower ? double(j) : bestPoint[p];
                }
            }
        }
        for (std::size_t p = 0; p < n; ++p) {
            const double pixelTurns[3] = {turns[0][p], turns[1][p], turns[2][p]};
            const double pixelWeights[3] = {weights[0][p], weights[1][p], weights[2][p]};
            int wraps[3];
            wrapsAtPoint(sweep, pixelTurns, int(bestFrequency[p]), int(bestPoint[p]), wraps);
            const Fused fused = fuse<3>(pixelTurns, k, wraps, pixelWeights);
            depth[start + p] = depthValue(fused.unwrappedTurns, range, depthScale, scaledRange);
            residual[start + p] = static_cast<float>((range * fused.spread) * depthScale);
        }
    }
}

}  // namespace

FrequencyCheck checkFrequencies(std::span<const float> frequencies) {
    std::vector<std::uint64_t> hertz;
    for (const float frequency : frequencies) {
        // Above 2^64 no float is a frequency anyone modulates at; it would
        // not fit the whole-hertz arithmetic either.
        if (!(frequency > 0.0f) || !(frequency < 0x1p64f) ||
            std::floor(frequency) != frequency) {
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

Unwrapper::Unwrapper(const FrequencySet& set)
    : count_(set.ratios.size()), range_(set.range) {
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
}

Unwrapper::Pixel Unwrapper::unwrapPixel(const float* phases, const float* amplitudes) const {
    double turns[kMaxFrequencies] = {};
    double weights[kMaxFrequencies] = {};
    int wraps[kMaxFrequencies] = {};
    for (std::size_t i = 0; i < count_; ++i) turns[i] = turnsOf(phases[i]);
    Fused fused{};
    if (count_ == 2) {
        weightsOf<2>(amplitudes, weights);
        wrapsOfTwo({firstWraps_.data(), secondWraps_.data(), ratios_[0], ratios_[1]}, turns,
                   wraps);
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

void Unwrapper::unwrap(const Maps& maps, std::size_t count, double depthScale, float* depth,
                       float* residual) const {
    if (count_ == 2) {
        unwrapTwo({firstWraps_.data(), secondWraps_.data(), ratios_[0], ratios_[1]}, maps, count,
                  range_, depthScale, depth, residual);
    } else {
        unwrapThree({ratios_.data(), inverseRatios_.data()}, maps, count, range_, depthScale,
                    depth, residual);
    }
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
