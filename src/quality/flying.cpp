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
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

namespace tandrel {

namespace {

// 16 units in the last place of a float depth, relative.
constexpr double kDepthResolution = 0x1p-19;

// One line through a pixel of depth d: side a one way along it, side b the
// other, each 1, 2 and 3 pixels out, with the thresholds of the neighbours
// next to the pixel. True where the line finds a mixed pixel.
inline bool lineFlying(double d, double a1, double a2, double a3, double b1, double b2, double b3,
                       double ta, double tb) {
    const double gapA = d - a1, gapB = d - b1;
    // Between: farther than one side, nearer than the other.
    const bool opposite = (gapA > 0.0) != (gapB > 0.0);
    // The surface's own step per pixel, over the two steps beyond the
    // neighbour (half the noise of one step): a plane steps as much into
    // this pixel, a mixed pixel more. The pixels two out are only looked at
    // for being usable: times zero they add nothing, or NaN.
    const double slopeA = std::fabs(a1 - a3) * 0.5 + a2 * 0.0;
    const double slopeB = std::fabs(b1 - b3) * 0.5 + b2 * 0.0;
    // Each side beyond its threshold plus its slope (which is never
    // negative, so beyond the threshold alone as well).
    const bool beyond = (std::fabs(gapA) > ta + slopeA) & (std::fabs(gapB) > tb + slopeB);
    // Beyond both on the same side: the phasors cancelled. Only where the
    // sides are two surfaces, apart by more than both their thresholds and
    // slopes; else it is a spike of noise on one surface.
    const bool apart = std::fabs(a1 - b1) > (ta + tb) + (slopeA + slopeB);
    return beyond & (opposite | apart);
}

// The rows around row y: `depth[k]` is the row k - 3 rows away,
// `threshold[k]` the row k - 1 away; each with three columns of margin.
struct RowWindow {
    const double* depth[7];
    const double* threshold[3];
};

// The four lines through pixel x (a row, a column, the two diagonals), as
// their sides' pixels: side a, then side b, 1 to 3 out, and the two
// thresholds. `which` is the line, 0 to 3.
inline bool lineFlyingAt(const RowWindow& rows, std::ptrdiff_t x, int which) {
    const double* const* d = rows.depth;
    const double* const* t = rows.threshold;
    const double centre = d[3][x];
    switch (which) {
    case 0:  // the row
        return lineFlying(centre, d[3][x - 1], d[3][x - 2], d[3][x - 3], d[3][x + 1], d[3][x + 2],
                          d[3][x + 3], t[1][x - 1], t[1][x + 1]);
    case 1:  // the column
        return lineFlying(centre, d[2][x], d[1][x], d[0][x], d[4][x], d[5][x], d[6][x], t[0][x],
                          t[2][x]);
    case 2:  // down to the right
        return lineFlying(centre, d[2][x - 1], d[1][x - 2], d[0][x - 3], d[4][x + 1], d[5][x + 2],
                          d[6][x + 3], t[0][x - 1], t[2][x + 1]);
    default:  // up to the right
        return lineFlying(centre, d[4][x - 1], d[5][x - 2], d[6][x - 3], d[2][x + 1], d[1][x + 2],
                          d[0][x + 3], t[2][x - 1], t[0][x + 1]);
    }
}

// Which lines through each pixel of a row may find it mixed: a line can
// only where the pixel stands off both its neighbours on it by more than
// their thresholds, for a judged line needs more (the threshold plus a
// slope that is never negative: the sum is no smaller, or not a number and
// then the line is not judged either). Bit k of candidates[x] (held as a
// double, so that the comparisons run in vector registers) for line k.
// Most pixels have none, and only the few left go through the whole test.
// Kept out of line: inlined into the loop over the rows, the compiler loses
// track of the pointers and runs it one pixel at a time. On x86-64 a second
// copy for AVX2 (four doubles a step, not two) is chosen when the machine
// has it; the operations, and so the values, are the same.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TANDREL_VECTOR_CLONES gnu::target_clones("avx2", "default"),
#else
#define TANDREL_VECTOR_CLONES
#endif
[[TANDREL_VECTOR_CLONES gnu::noinline]] std::size_t lineCandidates(const RowWindow& rows,
                                                                   std::size_t count,
                                                                   double* __restrict candidates) {
    const double* __restrict up1 = rows.depth[2];
    const double* __restrict centre = rows.depth[3];
    const double* __restrict down1 = rows.depth[4];
    const double* __restrict tUp = rows.threshold[0];
    const double* __restrict tRow = rows.threshold[1];
    const double* __restrict tDown = rows.threshold[2];
    // The pixels with any candidate line: an integer sum, in any order.
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Signed, so that x - 1 reads the row's left margin.
        const std::ptrdiff_t x = std::ptrdiff_t(i);
        const double d = centre[x];
        const auto off = [d](double neighbour, double threshold) {
            return std::fabs(d - neighbour) > threshold;
        };
        const bool row = off(centre[x - 1], tRow[x - 1]) & off(centre[x + 1], tRow[x + 1]);
        const bool column = off(up1[x], tUp[x]) & off(down1[x], tDown[x]);
        const bool falling = off(up1[x - 1], tUp[x - 1]) & off(down1[x + 1], tDown[x + 1]);
        const bool rising = off(down1[x - 1], tDown[x - 1]) & off(up1[x + 1], tUp[x + 1]);
        candidates[i] =
            (row ? 1.0 : 0.0) + (column ? 2.0 : 0.0) + (falling ? 4.0 : 0.0) + (rising ? 8.0 : 0.0);
        found += (row | column | falling | rising) ? 1 : 0;
    }
    return found;
}

// Every line through every pixel of a row, in vector registers: for rows
// where too many pixels are candidates (a tilted plane without noise steps
// by more than its thresholds everywhere). Sets flying[x] to 1 where some
// line finds a mixed pixel, else 0.
[[TANDREL_VECTOR_CLONES gnu::noinline]] void judgeRow(const RowWindow& rows, std::size_t count,
                                                      double* __restrict flying) {
    const double* __restrict up3 = rows.depth[0];
    const double* __restrict up2 = rows.depth[1];
    const double* __restrict up1 = rows.depth[2];
    const double* __restrict centre = rows.depth[3];
    const double* __restrict down1 = rows.depth[4];
    const double* __restrict down2 = rows.depth[5];
    const double* __restrict down3 = rows.depth[6];
    const double* __restrict tUp = rows.threshold[0];
    const double* __restrict tRow = rows.threshold[1];
    const double* __restrict tDown = rows.threshold[2];
    for (std::size_t i = 0; i < count; ++i) {
        const std::ptrdiff_t x = std::ptrdiff_t(i);
        const double d = centre[x];
        const bool row = lineFlying(d, centre[x - 1], centre[x - 2], centre[x - 3], centre[x + 1],
                                    centre[x + 2], centre[x + 3], tRow[x - 1], tRow[x + 1]);
        const bool column =
            lineFlying(d, up1[x], up2[x], up3[x], down1[x], down2[x], down3[x], tUp[x], tDown[x]);
        const bool falling = lineFlying(d, up1[x - 1], up2[x - 2], up3[x - 3], down1[x + 1],
                                        down2[x + 2], down3[x + 3], tUp[x - 1], tDown[x + 1]);
        const bool rising = lineFlying(d, down1[x - 1], down2[x - 2], down3[x - 3], up1[x + 1],
                                       up2[x + 2], up3[x + 3], tDown[x - 1], tUp[x + 1]);
        flying[i] = (row | column | falling | rising) ? 1.0 : 0.0;
    }
}

// Row y's depths and thresholds into the rings: NaN where not usable.
[[TANDREL_VECTOR_CLONES gnu::noinline]] void loadRow(const float* __restrict depthIn,
                                                     const float* __restrict sigmaIn,
                                                     std::size_t count, double kappa,
                                                     double* __restrict d, double* __restrict t) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t x = 0; x < count; ++x) {
        const bool usable = finiteFloat(depthIn[x]) & finiteFloat(sigmaIn[x]);
        const double near = static_cast<double>(depthIn[x]);
        // Noise-free frames still carry the floats' rounding: a few units in
        // the last place of the depth.
        const double threshold =
            kappa * static_cast<double>(sigmaIn[x]) + std::fabs(near) * kDepthResolution;
        d[x] = usable ? near : kNaN;
        t[x] = usable ? threshold : kNaN;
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
    // Per pixel of the row: the lines that may find it mixed (or, in a
    // dense row, whether it is).
    std::vector<double> candidates(w);
    bool dense = false;
    const auto depthRow = [&](int y) {  // y in [-kReach, height + kReach)
        return depths.data() + std::size_t((y + kRing) % kRing) * stride + kReach;
    };
    const auto thresholdRow = [&](int y) {
        return thresholds.data() + std::size_t((y + kRing) % kRing) * stride + kReach;
    };
    const auto load = [&](int y) {
        double* d = depthRow(y);
        double* t = thresholdRow(y);
        if (y < 0 || y >= height) {
            std::fill(d, d + w, kNaN);
            std::fill(t, t + w, kNaN);
            return;
        }
        loadRow(depth + std::size_t(y) * w, depthSigma + std::size_t(y) * w, w, kappa, d, t);
    };
    for (int y = -kReach; y < kReach; ++y) load(y);
    for (int y = 0; y < height; ++y) {
        load(y + kReach);
        RowWindow rows;
        for (int k = 0; k < kRing; ++k) rows.depth[k] = depthRow(y + k - kReach);
        for (int k = 0; k < 3; ++k) rows.threshold[k] = thresholdRow(y + k - 1);
        std::uint8_t* row = flags + std::size_t(y) * w;
        // A dense row goes through every line in vector registers; while
        // rows are dense, the candidates are looked at again every 16 rows.
        if (!dense || y % 16 == 0) {
            dense = lineCandidates(rows, w, candidates.data()) > w / 8;
        }
        if (dense) {
            judgeRow(rows, w, candidates.data());
            for (std::size_t x = 0; x < w; ++x) {
                row[x] |= static_cast<std::uint8_t>(candidates[x] != 0.0 ? kFlyingFlag.bit : 0u);
            }
            continue;
        }
        for (std::size_t x = 0; x < w; ++x) {
            if (candidates[x] == 0.0) continue;
            const auto lines = static_cast<unsigned>(candidates[x]);
            bool flying = false;
            for (int line = 0; line < 4; ++line) {
                if ((lines >> line) & 1u) flying |= lineFlyingAt(rows, std::ptrdiff_t(x), line);
            }
            if (flying) row[x] |= static_cast<std::uint8_t>(kFlyingFlag.bit);
        }
    }
}

}  // namespace tandrel
