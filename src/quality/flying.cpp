// Flags from the data, and mixed pixels at depth edges.
//
// A pixel that sees two surfaces gets a depth that is neither's: along some
// line through it (a row, a column, a diagonal) it stands off its neighbour
// on each side by more than the noise and more than that side's surface
// steps by itself from pixel to pixel (a tilted plane steps evenly; a mixed
// pixel stands out). Mostly it lies between them, farther than one and
// nearer than the other; but where the two surfaces' phases are far apart
// the two phasors cancel, and the mixed phase can land beyond both (at
// 20 MHz, a box at 1 m before a wall at 5.4 m gives pixels at 0.2-0.8 m).
// So a pixel beyond both sides on the same side counts too, when the two
// sides are apart from each other by more than both thresholds and slopes
// (two surfaces, not one surface and a spike of noise). The noise is
// measured in units of the neighbour's predicted sigma, so that a far, noisy
// surface is not taken for an edge; the pixel's own sigma is left out,
// because a mixed pixel's two phasors partly cancel: its amplitude drops and
// its sigma grows, which would hide it (on the step scene at 20 MHz, noise
// 2: 88 % of flying pixels found with the neighbour's sigma alone, 72 % with
// both). The surface's step is measured over two pixels, not one: with one,
// its own noise let 5 % of a noise-free-but-for-rounding tilted wall through
// at three frequencies, with two 1.3 %.
//
// Steps and precisions: in double from the float maps; per side, the gap
// g = d - d_n, the slope s = |d_n - d_n3| * 0.5 (d_n3 three pixels out) and
// the threshold t = kappa * sigma_n + |d_n| * 2^-19 (the float depth's own
// rounding, for noise-free frames). A line is judged flying where
// |g_a| > t_a + s_a and |g_b| > t_b + s_b, and either g_a and g_b have
// opposite signs or |d_a - d_b| > (t_a + t_b) + (s_a + s_b). A side whose
// pixels one to three steps out leave the image or are not a number cannot
// be judged, nor can its line.
#include "tandrel/quality.hpp"

#include "finite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tandrel {

namespace {

// 16 units in the last place of a float depth, relative.
constexpr double kDepthResolution = 0x1p-19;

// One line through each pixel of a row: side a one way along it, side b the
// other, each 1, 2 and 3 pixels out, with the thresholds of the neighbours
// next to the pixel. Sets mixed[x] to 1 where the line finds a mixed pixel.
// Kept out of line: inlined into the loop over the lines, the compiler
// loses track of the pointers and runs it one pixel at a time. On x86-64 a
// second copy for AVX2 (four doubles a step, not two) is chosen when the
// machine has it; the operations, and so the values, are the same.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TANDREL_VECTOR_CLONES gnu::target_clones("avx2", "default"),
#else
#define TANDREL_VECTOR_CLONES
#endif
[[TANDREL_VECTOR_CLONES gnu::noinline]] void judgeLine(
    const double* __restrict d, const double* __restrict a1, const double* __restrict a2,
    const double* __restrict a3, const double* __restrict b1, const double* __restrict b2,
    const double* __restrict b3, const double* __restrict ta, const double* __restrict tb,
    std::size_t count, double* __restrict mixed) {
    for (std::size_t x = 0; x < count; ++x) {
        const double gapA = d[x] - a1[x], gapB = d[x] - b1[x];
        // Between: farther than one side, nearer than the other.
        const bool opposite = (gapA > 0.0) != (gapB > 0.0);
        // The surface's own step per pixel, over the two steps beyond the
        // neighbour (half the noise of one step): a plane steps as much into
        // this pixel, a mixed pixel more. The pixels two out are only looked
        // at for being usable: times zero they add nothing, or NaN.
        const double slopeA = std::fabs(a1[x] - a3[x]) * 0.5 + a2[x] * 0.0;
        const double slopeB = std::fabs(b1[x] - b3[x]) * 0.5 + b2[x] * 0.0;
        // Each side beyond its threshold plus its slope (which is never
        // negative, so beyond the threshold alone as well).
        const bool beyond = (std::fabs(gapA) > ta[x] + slopeA) & (std::fabs(gapB) > tb[x] + slopeB);
        // Beyond both on the same side: the phasors cancelled. Only where
        // the sides are two surfaces, apart by more than both their
        // thresholds and slopes; else it is a spike of noise on one surface.
        const bool apart = std::fabs(a1[x] - b1[x]) > (ta[x] + tb[x]) + (slopeA + slopeB);
        mixed[x] = (beyond & (opposite | apart)) ? 1.0 : mixed[x];
    }
}

}  // namespace

void markInvalidSamples(const float* samples, std::size_t count, std::uint8_t* flags) {
    for (std::size_t p = 0; p < count; ++p) {
        flags[p] |= finiteFloat(samples[p]) ? 0 : static_cast<std::uint8_t>(kInvalidSampleFlag.bit);
    }
}

