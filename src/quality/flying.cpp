// Flags from the data, and mixed pixels at depth edges.
//
// A pixel that sees two surfaces gets a depth between theirs: along some
// line through it (a row, a column, a diagonal) it is farther than its
// neighbour on one side and nearer than the one on the other, each by more
// than the noise and more than that side's surface steps by itself from
// pixel to pixel (a tilted plane steps evenly; a mixed pixel stands out).
// The noise is measured in units of the neighbour's predicted sigma, so that
// a far, noisy surface is not taken for an edge; the pixel's own sigma is
// left out, because a mixed pixel's two phasors partly cancel: its amplitude
// drops and its sigma grows, which would hide it (on the step scene at
// 20 MHz, noise 2: 88 % of flying pixels found with the neighbour's sigma
// alone, 72 % with both). The surface's step is measured over two pixels,
// not one: with one, its own noise let 5 % of a noise-free-but-for-rounding
// tilted wall through at three frequencies, with two 1.3 %.
//
// Steps and precisions: in double from the float maps; per side, the gap
// d - d_n, the slope |d_n - d_n3| * 0.5 (d_n3 three pixels out) and the
// threshold kappa * sigma_n + |d_n| * 2^-19 (the float depth's own
// rounding, for noise-free frames). A side whose pixels one to three steps
// out leave the image or are not a number cannot be judged, nor can its
// line.
#include "tandrel/quality.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tandrel {

namespace {

// 16 units in the last place of a float depth, relative.
constexpr double kDepthResolution = 0x1p-19;

}  // namespace

void markInvalidSamples(const float* samples, std::size_t count, std::uint8_t* flags) {
    for (std::size_t p = 0; p < count; ++p) {
        if (!std::isfinite(samples[p]))
            flags[p] |= static_cast<std::uint8_t>(kInvalidSampleFlag.bit);
    }
}

void flagMarked(const std::uint8_t* marks, std::size_t count, const FlagBit& flag,
                std::uint8_t* flags) {
    for (std::size_t p = 0; p < count; ++p) {
        if (marks[p] != 0) flags[p] |= static_cast<std::uint8_t>(flag.bit);
    }
}

// Written as "not at least", so that NaN marks too.
void markLowConfidence(const float* confidence, std::size_t count, double minimum,
                       std::uint8_t* flags) {
    for (std::size_t p = 0; p < count; ++p) {
        if (!(static_cast<double>(confidence[p]) >= minimum)) {
            flags[p] |= static_cast<std::uint8_t>(kWrapFlag.bit);
        }
    }
}

void markFlying(const float* depth, const float* depthSigma, int width, int height, double kappa,
                std::uint8_t* flags) {
    // Whether each pixel's depth and sigma are numbers, tested once.
    const std::size_t count = std::size_t(width) * std::size_t(height);
    std::vector<std::uint8_t> numbers(count);
    for (std::size_t q = 0; q < count; ++q) {
        numbers[q] = std::isfinite(depth[q]) && std::isfinite(depthSigma[q]);
    }
    const auto usable = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        return numbers[std::size_t(y) * std::size_t(width) + std::size_t(x)] != 0;
    };
    const auto at = [&](const float* map, int x, int y) {
        return static_cast<double>(map[std::size_t(y) * std::size_t(width) + std::size_t(x)]);
    };
    // Horizontal, vertical and the two diagonals; each axis looks both ways.
    constexpr int kAxes[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!usable(x, y)) continue;
            const double d = at(depth, x, y);
            bool flying = false;
            for (const auto& axis : kAxes) {
                if (flying) break;
                const int dx = axis[0], dy = axis[1];
                if (!usable(x - dx, y - dy) || !usable(x + dx, y + dy)) continue;
                const double near[2] = {at(depth, x - dx, y - dy), at(depth, x + dx, y + dy)};
                const double gap[2] = {d - near[0], d - near[1]};
                // Between: farther than one side, nearer than the other.
                if ((gap[0] > 0.0) == (gap[1] > 0.0)) continue;
                // Noise-free frames still carry the floats' rounding: a few
                // units in the last place of the depth.
                const double threshold[2] = {
                    kappa * at(depthSigma, x - dx, y - dy) + std::fabs(near[0]) * kDepthResolution,
                    kappa * at(depthSigma, x + dx, y + dy) + std::fabs(near[1]) * kDepthResolution};
                // The slope below is never negative: a side within its
                // threshold fails whatever the slope, so test that first.
                if (!(std::fabs(gap[0]) > threshold[0] && std::fabs(gap[1]) > threshold[1]))
                    continue;
                // The surface's own step per pixel, over the two steps
                // beyond the neighbour (half the noise of one step): a plane
                // steps as much into this pixel, a mixed pixel more. Without
                // those pixels the side cannot be judged.
                if (!usable(x - 3 * dx, y - 3 * dy) || !usable(x - 2 * dx, y - 2 * dy) ||
                    !usable(x + 2 * dx, y + 2 * dy) || !usable(x + 3 * dx, y + 3 * dy)) {
                    continue;
                }
                const double slope[2] = {
                    std::fabs(near[0] - at(depth, x - 3 * dx, y - 3 * dy)) * 0.5,
                    std::fabs(near[1] - at(depth, x + 3 * dx, y + 3 * dy)) * 0.5};
                flying = std::fabs(gap[0]) > threshold[0] + slope[0] &&
                         std::fabs(gap[1]) > threshold[1] + slope[1];
            }
            if (flying)
                flags[std::size_t(y) * std::size_t(width) + std::size_t(x)] |=
                    static_cast<std::uint8_t>(kFlyingFlag.bit);
        }
    }
}

}  // namespace tandrel
