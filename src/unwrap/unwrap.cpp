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

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tandrel {

namespace {

constexpr double kSpeedOfLight = 300000000.0;  // m/s
constexpr double kTwoPi = 6.283185307179586;

std::string hertzText(std::uint64_t hertz) { return std::to_string(hertz) + " Hz"; }

std::string ratioText(const std::vector<int>& ratios) {
    std::string text;
    for (std::size_t i = 0; i < ratios.size(); ++i) {
        text += (i ? ":" : "") + std::to_string(ratios[i]);
    }
    return text;
}

// The phase delay in turns: the phase plus 2pi where negative, over 2pi.
inline double turnsOf(float phase) {
    const double turns = static_cast<double>(phase) / kTwoPi;
    return turns < 0.0 ? turns + 1.0 : turns;
}

// e = round(k_1 t_0 - k_0 t_1), then the table. A disagreement that is not a
// number (a NaN sample) takes entry e = 0; its depth stays NaN.
inline std::array<int, 2> wrapsOfTwo(const std::array<int, 2>* table, int k0, int k1,
                                     const double* turns) {
    const double disagreement =
        static_cast<double>(k1) * turns[0] - static_cast<double>(k0) * turns[1];
    const double inRange = disagreement >= -k0 && disagreement <= k1 ? disagreement : 0.0;
    const int e = static_cast<int>(std::floor(inRange + 0.5));
    return table[e + k0];
}

}  // namespace

FrequencyCheck checkFrequencies(std::span<const float> frequencies) {
    FrequencyCheck check;
    if (frequencies.size() < kMinFrequencies || frequencies.size() > kMaxFrequencies) {
        check.problem = "unwrapping needs 2 or 3 frequencies, got " +
                        std::to_string(frequencies.size());
        return check;
    }
    FrequencySet& set = check.set;
    for (const float frequency : frequencies) {
        // Above 2^64 no float is a frequency anyone modulates at; it would
        // not fit the whole-hertz arithmetic either.
        if (!(frequency > 0.0f) || !(frequency < 0x1p64f) ||
            std::floor(frequency) != frequency) {
            check.problem = "frequency " + std::to_string(static_cast<double>(frequency)) +
                            " Hz is not a whole number of hertz above 0";
            return check;
        }
        set.hertz.push_back(static_cast<std::uint64_t>(frequency));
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
                    table_.push_back({m0, (e + k1 * m0) / k0});
                    break;
                }
            }
        }
    }
}

Unwrapper::Wraps Unwrapper::chooseWraps(const double* turns, const double* weight) const {
    Wraps chosen{};
    if (count_ == 2) {
        const std::array<int, 2> wraps = wrapsOfTwo(table_.data(), ratios_[0], ratios_[1], turns);
        chosen[0] = wraps[0];
        chosen[1] = wraps[1];
        return chosen;
    }
    // Sweep u over [0, 1): start with each frequency's wrap count nearest to
    // u = 0, so t_i + m_i in [-1/2, 1/2); frequency i's choice moves on at
    // u = (t_i + m_i + 1/2) / k_i.
    Wraps wraps{};
    std::array<double, kMaxFrequencies> next{};
    double sumKK = 0.0, sumKY = 0.0, sumYY = 0.0;
    int steps = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        wraps[i] = turns[i] >= 0.5 ? -1 : 0;
        const double y = turns[i] + wraps[i];
        next[i] = (y + 0.5) * inverseRatios_[i];
        sumKK += (weight[i] * ratios_[i]) * ratios_[i];
        sumKY += (weight[i] * ratios_[i]) * y;
        sumYY += weight[i] * (y * y);
        steps += ratios_[i];
    }
    // The cost times sumKK, so that no step divides.
    double best = sumYY * sumKK - sumKY * sumKY;
    chosen = wraps;
    for (int step = 1; step < steps; ++step) {
        std::size_t j = next[1] < next[0] ? 1 : 0;
        j = next[2] < next[j] ? 2 : j;
        const double y = turns[j] + wraps[j];
        sumYY += weight[j] * (2.0 * y + 1.0);
        sumKY += weight[j] * ratios_[j];
        wraps[j] += 1;
        next[j] += inverseRatios_[j];
        const double cost = sumYY * sumKK - sumKY * sumKY;
        if (cost < best) {
            best = cost;
            chosen = wraps;
        }
    }
    return chosen;
}

