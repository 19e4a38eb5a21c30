// The estimated sample variance row by row, for the noise and the denoising
// alike (a private header of src/quality/).
#pragma once

#include "tandrel/quality/quality.hpp"

#include "finite.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tandrel::detail {

// The row kernels, in noise.cpp (built for wider vectors where the
// processor has them; each lane's operations are its own, so the bits are
// those of one pixel at a time).
//
// Each in double (the denoising's estimate) and in float (the sigma's).
//
// r^2 of each pixel of a row (0 where r is not finite) and 1 or 0 for
// whether it is; returns the count of finite r.
std::size_t closureSquaresRow(const float* f0, const float* f1, const float* f2, const float* f3,
                              std::size_t count, double* squares, double* finite);
std::size_t closureSquaresRow(const float* f0, const float* f1, const float* f2, const float* f3,
                              std::size_t count, float* squares, float* finite);
// out[x] = (((in[x] + in[x+1]) + in[x+2]) + in[x+3]) + in[x+4], x < count,
// for the squares and the counts alike.
void fiveSumsRow(const double* squares, const double* finite, std::size_t count, double* sumOut,
                 double* countOut);
void fiveSumsRow(const float* squares, const float* finite, std::size_t count, float* sumOut,
                 float* countOut);
// The square's sum of r^2 and count of finite r for each pixel, from the
// row sums of its five rows added top to bottom: (((s0 + s1) + s2) + s3) + s4.
void sumsOfFiveRows(const double* const* sums, const double* const* counts, std::size_t count,
                    double* sum, double* n);
void sumsOfFiveRows(const float* const* sums, const float* const* counts, std::size_t count,
                    float* sum, float* n);
// The sums alone, where every r of the five rows is finite (their counts
// are those of any such row).
void sumOfFiveRows(const double* const* sums, std::size_t count, double* sum);
void sumOfFiveRows(const float* const* sums, std::size_t count, float* sum);
// The variance of each pixel from its square's sum and count: sum / (4 n),
// NaN where n = 0.
void varianceOfSums(const double* sum, const double* n, std::size_t count, double* variance);

// Rows [firstRow, endRow) of the estimate's sums, in `Real`: the row sums of the square
// for the rows it spans live in a ring of 2 * kNoiseRadius + 1 rows, so no
// image-sized buffer is needed; each output row goes to `use(y, sum, n)`.
// The sums are taken in the order the step list gives, whatever the ring's
// slot and whichever row the range starts at, so a band of rows gets the
// bits the whole image gets.
template <class Real, class Use>
void forEachSquareSumRow(const RawSamples& samples, int firstRow, int endRow, Use use) {
    constexpr int kSpan = 2 * kNoiseRadius + 1;
    const int width = samples.width, height = samples.height;
    const std::size_t w = std::size_t(width);
    std::vector<Real> squares(w), finite(w), rowSquares(w * kSpan), rowFinite(w * kSpan), sum(w),
        n(w);
    // Rows below `filled` have their row sums in the ring; `whole[slot]`
    // where every r of the slot's row is finite. The count of a square of
    // five such rows is the same for each of them (`wholeCount`, taken
    // from the first such square met), so their counts are not added up.
    int filled = std::max(0, firstRow - kNoiseRadius);
    bool whole[kSpan] = {};
    std::vector<Real> wholeCount;
    const auto fillRow = [&](int y) {
        const std::size_t row = std::size_t(y) * w;
        whole[y % kSpan] = closureSquaresRow(samples.frame[0] + row, samples.frame[1] + row,
                                             samples.frame[2] + row, samples.frame[3] + row, w,
                                             squares.data(), finite.data()) == w;
        Real* sumOut = &rowSquares[std::size_t(y % kSpan) * w];
        Real* countOut = &rowFinite[std::size_t(y % kSpan) * w];
        // Each sum from its leftmost pixel rightwards, started from that
        // term itself (0 + a is a: r^2 is never negative); clipped at the
        // borders to the pixels that exist.
        const auto clipped = [&](int x) {
            const int first = std::max(0, x - kNoiseRadius);
            const int last = std::min(width - 1, x + kNoiseRadius);
            Real total = squares[first], count = finite[first];
            for (int i = first + 1; i <= last; ++i) {
                total += squares[i];
                count += finite[i];
            }
            sumOut[x] = total;
            countOut[x] = count;
        };
        const int inner = std::max(kNoiseRadius, std::min(width, width - kNoiseRadius));
        for (int x = 0; x < std::min(kNoiseRadius, width); ++x) clipped(x);
        if (inner > kNoiseRadius) {
            fiveSumsRow(squares.data(), finite.data(), std::size_t(inner - kNoiseRadius),
                        sumOut + kNoiseRadius, countOut + kNoiseRadius);
        }
        for (int x = inner; x < width; ++x) clipped(x);
    };
    static_assert(kNoiseRadius == 2, "the inner row sum is written out for five pixels");
    for (int y = firstRow; y < endRow; ++y) {
        const int first = std::max(0, y - kNoiseRadius);
        const int last = std::min(height - 1, y + kNoiseRadius);
        while (filled <= last) fillRow(filled++);
        if (last - first == 2 * kNoiseRadius) {
            const Real* sums[kSpan];
            const Real* counts[kSpan];
            bool allWhole = true;
            for (int j = 0; j < kSpan; ++j) {
                sums[j] = &rowSquares[std::size_t((first + j) % kSpan) * w];
                counts[j] = &rowFinite[std::size_t((first + j) % kSpan) * w];
                allWhole = allWhole && whole[(first + j) % kSpan];
            }
            if (allWhole) {
                if (wholeCount.empty()) {
                    wholeCount.resize(w);
                    sumsOfFiveRows(sums, counts, w, sum.data(), wholeCount.data());
                } else {
                    sumOfFiveRows(sums, w, sum.data());
                }
                use(y, sum.data(), wholeCount.data());
                continue;
            }
            sumsOfFiveRows(sums, counts, w, sum.data(), n.data());
        } else {
            // The square's rows top to bottom, the first copied (0 + a is a).
            std::copy_n(&rowSquares[std::size_t(first % kSpan) * w], w, sum.begin());
            std::copy_n(&rowFinite[std::size_t(first % kSpan) * w], w, n.begin());
            for (int j = first + 1; j <= last; ++j) {
                const Real* rowSum = &rowSquares[std::size_t(j % kSpan) * w];
                const Real* rowCount = &rowFinite[std::size_t(j % kSpan) * w];
                for (std::size_t x = 0; x < w; ++x) {
                    sum[x] += rowSum[x];
                    n[x] += rowCount[x];
                }
            }
        }
        use(y, sum.data(), n.data());
    }
}

// The same rows as sample variances: each output row goes to `use(y, variance)`.
template <class Use>
void forEachVarianceRow(const RawSamples& samples, int firstRow, int endRow, Use use) {
    std::vector<double> variance(std::size_t(samples.width));
    forEachSquareSumRow<double>(samples, firstRow, endRow,
                                [&](int y, const double* sum, const double* n) {
                                    varianceOfSums(sum, n, variance.size(), variance.data());
                                    use(y, variance.data());
                                });
}

}  // namespace tandrel::detail
