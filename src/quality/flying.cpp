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
#include "tandrel/quality/quality.hpp"
#include "tandrel/family/constants.hpp"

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

// A neighbour's threshold, in double from its float depth (NaN where the
// pixel is not usable, and so the threshold too) and sigma.
inline double thresholdOf(float depth, float sigma, double kappa) {
    return kappa * static_cast<double>(sigma) +
           std::fabs(static_cast<double>(depth)) * kDepthResolution;
}

// The rows around row y, each with three columns of margin: `depth[k]` is
// the row k - 3 away (NaN where not usable), `sigma[k]` and `lowered[k]`
// (the float test's threshold) the row k - 1 away.
struct RowWindow {
    const float* depth[7];
    const float* sigma[3];
    const float* lowered[3];
};

// The exact test of one line through pixel x, from its sides' pixels 1 to 3
// out: side a at rows 3 - rowStep k and columns x - columnStep k, side b
// mirrored; the thresholds of the two neighbours next to the pixel.
inline bool lineFlyingAt(const RowWindow& rows, std::ptrdiff_t x, int columnStep, int rowStep,
                         double kappa) {
    const float* const* d = rows.depth;
    const float* const* s = rows.sigma;
    const auto side = [&](int sign, int k) {
        return static_cast<double>(d[3 + sign * rowStep * k][x + sign * columnStep * k]);
    };
    const double ta =
        thresholdOf(d[3 - rowStep][x - columnStep], s[1 - rowStep][x - columnStep], kappa);
    const double tb =
        thresholdOf(d[3 + rowStep][x + columnStep], s[1 + rowStep][x + columnStep], kappa);
    return lineFlying(static_cast<double>(d[3][x]), side(-1, 1), side(-1, 2), side(-1, 3),
                      side(1, 1), side(1, 2), side(1, 3), ta, tb);
}

// The four lines, as steps along them: the row, the column, down to the
// right, up to the right (side a first: left, up, up-left, down-left).
constexpr int kLineSteps[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};

// The float test's thresholds and slopes are lowered by 2^-18 (64 units in
// the last place of a float): the float values of a gap, a threshold, a
// slope and their sums differ from the double ones by a few units in the
// last place at most (in the range the rows are checked for), so a line
// that the exact test finds, the float test finds too.
constexpr float kLower = 1.0f - 0x1p-18f;
constexpr float kHalfLower = 0.5f * kLower;  // exact: 0.5 - 2^-19

// lineFlying in float on lowered thresholds and slopes: true wherever
// lineFlying is (and on a few more lines, which the exact test then
// judges). The pixels two out are not looked at: the exact test refuses the
// lines where they are not a number.
inline bool lineMayFly(float d, float a1, float a3, float b1, float b3, float ta, float tb) {
    const float gapA = d - a1, gapB = d - b1;
    // The signs of the float gaps are those of the double ones, and where
    // the exact test finds a line neither gap is zero.
    const bool opposite = (gapA > 0.0f) != (gapB > 0.0f);
    const float slopeA = std::fabs(a1 - a3) * kHalfLower;
    const float slopeB = std::fabs(b1 - b3) * kHalfLower;
    const bool beyond = (std::fabs(gapA) >= ta + slopeA) & (std::fabs(gapB) >= tb + slopeB);
    const bool apart = std::fabs(a1 - b1) >= (ta + tb) + (slopeA + slopeB);
    return beyond & (opposite | apart);
}

// Which lines through each pixel of a row may find it mixed: the whole test
// of each line in float, eight or sixteen pixels to a vector register. Bit k of
// candidates[x] for line k. Most pixels have none, and only the few left go
// through the exact test. Kept out of line: inlined into the loop over the
// rows, the compiler loses track of the pointers and runs it one pixel at a
// time. On x86-64 copies for AVX-512 (sixteen floats a step) and AVX2
// (eight, not four) are chosen when the machine has them: the float test is
// bound by its arithmetic, not by memory, and AVX-512 takes a fifth off its
// time on the bench's machine. The operations, and so the values, are the
// same.
TANDREL_OUT_OF_LINE TANDREL_WIDEST_VECTORS std::size_t lineCandidates(
    const RowWindow& rows, std::size_t count, std::uint32_t* __restrict candidates) {
    const float* __restrict up3 = rows.depth[0];
    const float* __restrict up1 = rows.depth[2];
    const float* __restrict centre = rows.depth[3];
    const float* __restrict down1 = rows.depth[4];
    const float* __restrict down3 = rows.depth[6];
    const float* __restrict tUp = rows.lowered[0];
    const float* __restrict tRow = rows.lowered[1];
    const float* __restrict tDown = rows.lowered[2];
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
        candidates[i] =
            (row ? 1u : 0u) | (column ? 2u : 0u) | (falling ? 4u : 0u) | (rising ? 8u : 0u);
        found += (row | column | falling | rising) ? 1 : 0;
    }
    return found;
}

