// Finding light over several paths: the per-pixel chi-square of one return
// and the count of exceeding pixels in each window.
//
// Steps and precisions of the statistic, per pixel, in double: u = depth /
// (R depthScale); per frequency t_i = phase_i / 2pi (plus 1 where negative,
// as the unwrapping), x_i = t_i - k_i u less the whole number nearest it,
// c_i = cos(2pi x_i) (the library's cosine, scalar: the same bits on every
// vector width), w_i = 1 / (a_i^2 (sigma_i^2 + f_i^2)), f_i = 2pi k_i 2^-23
// the float depth's rounding; the three sums
// A = sum w_i a_i^2, B = sum w_i a_i c_i, W = sum w_i in frequency order;
// X = A - (B * B) / W, rounded to float once. The window's count is a sum of
// whole numbers, exact in any order.
#include "tandrel/unwrap/multipath.hpp"

#include "tandrel/quality/quality.hpp"
#include "tandrel/family/threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tandrel {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kInverseTwoPi = 0.15915494309189535;

struct ModeWord {
    MultipathMode mode;
    std::string_view word;
};
constexpr ModeWord kModeWords[] = {{MultipathMode::Off, "off"},
                                   {MultipathMode::Flag, "flag"},
                                   {MultipathMode::Correct, "correct"}};

}  // namespace

std::optional<MultipathMode> multipathModeOf(std::string_view word) {
    for (const ModeWord& entry : kModeWords) {
        if (entry.word == word) return entry.mode;
    }
    return std::nullopt;
}

std::string_view multipathModeWord(MultipathMode mode) {
    for (const ModeWord& entry : kModeWords) {
        if (entry.mode == mode) return entry.word;
    }
    return "off";
}

MultipathMode defaultMultipathMode(std::size_t frequencyCount) {
    return frequencyCount >= 3 ? MultipathMode::Flag : MultipathMode::Flag;
}

double multipathThreshold(std::size_t frequencyCount) {
    // The 0.9 quantiles of the chi-square of 2 and 4 degrees of freedom:
    // -2 ln 0.1, and the root of e^{-x/2} (1 + x/2) = 0.1.
    return frequencyCount >= 3 ? 7.779440339734858 : 4.605170185988092;
}

void multipathStatistic(const FrequencySet& set, const MultipathInputs& inputs, float* statistic) {
    const std::size_t frequencyCount = set.ratios.size();
    const double inverseRange = 1.0 / (set.range * inputs.depthScale);
    // Noise-free frames still carry the float depth's rounding, up to
    // 2^-24 of R, k_i 2^-24 turns at frequency i: the variance never falls
    // below that of twice it.
    double roundingFloor[kMaxFrequencies] = {};
    for (std::size_t i = 0; i < frequencyCount; ++i) {
        const double floor = kTwoPi * set.ratios[i] * 0x1p-23;
        roundingFloor[i] = floor * floor;
    }
    forEachBand(inputs.count(), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            const double u = static_cast<double>(inputs.depth[p]) * inverseRange;
            double a = 0.0, b = 0.0, w = 0.0;
            for (std::size_t i = 0; i < frequencyCount; ++i) {
                const double turns = static_cast<double>(inputs.phase[i][p]) * kInverseTwoPi;
                const double t = turns < 0.0 ? turns + 1.0 : turns;
                double x = t - set.ratios[i] * u;
                x -= std::floor(x + 0.5);
                const double cosine = std::cos(kTwoPi * x);
                const double amplitude = inputs.amplitude[i][p];
                const double sigma = inputs.phaseSigma[i][p];
                const double weight =
                    1.0 / ((amplitude * amplitude) * (sigma * sigma + roundingFloor[i]));
                a += weight * (amplitude * amplitude);
                b += weight * (amplitude * cosine);
                w += weight;
            }
            const double chiSquare = a - (b * b) / w;
            // Zero or infinite noise leaves nothing to judge by.
            const bool judged = std::isfinite(chiSquare) && w > 0.0 && std::isfinite(w);
            statistic[p] =
                judged ? static_cast<float>(chiSquare) : std::numeric_limits<float>::quiet_NaN();
        }
    });
}

void markMultipath(const float* statistic, std::size_t frequencyCount, int width, int height,
                   FlagWord* flags) {
    const std::size_t count = std::size_t(width) * std::size_t(height);
    const float threshold = static_cast<float>(multipathThreshold(frequencyCount));
    // 1 where a judged pixel exceeds; the judged pixels, before any is marked.
    std::vector<std::uint8_t> exceeds(count), judged(count);
    for (std::size_t p = 0; p < count; ++p) {
        judged[p] = flags[p] == 0 && !std::isnan(statistic[p]);
        exceeds[p] = judged[p] && statistic[p] > threshold;
    }
    const int radius = kMultipathRadius;
    forEachBand(std::size_t(height), 1, [&](std::size_t firstRow, std::size_t endRow) {
        for (int y = int(firstRow); y < int(endRow); ++y) {
            const int top = std::max(0, y - radius), bottom = std::min(height - 1, y + radius);
            for (int x = 0; x < width; ++x) {
                const std::size_t p = std::size_t(y) * width + x;
                if (!judged[p]) continue;
                const int left = std::max(0, x - radius), right = std::min(width - 1, x + radius);
                int over = 0;
                for (int row = top; row <= bottom; ++row) {
                    const std::uint8_t* line = exceeds.data() + std::size_t(row) * width;
                    for (int column = left; column <= right; ++column) over += line[column];
                }
                const int inside = (bottom - top + 1) * (right - left + 1);
                if (2 * over > inside) flags[p] |= static_cast<FlagWord>(kMultipathFlag.bit);
            }
        }
    });
}

}  // namespace tandrel
