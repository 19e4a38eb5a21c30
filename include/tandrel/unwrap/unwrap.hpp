// Depth beyond one wrap: the phases of one scene at two or three modulation
// frequencies, unwrapped per pixel into one depth in [0, R), R = c / (2 f0),
// f0 the greatest common divisor of the frequencies.
//
// Pure functions on arrays; no files, no printing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tandrel {

inline constexpr std::size_t kMinFrequencies = 2;
inline constexpr std::size_t kMaxFrequencies = 3;
// The largest ratio f_i / f0 accepted: the three-frequency search visits
// k_1 + k_2 + k_3 candidates per pixel, and the two-frequency table holds
// k_1 + k_2 + 1 entries.
inline constexpr std::uint64_t kMaxFrequencyRatio = 64;

// A set of frequencies that can be unwrapped together.
struct FrequencySet {
    std::vector<std::uint64_t> hertz;  // as given, in order
    std::uint64_t commonHertz = 0;     // f0, their greatest common divisor
    std::vector<int> ratios;           // k_i = f_i / f0
    double range = 0;                  // R = c / (2 f0), metres
    // The smallest distance, in metres, by which a wrong choice of wrap
    // counts moves two frequencies' distances apart: R / lcm(k_i, k_j),
    // smallest over the pairs.
    double margin = 0;
    // The default largest residual: margin / 8, the residual of two equally
    // weighted distances that disagree by a quarter of the margin (half way
    // to the disagreement at which the wrong wrap wins).
    double defaultMaxResidual() const { return margin / 8.0; }
};

struct FrequencyCheck {
    FrequencySet set;
    std::string problem;  // empty when the set can be unwrapped
};

// Checks 2 or 3 frequencies (hertz, as 32-bit floats): whole hertz, no two
// equal, every ratio to their common divisor at most kMaxFrequencyRatio.
FrequencyCheck checkFrequencies(std::span<const float> frequencies);
// The same for frequencies already read as whole hertz, never rounded.
FrequencyCheck checkFrequencies(std::span<const std::uint64_t> hertz);

// What the per-pixel unwrapping needs of a frequency set, prepared once.
class Unwrapper {
  public:
    explicit Unwrapper(const FrequencySet& set);

    std::size_t count() const { return count_; }
    double range() const { return range_; }

    struct Pixel {
        double depth;     // [0, R), metres, before the rounding to float
        double residual;  // metres
        std::array<int, kMaxFrequencies> wrapCounts;  // n_i, 0 <= n_i < k_i
    };
    // phases[i] and amplitudes[i]: the float maps of frequency i at one pixel.
    Pixel unwrapPixel(const float* phases, const float* amplitudes) const;

    struct Maps {
        std::array<const float*, kMaxFrequencies> phase{};
        std::array<const float*, kMaxFrequencies> amplitude{};
    };
    // `count` pixels; depth and residual times depthScale (1000 for
    // millimetres) before their one rounding to float. Depth lies in
    // [0, R * depthScale). Returns how many pixels of three frequencies
    // needed the full sweep over every candidate (0 for two frequencies);
    // the others took a shortcut that makes the sweep's choice, bit for bit.
    std::size_t unwrap(const Maps& maps, std::size_t count, double depthScale, float* depth,
                       float* residual) const;

  private:
    std::size_t count_;
    std::array<int, kMaxFrequencies> ratios_{};
    std::array<double, kMaxFrequencies> inverseRatios_{};
    double range_;
    // Two frequencies: for each rounded disagreement e + k_0, the wrap counts.
    std::vector<int> firstWraps_, secondWraps_;
    // Three frequencies: the pair that proposes a choice, the multiplier
    // that gives its first wrap count from its rounded disagreement, and the
    // shortest cross product that bounds every other choice's score.
    void prepareShortcut();
    int pairA_ = 0, pairB_ = 1, pairGcd_ = 1;
    double pairMultiplier_ = 0;
    double shortestCross_ = 0;
};

// The mean of K float maps at each pixel: summed in double in order, divided
// by K in double, rounded to float once.
void meanOfMaps(std::span<const float* const> maps, std::size_t count, float* mean);

}  // namespace tandrel
