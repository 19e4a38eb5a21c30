// Motion: samples of one pixel that do not come from one scene.
//
// Within an exposure, four samples hold three unknowns, so r = (F0 + F2) -
// (F1 + F3) is zero but for noise; a pixel whose scene changed between its
// frames breaks that. A moving surface breaks it alike in its neighbours,
// so r is also summed over the pixel's 3x3 square, whose noise is a third.
// Across exposures taken one after the other, the intensity (and the
// amplitude) of a pixel keep one ratio between the frequencies wherever
// the scene stands still. Both tests are in units of
// the noise of the sum of the samples, whose estimate must not grow where
// the scene moved: so it is not pooled around the pixel (a moving object
// fills its own neighbourhood) but fitted over the whole frame, robustly.
#include "tandrel/quality/quality.hpp"

#include "finite.hpp"
#include "tandrel/family/constants.hpp"
#include "tandrel/family/threads.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tandrel {

namespace {

// The median of chi-square with one degree of freedom: the median of r^2
// over this is the variance of r for Gaussian noise.
constexpr double kChiSquareMedian = 0.45493642311957283;
constexpr double kPi = 3.141592653589793;

// The grid's step: every step-th pixel of every step-th row.
std::size_t gridStep(int width, int height) {
    const std::size_t count = std::size_t(width) * std::size_t(height);
    std::size_t step = 1;
    while (count / (step * step) > kMotionGridPixels) ++step;
    return step;
}

template <class Each>
void forEachGridPixel(int width, int height, Each each) {
    const std::size_t step = gridStep(width, height);
    for (std::size_t y = 0; y < std::size_t(height); y += step)
        for (std::size_t x = 0; x < std::size_t(width); x += step) each(y * std::size_t(width) + x);
}

// The lower median: one element of the values whichever way they are
// ordered, so the same value on every machine.
double lowerMedian(std::vector<double>& values) {
    const auto middle = values.begin() + std::ptrdiff_t((values.size() - 1) / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The variances of an exposure's intensity and amplitude maps per unit of
// the variance of four samples' sum (four times one sample's): the mean of
// N samples has a sample's over N; pi times the cosine's amplitude, whose
// two parts each have 2 / N of a sample's, has 2 pi^2 / N of it.
double intensityVariancePerSum(const ExposureMaps& maps) { return 1.0 / (4.0 * maps.samples); }
double amplitudeVariancePerSum(const ExposureMaps& maps) {
    return kPi * kPi / (2.0 * maps.samples);
}

}  // namespace

SampleSumVariance sumVarianceOf(const NoiseModel& model) {
    return {4.0 * (model.read * model.read), model.gain};
}

std::optional<SampleSumVariance> estimateSumVariance(const RawSamples& samples) {
    std::vector<std::pair<double, double>> pixels;  // (sum, r^2)
    forEachGridPixel(samples.width, samples.height, [&](std::size_t p) {
        const float f0 = samples.frame[0][p], f1 = samples.frame[1][p], f2 = samples.frame[2][p],
                    f3 = samples.frame[3][p];
        const float even = f0 + f2, odd = f1 + f3;
        const float r = even - odd, sum = even + odd;
        if (finiteFloat(f0) && finiteFloat(f1) && finiteFloat(f2) && finiteFloat(f3) &&
            finiteFloat(sum) && finiteFloat(r))
            pixels.emplace_back(double(sum), double(r) * double(r));
    });
    if (pixels.size() < kMotionMinimumPixels) return std::nullopt;
    std::sort(pixels.begin(), pixels.end());
    std::vector<double> level(kMotionGroups), variance(kMotionGroups), part;
    for (int g = 0; g < kMotionGroups; ++g) {
        const std::size_t begin = pixels.size() * std::size_t(g) / kMotionGroups;
        const std::size_t end = pixels.size() * std::size_t(g + 1) / kMotionGroups;
        part.clear();
        for (std::size_t p = begin; p < end; ++p) part.push_back(pixels[p].second);
        level[std::size_t(g)] = pixels[begin + (end - begin - 1) / 2].first;
        variance[std::size_t(g)] = lowerMedian(part) / kChiSquareMedian;
    }
    std::vector<double> slopes;
    for (std::size_t i = 0; i < level.size(); ++i)
        for (std::size_t j = i + 1; j < level.size(); ++j)
            if (level[j] > level[i])
                slopes.push_back((variance[j] - variance[i]) / (level[j] - level[i]));
    const double slope = slopes.empty() ? 0.0 : std::max(lowerMedian(slopes), 0.0);
    std::vector<double> intercepts;
    for (std::size_t g = 0; g < level.size(); ++g)
        intercepts.push_back(variance[g] - slope * level[g]);
    return SampleSumVariance{std::max(lowerMedian(intercepts), 0.0), slope};
}

MotionLimit motionLimitOf(const SampleSumVariance& variance, double kappa) {
    const double square = kappa * kappa;
    return {static_cast<float>(square * variance.intercept),
            static_cast<float>(square * variance.slope)};
}

std::optional<SampleSumVariance> motionNoise(const RawSamples& samples,
                                             const std::optional<NoiseModel>& model) {
    if (model) return sumVarianceOf(*model);
    return estimateSumVariance(samples);
}

namespace {

// The float sum's rounding, squared per unit of sum^2: the floor of each
// limit, so that noise-free frames (whose r is their rounding) flag nothing.
constexpr float kSumRounding = 0x1p-40f;

// One row's r and sum, each a float operation rounded once.
TANDREL_WIDER_VECTORS
void differenceAndSum(const float* __restrict f0, const float* __restrict f1,
                      const float* __restrict f2, const float* __restrict f3, std::size_t count,
                      float* __restrict r, float* __restrict sum) {
    for (std::size_t x = 0; x < count; ++x) {
        const float even = f0[x] + f2[x];
        const float odd = f1[x] + f3[x];
        r[x] = even - odd;
        sum[x] = even + odd;
    }
}

// Column sums of the rows above (may be null), at and below (may be null),
// top to bottom.
TANDREL_WIDER_VECTORS
void columnSums(const float* above, const float* at, const float* below, std::size_t count,
                float* __restrict column) {
    for (std::size_t x = 0; x < count; ++x) {
        float value = above ? above[x] + at[x] : at[x];
        column[x] = below ? value + below[x] : value;
    }
}

// The pixel's own test and the square's: r^2 against A + B sum, and the
// square's sum of r, R, against n A + B S (S the square's sum of sums, n
// its pixels), each plus its rounding floor. NaN anywhere reads as no
// motion.
[[gnu::always_inline]] inline bool movedAt(float r, float sum, float squareR, float squareSum,
                                           float pixels, MotionLimit limit) {
    const float own = (limit.interceptLimit + limit.slopeLimit * sum) + (sum * sum) * kSumRounding;
    const float pooled = (pixels * limit.interceptLimit + limit.slopeLimit * squareSum) +
                         (squareSum * squareSum) * kSumRounding;
    return (r * r > own) | (squareR * squareR > pooled);
}

// One row's flags from its r and sums and the column sums of both over the
// rows of its squares; the square's sums left to right.
TANDREL_WIDER_VECTORS
void withinRow(const float* __restrict r, const float* __restrict sum,
               const float* __restrict columnR, const float* __restrict columnSum,
               std::size_t count, float rows, MotionLimit limit, FlagWord* __restrict flags) {
    const auto flagged = [&](std::size_t x, float squareR, float squareSum, float pixels) {
        const bool moved = movedAt(r[x], sum[x], squareR, squareSum, pixels, limit);
        flags[x] |= moved ? static_cast<FlagWord>(kMotionFlag.bit) : FlagWord(0);
    };
    if (count == 1) return flagged(0, columnR[0], columnSum[0], rows);
    flagged(0, columnR[0] + columnR[1], columnSum[0] + columnSum[1], 2.0f * rows);
    for (std::size_t x = 1; x + 1 < count; ++x) {
        flagged(x, (columnR[x - 1] + columnR[x]) + columnR[x + 1],
                (columnSum[x - 1] + columnSum[x]) + columnSum[x + 1], 3.0f * rows);
    }
    const std::size_t last = count - 1;
    flagged(last, columnR[last - 1] + columnR[last], columnSum[last - 1] + columnSum[last],
            2.0f * rows);
}

// The limits of one pair of exposures, per pixel a + b0 I0 + b1 I1 with I
// the intensity maps (a quarter of the sums), rounded to float once each.
struct PairLimit {
    float intercept, earlierSlope, laterSlope;
};

// kappa^2 (Var(later) + ratio^2 Var(earlier)) for maps whose variances
// are `earlierPerSum` and `laterPerSum` times their sums'.
PairLimit pairLimitOf(const SampleSumVariance& earlier, const SampleSumVariance& later,
                      double ratio, double earlierPerSum, double laterPerSum, double kappa) {
    const double square = kappa * kappa;
    const double early = square * ratio * ratio * earlierPerSum, late = square * laterPerSum;
    // Var(sum) = a + b sum = a + 4 b I.
    return {static_cast<float>(late * later.intercept + early * earlier.intercept),
            static_cast<float>(early * 4.0 * earlier.slope),
            static_cast<float>(late * 4.0 * later.slope)};
}

struct AcrossInputs {
    const float *intensity0, *amplitude0, *intensity1, *amplitude1;
    float intensityRatio, amplitudeRatio;
    PairLimit intensityLimit, amplitudeLimit;
};

// The map's difference d = later - ratio earlier against its limit (plus
// the float maps' rounding, ((earlier + later) 2^-20)^2, for noise-free
// frames); the intensity's also against 9/16 of its limit (three quarters
// of the standard deviations). Every step a float operation rounded once; NaN
// anywhere reads as no motion.
TANDREL_WIDER_VECTORS
void acrossPixels(const AcrossInputs& in, std::size_t begin, std::size_t end,
                  FlagWord* __restrict flags) {
    const float* __restrict i0 = in.intensity0;
    const float* __restrict a0 = in.amplitude0;
    const float* __restrict i1 = in.intensity1;
    const float* __restrict a1 = in.amplitude1;
    const PairLimit li = in.intensityLimit, la = in.amplitudeLimit;
    for (std::size_t p = begin; p < end; ++p) {
        const float levels = (li.intercept + li.earlierSlope * i0[p]) + li.laterSlope * i1[p];
        const float intensityRounding = (i0[p] + i1[p]) * 0x1p-20f;
        const float intensityDifference = i1[p] - in.intensityRatio * i0[p];
        const float intensitySquare = intensityDifference * intensityDifference;
        const float intensityLimit = levels + intensityRounding * intensityRounding;
        const float amplitudeLevels =
            (la.intercept + la.earlierSlope * i0[p]) + la.laterSlope * i1[p];
        const float amplitudeRounding = (a0[p] + a1[p]) * 0x1p-20f;
        const float amplitudeDifference = a1[p] - in.amplitudeRatio * a0[p];
        const bool intensityMoved = intensitySquare > intensityLimit;
        const bool intensityLeans = intensitySquare > intensityLimit * 0.5625f;
        const bool amplitudeMoved = amplitudeDifference * amplitudeDifference >
                                    amplitudeLevels + amplitudeRounding * amplitudeRounding;
        // Motion changes both the same way (nearer or brighter, both up);
        // multipath and mixed pixels leave the intensity to its noise.
        const bool together = intensityDifference * amplitudeDifference > 0.0f;
        const bool moved = intensityMoved | (intensityLeans & amplitudeMoved & together);
        flags[p] |= moved ? static_cast<FlagWord>(kMotionFlag.bit) : FlagWord(0);
    }
}

}  // namespace

void markMotionWithin(const RawSamples& samples, const MotionLimit& limit, FlagWord* flags) {
    const std::size_t w = std::size_t(samples.width);
    const int h = samples.height;
    if (w == 0) return;
    forEachBand(std::size_t(h), 1, [&](std::size_t begin, std::size_t end) {
        // r and the sums of the rows y - 1, y and y + 1 in a ring of three.
        std::vector<float> ring(6 * w), columnR(w), columnSum(w);
        const auto rOf = [&](int y) { return ring.data() + std::size_t(y % 3) * 2 * w; };
        const auto sumOf = [&](int y) { return rOf(y) + w; };
        const auto fill = [&](int y) {
            const std::size_t row = std::size_t(y) * w;
            differenceAndSum(samples.frame[0] + row, samples.frame[1] + row, samples.frame[2] + row,
                             samples.frame[3] + row, w, rOf(y), sumOf(y));
        };
        const int first = int(begin);
        if (first > 0) fill(first - 1);
        fill(first);
        for (int y = first; y < int(end); ++y) {
            if (y + 1 < h) fill(y + 1);
            const bool above = y > 0, below = y + 1 < h;
            columnSums(above ? rOf(y - 1) : nullptr, rOf(y), below ? rOf(y + 1) : nullptr, w,
                       columnR.data());
            columnSums(above ? sumOf(y - 1) : nullptr, sumOf(y), below ? sumOf(y + 1) : nullptr, w,
                       columnSum.data());
            const float rows = 1.0f + (above ? 1.0f : 0.0f) + (below ? 1.0f : 0.0f);
            withinRow(rOf(y), sumOf(y), columnR.data(), columnSum.data(), w, rows, limit,
                      flags + std::size_t(y) * w);
        }
    });
}

ExposureRatios estimateExposureRatios(const ExposureMaps& earlier, const ExposureMaps& later,
                                      int width, int height) {
    std::vector<double> intensities, amplitudes;
    // 4 standard deviations: 16 variances.
    const auto strong = [](double amplitude, double intensity, const ExposureMaps& maps) {
        const SampleSumVariance& v = maps.variance;
        const double variance =
            amplitudeVariancePerSum(maps) * (v.intercept + v.slope * 4.0 * intensity);
        return amplitude * amplitude > 16.0 * variance;
    };
    forEachGridPixel(width, height, [&](std::size_t p) {
        const double i0 = earlier.intensity[p], i1 = later.intensity[p];
        const double a0 = earlier.amplitude[p], a1 = later.amplitude[p];
        if (std::isfinite(i0) && std::isfinite(i1) && i0 > 0.0) intensities.push_back(i1 / i0);
        if (std::isfinite(a0) && std::isfinite(a1) && std::isfinite(i0) && std::isfinite(i1) &&
            strong(a0, i0, earlier) && strong(a1, i1, later))
            amplitudes.push_back(a1 / a0);
    });
    const auto medianOrNaN = [](std::vector<double>& values) {
        return values.size() < kMotionMinimumPixels ? std::nan("") : lowerMedian(values);
    };
    return {medianOrNaN(intensities), medianOrNaN(amplitudes)};
}

void markMotionAcross(const ExposureMaps& earlier, const ExposureMaps& later,
                      const ExposureRatios& ratios, int width, int height, FlagWord* flags,
                      double kappa) {
    const std::size_t w = std::size_t(width);
    if (w == 0) return;
    const AcrossInputs in{
        earlier.intensity,
        earlier.amplitude,
        later.intensity,
        later.amplitude,
        static_cast<float>(ratios.intensity),
        static_cast<float>(ratios.amplitude),
        pairLimitOf(earlier.variance, later.variance, ratios.intensity,
                    intensityVariancePerSum(earlier), intensityVariancePerSum(later), kappa),
        pairLimitOf(earlier.variance, later.variance, ratios.amplitude,
                    amplitudeVariancePerSum(earlier), amplitudeVariancePerSum(later), kappa)};
    forEachBand(std::size_t(height), 1, [&](std::size_t begin, std::size_t end) {
        acrossPixels(in, begin * w, end * w, flags);
    });
}

}  // namespace tandrel
