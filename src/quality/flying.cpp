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

// The same rows in single precision, for the first test: `depth[k]` the
// row k - 3 away, `threshold[k]` the row k - 1 away (each the double
// value rounded to float once).
struct FloatRowWindow {
    const float* depth[7];
    const float* threshold[3];
};

// Every gap in the float test is widened by this factor (2^-18, 64 units in
// the last place of a float) before it is compared: the float values of a
// gap, a slope, a threshold and their sums differ from the double ones by a
// few units in the last place at most (in the range the rows are checked
// for), so a line that the exact test finds, the float test finds too.
constexpr float kWiden = 1.0f + 0x1p-18f;

// lineFlying in float, widened: true wherever lineFlying is (and on a few
// more lines, which the exact test then judges). The pixels two out are not
// looked at: the exact test refuses the lines where they are not a number.
inline bool lineMayFly(float d, float a1, float a3, float b1, float b3, float ta, float tb) {
    const float gapA = d - a1, gapB = d - b1;
    // The signs of the float gaps are those of the double ones, and where
    // the exact test finds a line neither gap is zero.
    const bool opposite = (gapA > 0.0f) != (gapB > 0.0f);
    const float slopeA = std::fabs(a1 - a3) * 0.5f;
    const float slopeB = std::fabs(b1 - b3) * 0.5f;
    const bool beyond =
        (std::fabs(gapA) * kWiden >= ta + slopeA) & (std::fabs(gapB) * kWiden >= tb + slopeB);
    const bool apart = std::fabs(a1 - b1) * kWiden >= (ta + tb) + (slopeA + slopeB);
    return beyond & (opposite | apart);
}

// Which lines through each pixel of a row may find it mixed: the whole test
// of each line in float, eight pixels to a vector register, widened so
// that it finds every line the exact test finds (and a few more). Bit k of
// candidates[x] (held as a float, so that the comparisons run in vector
// registers) for line k. Most pixels have none, and only the few left go
// through the exact test. Kept out of line: inlined into the loop over the
// rows, the compiler loses track of the pointers and runs it one pixel at a
// time. On x86-64 a second copy for AVX2 (eight floats a step, not four) is
// chosen when the machine has it; the operations, and so the values, are
// the same.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TANDREL_VECTOR_CLONES gnu::target_clones("avx2", "default"),
#else
#define TANDREL_VECTOR_CLONES
#endif
[[TANDREL_VECTOR_CLONES gnu::noinline]] std::size_t lineCandidates(const FloatRowWindow& rows,
                                                                   std::size_t count,
                                                                   float* __restrict candidates) {
    const float* __restrict up3 = rows.depth[0];
    const float* __restrict up1 = rows.depth[2];
    const float* __restrict centre = rows.depth[3];
    const float* __restrict down1 = rows.depth[4];
    const float* __restrict down3 = rows.depth[6];
    const float* __restrict tUp = rows.threshold[0];
    const float* __restrict tRow = rows.threshold[1];
    const float* __restrict tDown = rows.threshold[2];
    // The pixels with any candidate line: an integer sum, in any order.
    std::uint32_t found = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Signed, so that x - 1 reads the row's left margin.
        const std::ptrdiff_t x = std::ptrdiff_t(i);
        const float d = centre[x];
        const bool row = lineMayFly(d, centre[x - 1], centre[x - 3], centre[x + 1], centre[x + 3],
                                    tRow[x - 1], tRow[x + 1]);
        const bool column = lineMayFly(d, up1[x], up3[x], down1[x], down3[x], tUp[x], tDown[x]);
        const bool falling = lineMayFly(d, up1[x - 1], up3[x - 3], down1[x + 1], down3[x + 3],
                                        tUp[x - 1], tDown[x + 1]);
        const bool rising = lineMayFly(d, down1[x - 1], down3[x - 3], up1[x + 1], up3[x + 3],
                                       tDown[x - 1], tUp[x + 1]);
        candidates[i] = (row ? 1.0f : 0.0f) + (column ? 2.0f : 0.0f) + (falling ? 4.0f : 0.0f) +
                        (rising ? 8.0f : 0.0f);
        found += (row | column | falling | rising) ? 1 : 0;
    }
    return found;
}

// Every line through every pixel of a row, in vector registers: for rows
// where too many pixels are candidates, or near values the float test is
// not made for. Sets flying[x] to 1 where some
// line finds a mixed pixel, else 0.
[[TANDREL_VECTOR_CLONES gnu::noinline]] void judgeRow(const RowWindow& rows, std::size_t count,
                                                      float* __restrict flying) {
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
        flying[i] = (row | column | falling | rising) ? 1.0f : 0.0f;
    }
}

// The range where the float test's values are within a few units in the
// last place of the double ones: depths and thresholds 0 or of magnitude
// 2^-60 to 2^60 (no gap, slope or sum leaves the normal floats), sigmas not
// negative (every threshold and sum adds values of one sign).
constexpr double kFloatSmallest = 0x1p-60;
constexpr double kFloatLargest = 0x1p60;
inline bool inFloatRange(double magnitude) {
    return (magnitude == 0.0) | ((magnitude >= kFloatSmallest) & (magnitude <= kFloatLargest));
}

