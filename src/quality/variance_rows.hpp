// The estimated sample variance row by row, for the noise and the denoising
// alike (a private header of src/quality/).
#pragma once

#include "tandrel/quality.hpp"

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
        variance(w);
    // Rows below `filled` have their row sums in the ring.
    int filled = std::max(0, firstRow - kNoiseRadius);
    const auto fillRow = [&](int y) {
        const std::size_t row = std::size_t(y) * w;
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t p = row + x;
            const float r = closureOf(samples.frame[0][p], samples.frame[1][p], samples.frame[2][p],
                                      samples.frame[3][p]);
            const bool isFinite = std::isfinite(r);
            squares[x] = isFinite ? static_cast<double>(r) * static_cast<double>(r) : 0.0;
            finite[x] = isFinite ? 1.0 : 0.0;
        }
        double* sumOut = &rowSquares[std::size_t(y % kSpan) * w];
        double* countOut = &rowFinite[std::size_t(y % kSpan) * w];
        for (int x = 0; x < width; ++x) {
            const int first = std::max(0, x - kNoiseRadius);
            const int last = std::min(width - 1, x + kNoiseRadius);
            double sum = 0.0, n = 0.0;
            for (int i = first; i <= last; ++i) {
                sum += squares[i];
                n += finite[i];
            }
            sumOut[x] = sum;
            countOut[x] = n;
        }
    };
    for (int y = firstRow; y < endRow; ++y) {
        const int first = std::max(0, y - kNoiseRadius);
        const int last = std::min(height - 1, y + kNoiseRadius);
        while (filled <= last) fillRow(filled++);
        // The square's rows top to bottom, found in the ring once per row.
        const double* sums[kSpan];
        const double* counts[kSpan];
        int rows = 0;
        for (int j = first; j <= last; ++j, ++rows) {
            sums[rows] = &rowSquares[std::size_t(j % kSpan) * w];
            counts[rows] = &rowFinite[std::size_t(j % kSpan) * w];
        }
        for (int x = 0; x < width; ++x) {
            double sum = 0.0, n = 0.0;
            for (int j = 0; j < rows; ++j) {
                sum += sums[j][x];
                n += counts[j][x];
            }
            variance[x] = n > 0.0 ? sum / (4.0 * n) : std::numeric_limits<double>::quiet_NaN();
        }
        use(y, variance.data());
    }
}

}  // namespace tandrel::detail
