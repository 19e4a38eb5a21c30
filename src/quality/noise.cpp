// Each pixel's predicted noise.
//
// With four samples and three unknowns (offset, and the two parts of the
// cosine), r = (F0 + F2) - (F1 + F3) is zero but for noise, for one surface
// and for any mix of surfaces alike: it measures the noise with no
// calibration. One pixel's r is one draw; pooling r^2 over a small square
// makes it an estimate.
//
// Steps and precisions: r in float ((F0 + F2), (F1 + F3), their difference);
// r^2 in double; the square's sum in double, first along each row of the
// square (left to right), then the row sums top to bottom; divided by 4
// times the count of finite r in double. The phase's variance in double
// from the float C = F0 - F2 and S = F3 - F1 (first order, then times
// 1 + (Var(C) + Var(S)) / (C^2 + S^2)); each square root rounded to float
// once.
#include "tandrel/quality.hpp"

#include "finite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace tandrel {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSpeedOfLight = 300000000.0;  // m/s

inline float closureOf(float f0, float f1, float f2, float f3) {
    const float even = f0 + f2;
    const float odd = f1 + f3;
    return even - odd;
}

// Var(phase) for C, S and their variances; C = S = 0 has no phase to speak
// of (infinite), a NaN anywhere stays NaN. Both square roots are taken only
// when the first-order value is wanted too.
struct PhaseSigmas {
    float sigma, firstOrder;
};
template <bool kFirstOrder>
inline PhaseSigmas phaseSigmaOf(float c, float s, double varianceC, double varianceS) {
    const double cc = static_cast<double>(c) * static_cast<double>(c);
    const double ss = static_cast<double>(s) * static_cast<double>(s);
    const double power = cc + ss;
    const double numerator = cc * varianceS + ss * varianceC;
    // The measured power holds the noise's own power too, so the first-order
    // variance falls short where the signal is weak (by 15 % in sigma at a
    // cosine twice the noise); the second-order factor brings it back.
    const double weakness = (varianceC + varianceS) / power;
    const double linear =
        power == 0.0 ? std::numeric_limits<double>::infinity() : numerator / (power * power);
    const float sigma = static_cast<float>(std::sqrt(linear * (1.0 + weakness)));
    return {sigma, kFirstOrder ? static_cast<float>(std::sqrt(linear)) : 0.0f};
}

// The estimate row by row: the row sums of the square for the rows it
// spans live in a ring of 2 * kNoiseRadius + 1 rows, so no image-sized
// buffer is needed; each output row goes to `use(y, variance)`. The sums
// are taken in the order the step list gives, whatever the ring's slot:
// each row's sum from its leftmost pixel rightwards, then the rows' sums
// from the top row down, each started from the first term itself (0 + a is
// a, as r^2 is never negative).
template <class Use>
void forEachVarianceRow(const RawSamples& samples, Use use) {
    constexpr int kSpan = 2 * kNoiseRadius + 1;
    const int width = samples.width, height = samples.height;
    const std::size_t w = std::size_t(width);
    std::vector<double> squares(w), finite(w), rowSquares(w * kSpan), rowFinite(w * kSpan),
        variance(w), sum(w), n(w);
    int filled = 0;  // rows 0..filled-1 have their row sums in the ring
    const auto fillRow = [&](int y) {
        const std::size_t row = std::size_t(y) * w;
        const float* f0 = samples.frame[0] + row;
        const float* f1 = samples.frame[1] + row;
        const float* f2 = samples.frame[2] + row;
        const float* f3 = samples.frame[3] + row;
        for (std::size_t x = 0; x < w; ++x) {
            const float r = closureOf(f0[x], f1[x], f2[x], f3[x]);
            const bool isFinite = finiteFloat(r);
            squares[x] = isFinite ? static_cast<double>(r) * static_cast<double>(r) : 0.0;
            finite[x] = isFinite ? 1.0 : 0.0;
        }
        double* sumOut = &rowSquares[std::size_t(y % kSpan) * w];
        double* countOut = &rowFinite[std::size_t(y % kSpan) * w];
        // Clipped at the borders: each sum over the pixels that exist.
        const auto clipped = [&](int x) {
            const int first = std::max(0, x - kNoiseRadius);
            const int last = std::min(width - 1, x + kNoiseRadius);
            double total = squares[first], count = finite[first];
            for (int i = first + 1; i <= last; ++i) {
                total += squares[i];
                count += finite[i];
            }
            sumOut[x] = total;
            countOut[x] = count;
        };
        const int inner = std::max(kNoiseRadius, std::min(width, width - kNoiseRadius));
        for (int x = 0; x < std::min(kNoiseRadius, width); ++x) clipped(x);
        for (int x = kNoiseRadius; x < inner; ++x) {
            const double* s = &squares[std::size_t(x - kNoiseRadius)];
            const double* c = &finite[std::size_t(x - kNoiseRadius)];
            sumOut[x] = (((s[0] + s[1]) + s[2]) + s[3]) + s[4];
            countOut[x] = (((c[0] + c[1]) + c[2]) + c[3]) + c[4];
        }
        for (int x = inner; x < width; ++x) clipped(x);
    };
    static_assert(kNoiseRadius == 2, "the inner row sum is written out for five pixels");
    for (int y = 0; y < height; ++y) {
        const int first = std::max(0, y - kNoiseRadius);
        const int last = std::min(height - 1, y + kNoiseRadius);
        while (filled <= last) fillRow(filled++);
        std::copy_n(&rowSquares[std::size_t(first % kSpan) * w], w, sum.begin());
        std::copy_n(&rowFinite[std::size_t(first % kSpan) * w], w, n.begin());
        for (int j = first + 1; j <= last; ++j) {
            const double* rowSum = &rowSquares[std::size_t(j % kSpan) * w];
            const double* rowCount = &rowFinite[std::size_t(j % kSpan) * w];
            for (std::size_t x = 0; x < w; ++x) {
                sum[x] += rowSum[x];
                n[x] += rowCount[x];
            }
        }
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t x = 0; x < w; ++x) {
            // Divided whether or not any r was finite, then chosen: no
            // branch in the loop.
            const double mean = sum[x] / (4.0 * n[x]);
            variance[x] = n[x] > 0.0 ? mean : kNaN;
        }
        use(y, variance.data());
    }
}

}  // namespace

