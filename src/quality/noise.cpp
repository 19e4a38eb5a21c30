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
#include "variance_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace tandrel {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSpeedOfLight = 300000000.0;  // m/s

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

}  // namespace

void estimateSampleVariance(const RawSamples& samples, double* variance) {
    const std::size_t w = std::size_t(samples.width);
    detail::forEachVarianceRow(samples, 0, samples.height, [&](int y, const double* row) {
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
    detail::forEachVarianceRow(samples, 0, samples.height, [&](int y, const double* variance) {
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
