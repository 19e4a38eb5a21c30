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

#include "variance_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tandrel {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSpeedOfLight = 300000000.0;  // m/s

// Var(phase) for C, S and their variances; C = S = 0 has no phase to speak
// of (infinite), a NaN anywhere stays NaN. The first-order value goes to
// `firstOrder` when asked for.
inline float phaseSigmaOf(float c, float s, double varianceC, double varianceS, float* firstOrder) {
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
    if (firstOrder) *firstOrder = static_cast<float>(std::sqrt(linear));
    return static_cast<float>(std::sqrt(linear * (1.0 + weakness)));
}

}  // namespace

void estimateSampleVariance(const RawSamples& samples, double* variance) {
    const std::size_t w = std::size_t(samples.width);
    detail::forEachVarianceRow(samples, 0, samples.height, [&](int y, const double* row) {
        std::copy(row, row + w, variance + std::size_t(y) * w);
    });
}

void phaseSigma(const RawSamples& samples, const std::optional<NoiseModel>& model, float* sigma,
                float* firstOrder) {
    const std::size_t count = samples.count();
    const float* f0 = samples.frame[0];
    const float* f1 = samples.frame[1];
    const float* f2 = samples.frame[2];
    const float* f3 = samples.frame[3];
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    if (model) {
        const double twiceReadSquared = 2.0 * (model->read * model->read);
        for (std::size_t p = 0; p < count; ++p) {
            const float c = f0[p] - f2[p];
            const float s = f3[p] - f1[p];
            // Each sample's own level: variance read^2 + gain * F_k.
            const double varianceC =
                twiceReadSquared + model->gain * (static_cast<double>(f0[p]) + f2[p]);
            const double varianceS =
                twiceReadSquared + model->gain * (static_cast<double>(f1[p]) + f3[p]);
            const bool finite = std::isfinite(f0[p]) && std::isfinite(f1[p]) &&
                                std::isfinite(f2[p]) && std::isfinite(f3[p]);
            float linear = kNaN;
            sigma[p] = finite ? phaseSigmaOf(c, s, varianceC, varianceS, &linear) : kNaN;
            if (firstOrder) firstOrder[p] = finite ? linear : kNaN;
        }
        return;
    }
    const std::size_t w = std::size_t(samples.width);
    detail::forEachVarianceRow(samples, 0, samples.height, [&](int y, const double* variance) {
        const std::size_t row = std::size_t(y) * w;
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t p = row + x;
            const float c = f0[p] - f2[p];
            const float s = f3[p] - f1[p];
            const double differenceVariance = 2.0 * variance[x];
            const bool finite = std::isfinite(f0[p]) && std::isfinite(f1[p]) &&
                                std::isfinite(f2[p]) && std::isfinite(f3[p]);
            float linear = kNaN;
            sigma[p] =
                finite ? phaseSigmaOf(c, s, differenceVariance, differenceVariance, &linear) : kNaN;
            if (firstOrder) firstOrder[p] = finite ? linear : kNaN;
        }
    });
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
