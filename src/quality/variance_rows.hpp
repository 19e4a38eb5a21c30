// The estimated sample variance row by row, for the noise and the denoising
// alike (a private header of src/quality/).
#pragma once

#include "tandrel/quality.hpp"

#include "finite.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tandrel::detail {

inline float closureOf(float f0, float f1, float f2, float f3) {
    const float even = f0 + f2;
    const float odd = f1 + f3;
    return even - odd;
}

// Rows [firstRow, endRow) of the estimate: the row sums of the square for
// the rows it spans live in a ring of 2 * kNoiseRadius + 1 rows, so no
// image-sized buffer is needed; each output row goes to `use(y, variance)`.
// The sums are taken in the order the step list gives, whatever the ring's
// slot and whichever row the range starts at, so a band of rows gets the
// bits the whole image gets.
template <class Use>
void forEachVarianceRow(const RawSamples& samples, int firstRow, int endRow, Use use) {
    constexpr int kSpan = 2 * kNoiseRadius + 1;
    const int width = samples.width, height = samples.height;
    const std::size_t w = std::size_t(width);
    std::vector<double> squares(w), finite(w), rowSquares(w * kSpan), rowFinite(w * kSpan),
        variance(w), sum(w), n(w);
    // Rows below `filled` have their row sums in the ring.
    int filled = std::max(0, firstRow - kNoiseRadius);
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
        // Each sum from its leftmost pixel rightwards, started from that
        // term itself (0 + a is a: r^2 is never negative); clipped at the
        // borders to the pixels that exist.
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
    for (int y = firstRow; y < endRow; ++y) {
        const int first = std::max(0, y - kNoiseRadius);
        const int last = std::min(height - 1, y + kNoiseRadius);
        while (filled <= last) fillRow(filled++);
        // The square's rows top to bottom, the first copied (0 + a is a).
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

}  // namespace tandrel::detail