// Every line through every pixel of a row, exactly, in vector registers:
// for rows where many pixels are candidates, or near values the float test
// is not made for. Sets flying[x] to 1 where some line finds a mixed pixel,
// else 0.
TANDREL_OUT_OF_LINE TANDREL_WIDEST_VECTORS void judgeRow(const RowWindow& rows, std::size_t count,
                                                         double kappa,
                                                         std::uint32_t* __restrict flying) {
    const float* __restrict up3 = rows.depth[0];
    const float* __restrict up2 = rows.depth[1];
    const float* __restrict up1 = rows.depth[2];
    const float* __restrict centre = rows.depth[3];
    const float* __restrict down1 = rows.depth[4];
    const float* __restrict down2 = rows.depth[5];
    const float* __restrict down3 = rows.depth[6];
    const float* __restrict sUp = rows.sigma[0];
    const float* __restrict sRow = rows.sigma[1];
    const float* __restrict sDown = rows.sigma[2];
    for (std::size_t i = 0; i < count; ++i) {
        const std::ptrdiff_t x = std::ptrdiff_t(i);
        const auto at = [](const float* row, std::ptrdiff_t column) {
            return static_cast<double>(row[column]);
        };
        const auto threshold = [&](const float* depthRow, const float* sigmaRow,
                                   std::ptrdiff_t column) {
            return thresholdOf(depthRow[column], sigmaRow[column], kappa);
        };
        const double d = at(centre, x);
        const bool row = lineFlying(d, at(centre, x - 1), at(centre, x - 2), at(centre, x - 3),
                                    at(centre, x + 1), at(centre, x + 2), at(centre, x + 3),
                                    threshold(centre, sRow, x - 1), threshold(centre, sRow, x + 1));
        const bool column =
            lineFlying(d, at(up1, x), at(up2, x), at(up3, x), at(down1, x), at(down2, x),
                       at(down3, x), threshold(up1, sUp, x), threshold(down1, sDown, x));
        const bool falling = lineFlying(d, at(up1, x - 1), at(up2, x - 2), at(up3, x - 3),
                                        at(down1, x + 1), at(down2, x + 2), at(down3, x + 3),
                                        threshold(up1, sUp, x - 1), threshold(down1, sDown, x + 1));
        const bool rising = lineFlying(d, at(down1, x - 1), at(down2, x - 2), at(down3, x - 3),
                                       at(up1, x + 1), at(up2, x + 2), at(up3, x + 3),
                                       threshold(down1, sDown, x - 1), threshold(up1, sUp, x + 1));
        flying[i] = (row | column | falling | rising) ? 1u : 0u;
    }
}

// The range where the float test's values are within a few units in the
// last place of the double ones: depths and thresholds 0 or of magnitude
// 2^-60 to 2^60 (no gap, slope or sum leaves the normal floats), sigmas not
// negative (every threshold and sum adds values of one sign).
constexpr float kFloatSmallest = 0x1p-60f;
constexpr float kFloatLargest = 0x1p60f;
inline bool inFloatRange(float magnitude) {
    return (magnitude == 0.0f) | ((magnitude >= kFloatSmallest) & (magnitude <= kFloatLargest));
}

// Row y into the rings: its depths (NaN where not usable), its sigmas as
// they are, and the float test's lowered thresholds, in float from a float
// kappa (NaN where not usable). Returns the count of usable pixels outside
// the float test's range.
TANDREL_OUT_OF_LINE TANDREL_WIDEST_VECTORS std::size_t loadRow(
    const float* __restrict depthIn, const float* __restrict sigmaIn, std::size_t count,
    float kappa, float* __restrict depth, float* __restrict sigma, float* __restrict lowered) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    std::uint32_t outside = 0;
    for (std::size_t x = 0; x < count; ++x) {
        const bool usable = finiteFloat(depthIn[x]) & finiteFloat(sigmaIn[x]);
        const float magnitude = std::fabs(depthIn[x]);
        const float threshold = kappa * sigmaIn[x] + magnitude * 0x1p-19f;
        depth[x] = usable ? depthIn[x] : kNaN;
        sigma[x] = sigmaIn[x];
        lowered[x] = usable ? threshold * kLower : kNaN;
        const bool inRange =
            (sigmaIn[x] >= 0.0f) & inFloatRange(magnitude) & inFloatRange(threshold);
        outside += (usable & !inRange) ? 1 : 0;
    }
    return outside;
}

}  // namespace

void markInvalidSamples(const float* samples, std::size_t count, FlagWord* flags) {
    for (std::size_t p = 0; p < count; ++p) {
        flags[p] |= finiteFloat(samples[p]) ? 0 : static_cast<FlagWord>(kInvalidSampleFlag.bit);
    }
}

void markInvalidSamples(const RawSamples& samples, FlagWord* flags) {
    const std::size_t count = samples.count();
    const float *f0 = samples.frame[0], *f1 = samples.frame[1], *f2 = samples.frame[2],
                *f3 = samples.frame[3];
    for (std::size_t p = 0; p < count; ++p) {
        const bool finite =
            finiteFloat(f0[p]) & finiteFloat(f1[p]) & finiteFloat(f2[p]) & finiteFloat(f3[p]);
        flags[p] |= finite ? 0 : static_cast<FlagWord>(kInvalidSampleFlag.bit);
    }
}