namespace {

struct Fused {
    double unwrappedTurns;  // u before the reduction into [0, 1)
    double spread;          // residual / R
};

// u = sum W k y / sum W k^2; spread^2 = sum W (y - k u)^2 / sum W k^2.
inline Fused fuse(std::size_t count, const double* turns, const int* ratios, const int* wraps,
                  const double* weights) {
    double sumKK = 0.0, sumKY = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double weightedRatio = weights[i] * ratios[i];
        sumKK += weightedRatio * ratios[i];
        sumKY += weightedRatio * (turns[i] + wraps[i]);
    }
    const double inverse = 1.0 / sumKK;
    const double u = sumKY * inverse;
    double sumSquares = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double difference = (turns[i] + wraps[i]) - ratios[i] * u;
        sumSquares += weights[i] * (difference * difference);
    }
    return {u, std::sqrt(sumSquares * inverse)};
}

// W_i = a_i^2; with every amplitude 0 the phases still say something, so
// they count equally.
inline void weightsOf(std::size_t count, const float* amplitudes, double* weights) {
    bool allZero = true;
    for (std::size_t i = 0; i < count; ++i) {
        weights[i] = static_cast<double>(amplitudes[i]) * static_cast<double>(amplitudes[i]);
        allZero = allZero && weights[i] == 0.0;
    }
    if (allZero) {
        for (std::size_t i = 0; i < count; ++i) weights[i] = 1.0;
    }
}

// A depth that rounds up to R is the same point as 0.
inline double depthInRange(double depth, double range) { return depth >= range ? 0.0 : depth; }

}  // namespace

Unwrapper::Pixel Unwrapper::unwrapPixel(const float* phases, const float* amplitudes) const {
    double turns[kMaxFrequencies] = {};
    double weights[kMaxFrequencies] = {};
    for (std::size_t i = 0; i < count_; ++i) turns[i] = turnsOf(phases[i]);
    weightsOf(count_, amplitudes, weights);
    const Wraps wraps = chooseWraps(turns, weights);
    const Fused fused = fuse(count_, turns, ratios_.data(), wraps.data(), weights);
    Pixel pixel{};
    const double whole = std::floor(fused.unwrappedTurns);
    pixel.depth = depthInRange(range_ * (fused.unwrappedTurns - whole), range_);
    pixel.residual = range_ * fused.spread;
    const int shift = std::isfinite(whole) ? static_cast<int>(whole) : 0;
    for (std::size_t i = 0; i < count_; ++i) {
        pixel.wrapCounts[i] = wraps[i] - shift * ratios_[i];
    }
    return pixel;
}

// Two frequencies get their own loop: a fixed count lets the compiler unroll
// the sums, and the choice is a lookup, no call.
void Unwrapper::unwrap(const Maps& maps, std::size_t count, double depthScale, float* depth,
                       float* residual) const {
    const double scaledRange = range_ * depthScale;
    const std::size_t frequencies = count_;
    for (std::size_t p = 0; p < count; ++p) {
        double turns[kMaxFrequencies] = {};
        double weights[kMaxFrequencies] = {};
        float amplitudes[kMaxFrequencies] = {};
        Wraps wraps{};
        Fused fused{};
        if (frequencies == 2) {
            for (std::size_t i = 0; i < 2; ++i) {
                turns[i] = turnsOf(maps.phase[i][p]);
                amplitudes[i] = maps.amplitude[i][p];
            }
            weightsOf(2, amplitudes, weights);
            const std::array<int, 2> two = wrapsOfTwo(table_.data(), ratios_[0], ratios_[1], turns);
            wraps[0] = two[0];
            wraps[1] = two[1];
            fused = fuse(2, turns, ratios_.data(), wraps.data(), weights);
        } else {
            for (std::size_t i = 0; i < frequencies; ++i) {
                turns[i] = turnsOf(maps.phase[i][p]);
                amplitudes[i] = maps.amplitude[i][p];
            }
            weightsOf(frequencies, amplitudes, weights);
            wraps = chooseWraps(turns, weights);
            fused = fuse(frequencies, turns, ratios_.data(), wraps.data(), weights);
        }
        const double turnsInRange = fused.unwrappedTurns - std::floor(fused.unwrappedTurns);
        const float scaledDepth = static_cast<float>((range_ * turnsInRange) * depthScale);
        depth[p] = static_cast<double>(scaledDepth) >= scaledRange ? 0.0f : scaledDepth;
        residual[p] = static_cast<float>((range_ * fused.spread) * depthScale);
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
