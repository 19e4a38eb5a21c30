// The span of a map's colour scale.
#include "tandrel/preview/preview.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tandrel {

namespace {

// The q-quantile of `values`, linear between neighbours;
// `values` is reordered only as far as nth_element needs.
double quantile(std::vector<float>& values, double q) {
    const double position = q * double(values.size() - 1);
    const std::size_t below = std::size_t(position);
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(below), values.end());
    const double lower = values[below];
    if (below + 1 >= values.size()) return lower;
    // The next value up is the smallest of those after `below`.
    const double upper =
        *std::min_element(values.begin() + std::ptrdiff_t(below) + 1, values.end());
    return lower + (upper - lower) * (position - double(below));
}

}  // namespace

ColourRange percentileRange(std::span<const float> values, double lowFraction,
                            double highFraction) {
    std::vector<float> finite;
    finite.reserve(values.size());
    for (float v : values) {
        if (std::isfinite(v)) finite.push_back(v);
    }
    if (finite.empty()) return {};

    const auto [smallest, largest] = std::minmax_element(finite.begin(), finite.end());
    const double minimum = *smallest;
    const double maximum = *largest;
    if (minimum == maximum) return {ColourRange::Kind::Constant, minimum, maximum};

    double low = quantile(finite, lowFraction);
    double high = quantile(finite, highFraction);
    if (!(low < high)) {
        low = minimum;
        high = maximum;
    }
    return {ColourRange::Kind::Spread, low, high};
}

double scalePosition(const ColourRange& range, double value) {
    if (range.kind != ColourRange::Kind::Spread) return 0.5;
    return std::clamp((value - range.low) / (range.high - range.low), 0.0, 1.0);
}

}  // namespace tandrel
