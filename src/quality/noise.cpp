// Each pixel's predicted noise.
//
// With four samples and three unknowns (offset, and the two parts of the
// cosine), r = (F0 + F2) - (F1 + F3) is zero but for noise, for one surface
// and for any mix of surfaces alike: it measures the noise with no
// calibration. One pixel's r is one draw; pooling r^2 over a small square
// makes it an estimate.
//
// Steps and precisions of the sigma: r in float ((F0 + F2), (F1 + F3),
// their difference); r^2 in float; the square's sum in float, first along
// each row of the square (left to right), then the row sums top to bottom;
// the count of finite r beside it (whole numbers, exact). The phase's
// variance in float from C = F0 - F2, S = F3 - F1 and P = C^2 + S^2, with one
// division per pixel: from the estimate V1 = sum / ((2 n) P), from the model
// V1 = (C^2 Var(S) + S^2 Var(C)) (1/P) (1/P); then V = V1 (1 + 2 V1), or
// V1 (1 + (Var(C) + Var(S)) (1/P)); the square root in float (correctly
// rounded, as every step: the same bits on any machine), the depth's sigma
// that times one float factor. The denoising's estimate (the sample
// variance) takes the same sums in double: r^2, both sums and sum / (4 n).
#include "tandrel/quality/quality.hpp"

#include "finite.hpp"
#include "tandrel/family/constants.hpp"
#include "tandrel/family/threads.hpp"
#include "variance_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

