// The phase's noise for frames at any shifts: the model's, or an estimate
// from the residuals of the least-squares fit pooled over a square. Every
// pixel's value is computed from its own square alone, in a fixed order,
// so bands of rows on any number of threads give the same bits.
#include "tandrel/quality/quality.hpp"

#include "tandrel/family/threads.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace tandrel {

bool shiftNoiseKnown(const PhaseShifts& shifts, const std::optional<NoiseModel>& model) {
    return model.has_value() || shifts.count() > 3;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One pixel's fit of (B, c, s), or NaN where a sample is not finite.
struct Fit {
    double offset, cosine, sine;
};

Fit fitOf(const PhaseShifts& shifts, std::span<const float* const> frames, std::size_t p) {
    Fit fit{0, 0, 0};
    bool finite = true;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const double sample = frames[k][p];
        finite = finite && std::isfinite(sample);
        fit.offset = fit.offset + shifts.fitOffset[k] * sample;
        fit.cosine = fit.cosine + shifts.fitCosine[k] * sample;
        fit.sine = fit.sine + shifts.fitSine[k] * sample;
    }
    if (!finite) fit = {kNaN, kNaN, kNaN};
    return fit;
}

// The residual sum of squares of pixel p's fit; NaN where a sample is not finite.
double residualSquares(const PhaseShifts& shifts, std::span<const float* const> frames,
                       std::size_t p) {
    const Fit fit = fitOf(shifts, frames, p);
    double sum = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const double fitted =
            (fit.offset + fit.cosine * shifts.cosine[k]) - fit.sine * shifts.sine[k];
        const double residual = double(frames[k][p]) - fitted;
        sum = sum + residual * residual;
    }
    return sum;
}

}  // namespace

void shiftPhaseSigma(const PhaseShifts& shifts, std::span<const float* const> frames, int width,
                     int height, const std::optional<NoiseModel>& model, float* sigma,
                     float* firstOrder) {
    const std::size_t w = std::size_t(width), count = w * std::size_t(height);
    const double freedom = double(shifts.count()) - 3.0;
    std::vector<double> squares;
    if (!model) {
        squares.resize(count);
        forEachBand(count, 256, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p)
                squares[p] = residualSquares(shifts, frames, p);
        });
    }
    forEachBand(std::size_t(height), 1, [&](std::size_t firstRow, std::size_t endRow) {
        for (std::size_t y = firstRow; y < endRow; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t p = y * w + x;
                const Fit fit = fitOf(shifts, frames, p);
                double varianceC, varianceS, covariance;
                if (model) {
                    varianceC = varianceS = covariance = 0;
                    const double readSquared = model->read * model->read;
                    for (std::size_t k = 0; k < frames.size(); ++k) {
                        const double v = readSquared + model->gain * double(frames[k][p]);
                        varianceC = varianceC + (shifts.fitCosine[k] * shifts.fitCosine[k]) * v;
                        varianceS = varianceS + (shifts.fitSine[k] * shifts.fitSine[k]) * v;
                        covariance = covariance + (shifts.fitCosine[k] * shifts.fitSine[k]) * v;
                    }
                } else {
                    // The square, clipped at the border, row by row, left to right.
                    double sum = 0, finite = 0;
                    const std::size_t top = y < std::size_t(kNoiseRadius) ? 0 : y - kNoiseRadius;
                    const std::size_t left = x < std::size_t(kNoiseRadius) ? 0 : x - kNoiseRadius;
                    const std::size_t bottom = std::min(std::size_t(height) - 1, y + kNoiseRadius);
                    const std::size_t right = std::min(w - 1, x + kNoiseRadius);
                    for (std::size_t row = top; row <= bottom; ++row) {
                        for (std::size_t column = left; column <= right; ++column) {
                            const double value = squares[row * w + column];
                            if (std::isfinite(value)) {
                                sum = sum + value;
                                finite = finite + 1;
                            }
                        }
                    }
                    const double variance = sum / (freedom * finite);
                    varianceC = variance * shifts.varianceC;
                    varianceS = variance * shifts.varianceS;
                    covariance = variance * shifts.covarianceCS;
                }
                const double c = fit.cosine, s = fit.sine;
                const double power = c * c + s * s;
                const double linear =
                    (((c * c) * varianceS + (s * s) * varianceC) - 2.0 * ((c * s) * covariance)) /
                    (power * power);
                const double whole = linear * (1.0 + (varianceC + varianceS) / power);
                sigma[p] = static_cast<float>(std::sqrt(whole));
                if (firstOrder) firstOrder[p] = static_cast<float>(std::sqrt(linear));
            }
        }
    });
}

}  // namespace tandrel