void markInvalidSamples(const RawSamples& samples, std::uint8_t* flags) {
    const std::size_t count = samples.count();
    const float *f0 = samples.frame[0], *f1 = samples.frame[1], *f2 = samples.frame[2],
                *f3 = samples.frame[3];
    for (std::size_t p = 0; p < count; ++p) {
        const bool finite =
            finiteFloat(f0[p]) & finiteFloat(f1[p]) & finiteFloat(f2[p]) & finiteFloat(f3[p]);
        flags[p] |= finite ? 0 : static_cast<std::uint8_t>(kInvalidSampleFlag.bit);
    }
}

void flagMarked(const std::uint8_t* marks, std::size_t count, const FlagBit& flag,
                std::uint8_t* flags) {
    const auto bit = static_cast<std::uint8_t>(flag.bit);
    for (std::size_t p = 0; p < count; ++p) flags[p] |= marks[p] != 0 ? bit : 0;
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

// Row by row over a ring of the rows a line reaches (three up, three down),
// each held in double with three columns of margin on either side. A pixel
// that cannot be used (outside the image, or its depth or sigma not a
// number) holds NaN there, and every comparison that meets a NaN is false:
// so a line that leaves the image or meets such a pixel is not judged,
// without a test per pixel, and the loop over a row has no branches (it
// runs in vector registers). The values and their order of operations are
// those of the step list, whichever way the loop is compiled.
void markFlying(const float* depth, const float* depthSigma, int width, int height, double kappa,
                std::uint8_t* flags) {
    constexpr int kReach = 3;              // pixels out along a line
    constexpr int kRing = 2 * kReach + 1;  // rows held
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::size_t w = std::size_t(width);
    const std::size_t stride = w + 2 * kReach;
    std::vector<double> depths(stride * kRing, kNaN), thresholds(stride * kRing, kNaN);
    // Per pixel of the row: 1 where some line finds it between two surfaces,
    // else 0; a double, as wide as the values it comes from, so that the
    // comparisons run in vector registers.
    std::vector<double> flying(w);
    const auto depthRow = [&](int y) {  // y in [-kReach, height + kReach)
        return depths.data() + std::size_t((y + kRing) % kRing) * stride + kReach;
    };
    const auto thresholdRow = [&](int y) {
        return thresholds.data() + std::size_t((y + kRing) % kRing) * stride + kReach;
    };
    // Row y's depths and thresholds into the rings: NaN where not usable.
    const auto load = [&](int y) {
        double* d = depthRow(y);
        double* t = thresholdRow(y);
        if (y < 0 || y >= height) {
            std::fill(d, d + w, kNaN);
            std::fill(t, t + w, kNaN);
            return;
        }
        const float* depthIn = depth + std::size_t(y) * w;
        const float* sigmaIn = depthSigma + std::size_t(y) * w;
        for (std::size_t x = 0; x < w; ++x) {
            const bool usable = finiteFloat(depthIn[x]) & finiteFloat(sigmaIn[x]);
            const double near = static_cast<double>(depthIn[x]);
            // Noise-free frames still carry the floats' rounding: a few
            // units in the last place of the depth.
            const double threshold =
                kappa * static_cast<double>(sigmaIn[x]) + std::fabs(near) * kDepthResolution;
            d[x] = usable ? near : kNaN;
            t[x] = usable ? threshold : kNaN;
        }
    };
    for (int y = -kReach; y < kReach; ++y) load(y);
    // Horizontal, vertical and the two diagonals; each axis looks both ways.
    constexpr int kAxes[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    for (int y = 0; y < height; ++y) {
        load(y + kReach);
        std::fill(flying.begin(), flying.end(), 0.0);
        const double* centre = depthRow(y);
        for (const auto& axis : kAxes) {
            const int dx = axis[0], dy = axis[1];
            // Side a is one way along the line, side b the other; 1, 2 and
            // 3 pixels out.
            const double* a1 = depthRow(y - dy) - dx;
            const double* a2 = depthRow(y - 2 * dy) - 2 * dx;
            const double* a3 = depthRow(y - 3 * dy) - 3 * dx;
            const double* b1 = depthRow(y + dy) + dx;
            const double* b2 = depthRow(y + 2 * dy) + 2 * dx;
            const double* b3 = depthRow(y + 3 * dy) + 3 * dx;
            const double* ta = thresholdRow(y - dy) - dx;
            const double* tb = thresholdRow(y + dy) + dx;
            judgeLine(centre, a1, a2, a3, b1, b2, b3, ta, tb, w, flying.data());
        }
        std::uint8_t* row = flags + std::size_t(y) * w;
        for (std::size_t x = 0; x < w; ++x) {
            row[x] |= static_cast<std::uint8_t>(flying[x] != 0.0 ? kFlyingFlag.bit : 0u);
        }
    }
}

}  // namespace tandrel