namespace tandrel {

namespace {

constexpr double kPi = 3.141592653589793;

double metresPerRadianOf(float modulationFrequency) {
    return kSpeedOfLight / ((4.0 * kPi) * static_cast<double>(modulationFrequency));
}

// The factor from the phase's sigma to the depth's, rounded to float once.
float depthPerRadianOf(float modulationFrequency, double depthScale) {
    return static_cast<float>(metresPerRadianOf(modulationFrequency) * depthScale);
}

}  // namespace

namespace detail {

namespace {

// The kernels' bodies, for double and float alike.
template <class Real>
[[gnu::always_inline]] inline std::size_t closureSquares(const float* f0, const float* f1,
                                                         const float* f2, const float* f3,
                                                         std::size_t count, Real* squares,
                                                         Real* finite) {
    // An integer sum, in any order.
    std::uint32_t finiteCount = 0;
    for (std::size_t x = 0; x < count; ++x) {
        const float even = f0[x] + f2[x];
        const float odd = f1[x] + f3[x];
        const float r = even - odd;
        const bool isFinite = finiteFloat(r);
        squares[x] = isFinite ? static_cast<Real>(r) * static_cast<Real>(r) : Real(0);
        finite[x] = isFinite ? Real(1) : Real(0);
        finiteCount += isFinite ? 1 : 0;
    }
    return finiteCount;
}

template <class Real>
[[gnu::always_inline]] inline void fiveSums(const Real* __restrict squares,
                                            const Real* __restrict finite, std::size_t count,
                                            Real* __restrict sumOut, Real* __restrict countOut) {
    for (std::size_t x = 0; x < count; ++x) {
        const Real* s = squares + x;
        const Real* c = finite + x;
        sumOut[x] = (((s[0] + s[1]) + s[2]) + s[3]) + s[4];
        countOut[x] = (((c[0] + c[1]) + c[2]) + c[3]) + c[4];
    }
}

// The five rows' pointers come as arguments: read from an array inside the
// loop, they keep the compiler from running it in vector registers.
template <class Real>
[[gnu::always_inline]] inline void fiveRows(const Real* __restrict s0, const Real* __restrict s1,
                                            const Real* __restrict s2, const Real* __restrict s3,
                                            const Real* __restrict s4, const Real* __restrict c0,
                                            const Real* __restrict c1, const Real* __restrict c2,
                                            const Real* __restrict c3, const Real* __restrict c4,
                                            std::size_t count, Real* __restrict sum,
                                            Real* __restrict n) {
    for (std::size_t x = 0; x < count; ++x) {
        sum[x] = (((s0[x] + s1[x]) + s2[x]) + s3[x]) + s4[x];
        n[x] = (((c0[x] + c1[x]) + c2[x]) + c3[x]) + c4[x];
    }
}

template <class Real>
[[gnu::always_inline]] inline void fiveRowsSum(const Real* __restrict s0, const Real* __restrict s1,
                                               const Real* __restrict s2, const Real* __restrict s3,
                                               const Real* __restrict s4, std::size_t count,
                                               Real* __restrict sum) {
    for (std::size_t x = 0; x < count; ++x) sum[x] = (((s0[x] + s1[x]) + s2[x]) + s3[x]) + s4[x];
}

}  // namespace

TANDREL_WIDER_VECTORS
std::size_t closureSquaresRow(const float* f0, const float* f1, const float* f2, const float* f3,
                              std::size_t count, double* squares, double* finite) {
    return closureSquares(f0, f1, f2, f3, count, squares, finite);
}
TANDREL_WIDER_VECTORS
std::size_t closureSquaresRow(const float* f0, const float* f1, const float* f2, const float* f3,
                              std::size_t count, float* squares, float* finite) {
    return closureSquares(f0, f1, f2, f3, count, squares, finite);
}

TANDREL_WIDER_VECTORS
void fiveSumsRow(const double* squares, const double* finite, std::size_t count, double* sumOut,
                 double* countOut) {
    fiveSums(squares, finite, count, sumOut, countOut);
}
TANDREL_WIDER_VECTORS
void fiveSumsRow(const float* squares, const float* finite, std::size_t count, float* sumOut,
                 float* countOut) {
    fiveSums(squares, finite, count, sumOut, countOut);
}

TANDREL_WIDER_VECTORS
void sumsOfFiveRows(const double* const* sums, const double* const* counts, std::size_t count,
                    double* sum, double* n) {
    fiveRows(sums[0], sums[1], sums[2], sums[3], sums[4], counts[0], counts[1], counts[2],
             counts[3], counts[4], count, sum, n);
}
TANDREL_WIDER_VECTORS
void sumsOfFiveRows(const float* const* sums, const float* const* counts, std::size_t count,
                    float* sum, float* n) {
    fiveRows(sums[0], sums[1], sums[2], sums[3], sums[4], counts[0], counts[1], counts[2],
             counts[3], counts[4], count, sum, n);
}

namespace {

constexpr double kNaNDouble = std::numeric_limits<double>::quiet_NaN();

// Divided whether or not any r was finite, then chosen: no branch.
inline double varianceOf(double sum, double n) {
    const double mean = sum / (4.0 * n);
    return n > 0.0 ? mean : kNaNDouble;
}

}  // namespace

TANDREL_WIDER_VECTORS
void sumOfFiveRows(const double* const* sums, std::size_t count, double* sum) {
    fiveRowsSum(sums[0], sums[1], sums[2], sums[3], sums[4], count, sum);
}
TANDREL_WIDER_VECTORS
void sumOfFiveRows(const float* const* sums, std::size_t count, float* sum) {
    fiveRowsSum(sums[0], sums[1], sums[2], sums[3], sums[4], count, sum);
}

TANDREL_WIDER_VECTORS
void varianceOfSums(const double* sum, const double* n, std::size_t count, double* variance) {
    for (std::size_t x = 0; x < count; ++x) variance[x] = varianceOf(sum[x], n[x]);
}

}  // namespace detail

void estimateSampleVariance(const RawSamples& samples, double* variance) {
    const std::size_t w = std::size_t(samples.width);
    detail::forEachVarianceRow(samples, 0, samples.height, [&](int y, const double* row) {
        std::copy(row, row + w, variance + std::size_t(y) * w);
    });
}

namespace {

constexpr float kNaNFloat = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinityFloat = std::numeric_limits<float>::infinity();

// Where a row's values go: the phase's sigma (and its first-order value),
// or the depth's sigma (the phase's times the depth per radian) with the
// invalid-sample flag.
struct SigmaOut {
    float* sigma = nullptr;
    float* firstOrder = nullptr;
    FlagWord* flags = nullptr;
    float depthPerRadian = 1;
};

// A pixel's first-order phase variance V1 and the whole V.
struct PhaseVariance {
    float firstOrder, whole;
};

// One row of pixels, each from its own C and S and power P = C^2 + S^2
// (`varianceOf(x, c, s, power)` gives V1 and V), NaN where a sample is not
// finite. Single precision with no branches, so that it runs eight pixels
// to a vector register.
template <bool kFirstOrder, bool kDepth, class Variance>
[[gnu::always_inline]] inline void sigmaRow(const float* __restrict f0, const float* __restrict f1,
                                            const float* __restrict f2, const float* __restrict f3,
                                            std::size_t count, Variance varianceOf,
                                            const SigmaOut& out) {
    // Local copies, so that the compiler sees that no output overlaps
    // another or the samples.
    float* __restrict sigmaOut = out.sigma;
    float* __restrict firstOrderOut = out.firstOrder;
    FlagWord* __restrict flags = out.flags;
    const float depthPerRadian = out.depthPerRadian;
    for (std::size_t x = 0; x < count; ++x) {
        const float c = f0[x] - f2[x];
        const float s = f3[x] - f1[x];
        const float power = c * c + s * s;
        const PhaseVariance variance = varianceOf(x, c, s, power);
        const bool finite =
            finiteFloat(f0[x]) & finiteFloat(f1[x]) & finiteFloat(f2[x]) & finiteFloat(f3[x]);
        const float sigma = finite ? std::sqrt(variance.whole) : kNaNFloat;
        if constexpr (kDepth) {
            sigmaOut[x] = sigma * depthPerRadian;
            flags[x] |= finite ? 0 : static_cast<FlagWord>(kInvalidSampleFlag.bit);
        } else {
            sigmaOut[x] = sigma;
        }
        if constexpr (kFirstOrder)
            firstOrderOut[x] = finite ? std::sqrt(variance.firstOrder) : kNaNFloat;
    }
}

// A row with the estimate: Var(C) = Var(S) = v, twice the sample variance
// sum / (4 n), so V1 = (C^2 v + S^2 v) / P^2 = v / P = sum / ((2 n) P), one
// division; and V = V1 (1 + 2 v / P) = V1 (1 + 2 V1). Where no r of the
// square is finite, sum = n = 0 and V1 = 0 / 0 is NaN.
template <bool kFirstOrder, bool kDepth>
[[gnu::always_inline]] inline void estimatedRow(const float* f0, const float* f1, const float* f2,
                                                const float* f3, const float* __restrict sum,
                                                const float* __restrict n, std::size_t count,
                                                const SigmaOut& out) {
    const auto variance = [&](std::size_t x, float, float, float power) {
        const float firstOrder = sum[x] / ((2.0f * n[x]) * power);
        // The measured power holds the noise's own power too, so the
        // first-order variance falls short where the signal is weak (by
        // 15 % in sigma at a cosine twice the noise); the second-order
        // factor brings it back.
        return PhaseVariance{firstOrder, firstOrder * (1.0f + 2.0f * firstOrder)};
    };
    sigmaRow<kFirstOrder, kDepth>(f0, f1, f2, f3, count, variance, out);
}

// A row with the model: each sample's own level, variance read^2 + gain * F_k,
// so Var(C) = 2 read^2 + gain (F0 + F2) and Var(S) = 2 read^2 + gain (F1 + F3);
// V1 = (C^2 Var(S) + S^2 Var(C)) / P^2 and V = V1 (1 + (Var(C) + Var(S)) / P)
// with one reciprocal of P. Infinite where P = 0: no phase to speak of.
template <bool kFirstOrder, bool kDepth>
[[gnu::always_inline]] inline void modelledRow(const float* f0, const float* f1, const float* f2,
                                               const float* f3, float twiceReadSquared, float gain,
                                               std::size_t count, const SigmaOut& out) {
    const auto variance = [&](std::size_t x, float c, float s, float power) {
        const float varianceC = twiceReadSquared + gain * (f0[x] + f2[x]);
        const float varianceS = twiceReadSquared + gain * (f1[x] + f3[x]);
        const float reciprocal = 1.0f / power;
        const float numerator = (c * c) * varianceS + (s * s) * varianceC;
        const float linear = power == 0.0f ? kInfinityFloat : (numerator * reciprocal) * reciprocal;
        const float weakness = (varianceC + varianceS) * reciprocal;
        return PhaseVariance{linear, linear * (1.0f + weakness)};
    };
    sigmaRow<kFirstOrder, kDepth>(f0, f1, f2, f3, count, variance, out);
}

// The row kernels for wider vectors: one per case, as target clones are
// made of plain functions.
TANDREL_WIDER_VECTORS
void estimatedPhaseRow(const float* f0, const float* f1, const float* f2, const float* f3,
                       const float* sum, const float* n, std::size_t count, const SigmaOut& out) {
    estimatedRow<false, false>(f0, f1, f2, f3, sum, n, count, out);
}
TANDREL_WIDER_VECTORS
void estimatedPhaseRowWithFirstOrder(const float* f0, const float* f1, const float* f2,
                                     const float* f3, const float* sum, const float* n,
                                     std::size_t count, const SigmaOut& out) {
    estimatedRow<true, false>(f0, f1, f2, f3, sum, n, count, out);
}
TANDREL_WIDER_VECTORS
void estimatedDepthRow(const float* f0, const float* f1, const float* f2, const float* f3,
                       const float* sum, const float* n, std::size_t count, const SigmaOut& out) {
    estimatedRow<false, true>(f0, f1, f2, f3, sum, n, count, out);
}
TANDREL_WIDER_VECTORS
void modelledPhaseRow(const float* f0, const float* f1, const float* f2, const float* f3,
                      float twiceReadSquared, float gain, std::size_t count, const SigmaOut& out) {
    modelledRow<false, false>(f0, f1, f2, f3, twiceReadSquared, gain, count, out);
}
TANDREL_WIDER_VECTORS
void modelledPhaseRowWithFirstOrder(const float* f0, const float* f1, const float* f2,
                                    const float* f3, float twiceReadSquared, float gain,
                                    std::size_t count, const SigmaOut& out) {
    modelledRow<true, false>(f0, f1, f2, f3, twiceReadSquared, gain, count, out);
}
TANDREL_WIDER_VECTORS
void modelledDepthRow(const float* f0, const float* f1, const float* f2, const float* f3,
                      float twiceReadSquared, float gain, std::size_t count, const SigmaOut& out) {
    modelledRow<false, true>(f0, f1, f2, f3, twiceReadSquared, gain, count, out);
}

using EstimatedRow = void (*)(const float*, const float*, const float*, const float*, const float*,
                              const float*, std::size_t, const SigmaOut&);
using ModelledRow = void (*)(const float*, const float*, const float*, const float*, float, float,
                             std::size_t, const SigmaOut&);

// Rows [firstRow, endRow): the model's values, or the estimate's, each row
// through its kernel with `out` moved to the row.
void sigmaRows(const RawSamples& samples, const std::optional<NoiseModel>& model, int firstRow,
               int endRow, EstimatedRow estimated, ModelledRow modelled, const SigmaOut& out,
               const std::function<void(int)>& rowDone = {}) {
    const std::size_t w = std::size_t(samples.width);
    const auto frame = [&](int k, std::size_t row) { return samples.frame[k] + row; };
    const auto rowOut = [&](std::size_t row) {
        SigmaOut moved = out;
        moved.sigma += row;
        if (moved.firstOrder) moved.firstOrder += row;
        if (moved.flags) moved.flags += row;
        return moved;
    };
    if (model) {
        const auto twiceReadSquared = static_cast<float>(2.0 * (model->read * model->read));
        const auto gain = static_cast<float>(model->gain);
        for (int y = firstRow; y < endRow; ++y) {
            const std::size_t row = std::size_t(y) * w;
            modelled(frame(0, row), frame(1, row), frame(2, row), frame(3, row), twiceReadSquared,
                     gain, w, rowOut(row));
            if (rowDone) rowDone(y);
        }
        return;
    }
    detail::forEachSquareSumRow<float>(
        samples, firstRow, endRow, [&](int y, const float* sum, const float* n) {
            const std::size_t row = std::size_t(y) * w;
            estimated(frame(0, row), frame(1, row), frame(2, row), frame(3, row), sum, n, w,
                      rowOut(row));
            // The estimate has read this row's samples for its sums before
            // (the ring runs kNoiseRadius rows ahead) and reads them no more.
            if (rowDone) rowDone(y);
        });
}

// Bands of rows, one per thread: each row's values are its own, and the
// estimate's sums are those of the whole image in any band.
void sigmaInBands(const RawSamples& samples, const std::optional<NoiseModel>& model,
                  EstimatedRow estimated, ModelledRow modelled, const SigmaOut& out) {
    if (samples.width <= 0) return;
    forEachBand(std::size_t(samples.height), 1, [&](std::size_t begin, std::size_t end) {
        sigmaRows(samples, model, int(begin), int(end), estimated, modelled, out);
    });
}

}  // namespace

void phaseSigma(const RawSamples& samples, const std::optional<NoiseModel>& model, float* sigma,
                float* firstOrder) {
    SigmaOut out;
    out.sigma = sigma;
    out.firstOrder = firstOrder;
    if (firstOrder) {
        sigmaInBands(samples, model, estimatedPhaseRowWithFirstOrder,
                     modelledPhaseRowWithFirstOrder, out);
    } else {
        sigmaInBands(samples, model, estimatedPhaseRow, modelledPhaseRow, out);
    }
}

void depthSigmaAndSampleFlags(const RawSamples& samples, const std::optional<NoiseModel>& model,
                              float modulationFrequency, double depthScale, float* depthSigma,
                              FlagWord* flags, const std::function<void(int)>& rowDone) {
    SigmaOut out;
    out.sigma = depthSigma;
    out.flags = flags;
    out.depthPerRadian = depthPerRadianOf(modulationFrequency, depthScale);
    if (!rowDone) return sigmaInBands(samples, model, estimatedDepthRow, modelledDepthRow, out);
    if (samples.width <= 0) return;
    sigmaRows(samples, model, 0, samples.height, estimatedDepthRow, modelledDepthRow, out, rowDone);
}

void depthSigmaFromPhase(const float* phaseSigma, std::size_t count, float modulationFrequency,
                         double depthScale, float* depthSigma) {
    const float depthPerRadian = depthPerRadianOf(modulationFrequency, depthScale);
    for (std::size_t p = 0; p < count; ++p) depthSigma[p] = phaseSigma[p] * depthPerRadian;
}

}  // namespace tandrel