void flagMarked(const std::uint8_t* marks, std::size_t count, const FlagBit& flag,
                FlagWord* flags) {
    const auto bit = static_cast<FlagWord>(flag.bit);
    for (std::size_t p = 0; p < count; ++p) flags[p] |= marks[p] != 0 ? bit : 0;
}

// Written as "not at least", so that NaN marks too.
void markLowConfidence(const float* confidence, std::size_t count, double minimum,
                       FlagWord* flags) {
    for (std::size_t p = 0; p < count; ++p) {
        if (!(static_cast<double>(confidence[p]) >= minimum)) {
            flags[p] |= static_cast<FlagWord>(kWrapFlag.bit);
        }
    }
}

// Row by row over a ring of the rows a line reaches (three up, three down),
// each held in float with three columns of margin on either side; the
// float test goes through every pixel, the exact test (in double from the
// same floats) through the few it leaves. A pixel
// that cannot be used (outside the image, or its depth or sigma not a
// number) holds NaN there, and every comparison that meets a NaN is false:
// so a line that leaves the image or meets such a pixel is not judged,
// without a test per pixel, and the loop over a row has no branches (it
// runs in vector registers). The values and their order of operations are
// those of the step list, whichever way the loop is compiled.
void markFlying(const float* depth, const float* depthSigma, int width, int height, double kappa,
                FlagWord* flags) {
    constexpr int kReach = 3;              // pixels out along a line
    constexpr int kRing = 2 * kReach + 1;  // rows held
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const std::size_t w = std::size_t(width);
    const std::size_t stride = w + 2 * kReach;
    std::vector<float> depths(stride * kRing, kNaN), sigmas(stride * kRing, kNaN),
        lowered(stride * kRing, kNaN);
    // Per ring row, its usable pixels outside the float test's range. With a
    // factor outside 0..2^20 no row is in it.
    const bool floatKappa = kappa >= 0.0 && kappa <= 0x1p20;
    std::size_t outside[kRing] = {};
    // Per pixel of the row: the lines that may find it mixed (or, in a row
    // judged whole, whether it is); whole groups of eight, the last padded
    // with none.
    constexpr std::size_t kGroup = 8;
    std::vector<std::uint32_t> candidates((w + kGroup - 1) / kGroup * kGroup, 0);
    const auto slot = [&](int y) {  // y in [-kReach, height + kReach)
        return std::size_t((y + kRing) % kRing);
    };
    const auto at = [&](std::vector<float>& ring, int y) {
        return ring.data() + slot(y) * stride + kReach;
    };
    const auto load = [&](int y) {
        float* d = at(depths, y);
        float* s = at(sigmas, y);
        float* t = at(lowered, y);
        if (y < 0 || y >= height) {
            std::fill(d, d + w, kNaN);
            std::fill(s, s + w, kNaN);
            std::fill(t, t + w, kNaN);
            outside[slot(y)] = 0;
            return;
        }
        outside[slot(y)] = loadRow(depth + std::size_t(y) * w, depthSigma + std::size_t(y) * w, w,
                                   floatKappa ? static_cast<float>(kappa) : 0.0f, d, s, t);
    };
    for (int y = -kReach; y < kReach; ++y) load(y);
    for (int y = 0; y < height; ++y) {
        load(y + kReach);
        RowWindow rows;
        for (int k = 0; k < kRing; ++k) rows.depth[k] = at(depths, y + k - kReach);
        for (int k = 0; k < 3; ++k) {
            rows.sigma[k] = at(sigmas, y + k - 1);
            rows.lowered[k] = at(lowered, y + k - 1);
        }
        FlagWord* row = flags + std::size_t(y) * w;
        std::size_t outsideRange = 0;
        for (const std::size_t n : outside) outsideRange += n;
        // A row whose lines reach values outside the float test's range, or
        // where more than one pixel in eight may be mixed, goes through
        // every line exactly in vector registers.
        if (!floatKappa || outsideRange > 0 || lineCandidates(rows, w, candidates.data()) > w / 8) {
            judgeRow(rows, w, kappa, candidates.data());
            for (std::size_t x = 0; x < w; ++x) {
                row[x] |= static_cast<FlagWord>(candidates[x] != 0 ? kFlyingFlag.bit : 0u);
            }
            continue;
        }
        // The few candidates, found a group of eight at a time.
        for (std::size_t group = 0; group < w; group += kGroup) {
            std::uint32_t any = 0;
            for (std::size_t k = 0; k < kGroup; ++k) any |= candidates[group + k];
            if (any == 0) continue;
            for (std::size_t x = group; x < std::min(w, group + kGroup); ++x) {
                const std::uint32_t lines = candidates[x];
                bool flying = false;
                for (int line = 0; line < 4; ++line) {
                    if ((lines >> line) & 1u) {
                        flying |= lineFlyingAt(rows, std::ptrdiff_t(x), kLineSteps[line][0],
                                               kLineSteps[line][1], kappa);
                    }
                }
                if (flying) row[x] |= static_cast<FlagWord>(kFlyingFlag.bit);
            }
        }
    }
}

}  // namespace tandrel