void estimateSampleVariance(const RawSamples& samples, double* variance) {
    const std::size_t w = std::size_t(samples.width);
    forEachVarianceRow(samples, [&](int y, const double* row) {
        std::copy(row, row + w, variance + std::size_t(y) * w);
    });
}

namespace {

constexpr float kNaNFloat = std::numeric_limits<float>::quiet_NaN();

// One row of pixels: each its own variances of C and S (`varianceOf(x)`),
// NaN where a sample is not finite. Branch-free, so that it runs in vector
// registers.
template <bool kFirstOrder, class Variances>
void phaseSigmaRow(const float* f0, const float* f1, const float* f2, const float* f3,
                   std::size_t count, Variances varianceOf, float* sigma, float* firstOrder) {
    for (std::size_t x = 0; x < count; ++x) {
        const float c = f0[x] - f2[x];
        const float s = f3[x] - f1[x];
        const auto [varianceC, varianceS] = varianceOf(x);
        const bool finite =
            finiteFloat(f0[x]) & finiteFloat(f1[x]) & finiteFloat(f2[x]) & finiteFloat(f3[x]);
        const PhaseSigmas value = phaseSigmaOf<kFirstOrder>(c, s, varianceC, varianceS);
        sigma[x] = finite ? value.sigma : kNaNFloat;
        if constexpr (kFirstOrder) firstOrder[x] = finite ? value.firstOrder : kNaNFloat;
    }
}

template <bool kFirstOrder>
void phaseSigmaOfFrames(const RawSamples& samples, const std::optional<NoiseModel>& model,
                        float* sigma, float* firstOrder) {
    const std::size_t w = std::size_t(samples.width);
    const auto frame = [&](int k, std::size_t row) { return samples.frame[k] + row; };
    if (model) {
        const double twiceReadSquared = 2.0 * (model->read * model->read);
        const double gain = model->gain;
        for (int y = 0; y < samples.height; ++y) {
            const std::size_t row = std::size_t(y) * w;
            const float *f0 = frame(0, row), *f1 = frame(1, row), *f2 = frame(2, row),
                        *f3 = frame(3, row);
            // Each sample's own level: variance read^2 + gain * F_k.
            const auto variances = [&](std::size_t x) {
                return std::pair{twiceReadSquared + gain * (static_cast<double>(f0[x]) + f2[x]),
                                 twiceReadSquared + gain * (static_cast<double>(f1[x]) + f3[x])};
            };
            phaseSigmaRow<kFirstOrder>(f0, f1, f2, f3, w, variances, sigma + row,
                                       firstOrder + (kFirstOrder ? row : 0));
        }
        return;
    }
    forEachVarianceRow(samples, [&](int y, const double* variance) {
        const std::size_t row = std::size_t(y) * w;
        const auto variances = [&](std::size_t x) {
            const double differenceVariance = 2.0 * variance[x];
            return std::pair{differenceVariance, differenceVariance};
        };
        phaseSigmaRow<kFirstOrder>(frame(0, row), frame(1, row), frame(2, row), frame(3, row), w,
                                   variances, sigma + row, firstOrder + (kFirstOrder ? row : 0));
    });
}

}  // namespace

void phaseSigma(const RawSamples& samples, const std::optional<NoiseModel>& model, float* sigma,
                float* firstOrder) {
    if (firstOrder) {
        phaseSigmaOfFrames<true>(samples, model, sigma, firstOrder);
    } else {
        phaseSigmaOfFrames<false>(samples, model, sigma, nullptr);
    }
}

void depthSigmaFromPhase(const float* phaseSigma, std::size_t count, float modulationFrequency,
                         double depthScale, float* depthSigma) {
    const double metresPerRadian =
        kSpeedOfLight / ((4.0 * kPi) * static_cast<double>(modulationFrequency));
    for (std::size_t p = 0; p < count; ++p) {
        depthSigma[p] =
            static_cast<float>((static_cast<double>(phaseSigma[p]) * metresPerRadian) * depthScale);
    }
}

}  // namespace tandrel