// Row y's depths and thresholds into the rings, in double and in float: NaN
// where not usable. Returns the count of usable pixels outside the float
// test's range.
[[TANDREL_VECTOR_CLONES gnu::noinline]] std::size_t loadRow(
    const float* __restrict depthIn, const float* __restrict sigmaIn, std::size_t count,
    double kappa, double* __restrict d, double* __restrict t, float* __restrict floatDepth,
    float* __restrict floatThreshold) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr float kNaNFloat = std::numeric_limits<float>::quiet_NaN();
    std::uint32_t outside = 0;
    for (std::size_t x = 0; x < count; ++x) {
        const bool usable = finiteFloat(depthIn[x]) & finiteFloat(sigmaIn[x]);
        const double near = static_cast<double>(depthIn[x]);
        // Noise-free frames still carry the floats' rounding: a few units in
        // the last place of the depth.
        const double threshold =
            kappa * static_cast<double>(sigmaIn[x]) + std::fabs(near) * kDepthResolution;
        d[x] = usable ? near : kNaN;
        t[x] = usable ? threshold : kNaN;
        floatDepth[x] = usable ? depthIn[x] : kNaNFloat;
        floatThreshold[x] = usable ? static_cast<float>(threshold) : kNaNFloat;
        const bool inRange =
            (sigmaIn[x] >= 0.0f) & inFloatRange(std::fabs(near)) & inFloatRange(threshold);
        outside += (usable & !inRange) ? 1 : 0;
    }
    return outside;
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
// each held in double and in float with three columns of margin on either
// side. The float rows give the first test of every pixel; the double rows
// the exact test of the few it leaves. A pixel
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
    constexpr float kNaNFloat = std::numeric_limits<float>::quiet_NaN();
    const std::size_t w = std::size_t(width);
    const std::size_t stride = w + 2 * kReach;
    std::vector<double> depths(stride * kRing, kNaN), thresholds(stride * kRing, kNaN);
    std::vector<float> floatDepths(stride * kRing, kNaNFloat),
        floatThresholds(stride * kRing, kNaNFloat);
    // Per ring row, its usable pixels outside the float test's range. With a
    // factor outside 0..2^20 no row is in it.
    const bool floatKappa = kappa >= 0.0 && kappa <= 0x1p20;
    std::size_t outside[kRing] = {};
    // Per pixel of the row: the lines that may find it mixed (or, in a
    // dense row, whether it is).
    std::vector<float> candidates(w);
    const auto slot = [&](int y) {  // y in [-kReach, height + kReach)
        return std::size_t((y + kRing) % kRing);
    };
    const auto at = [&](auto& ring, int y) { return ring.data() + slot(y) * stride + kReach; };
    const auto load = [&](int y) {
        double* d = at(depths, y);
        double* t = at(thresholds, y);
        float* floatDepth = at(floatDepths, y);
        float* floatThreshold = at(floatThresholds, y);
        if (y < 0 || y >= height) {
            std::fill(d, d + w, kNaN);
            std::fill(t, t + w, kNaN);
            std::fill(floatDepth, floatDepth + w, kNaNFloat);
            std::fill(floatThreshold, floatThreshold + w, kNaNFloat);
            outside[slot(y)] = 0;
            return;
        }
        outside[slot(y)] = loadRow(depth + std::size_t(y) * w, depthSigma + std::size_t(y) * w, w,
                                   kappa, d, t, floatDepth, floatThreshold);
    };
    for (int y = -kReach; y < kReach; ++y) load(y);
    for (int y = 0; y < height; ++y) {
        load(y + kReach);
        RowWindow rows;
        FloatRowWindow floatRows;
        for (int k = 0; k < kRing; ++k) {
            rows.depth[k] = at(depths, y + k - kReach);
            floatRows.depth[k] = at(floatDepths, y + k - kReach);
        }
        for (int k = 0; k < 3; ++k) {
            rows.threshold[k] = at(thresholds, y + k - 1);
            floatRows.threshold[k] = at(floatThresholds, y + k - 1);
        }
        std::uint8_t* row = flags + std::size_t(y) * w;
        std::size_t outsideRange = 0;
        for (const std::size_t n : outside) outsideRange += n;
        // A row whose lines reach values outside the float test's range, or
        // where more than one pixel in eight may be mixed, goes through
        // every line in vector registers.
        if (!floatKappa || outsideRange > 0 ||
            lineCandidates(floatRows, w, candidates.data()) > w / 8) {
            judgeRow(rows, w, candidates.data());
            for (std::size_t x = 0; x < w; ++x) {
                row[x] |= static_cast<std::uint8_t>(candidates[x] != 0.0f ? kFlyingFlag.bit : 0u);
            }
            continue;
        }
        for (std::size_t x = 0; x < w; ++x) {
            if (candidates[x] == 0.0f) continue;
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
