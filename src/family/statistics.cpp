// Quantiles of the finite values of a map.
#include "tandrel/family/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tandrel {

std::vector<std::optional<double>> finiteQuantiles(const float* values, std::size_t count,
                                                   const std::vector<double>& qs) {
    std::vector<float> finite;
    finite.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (std::isfinite(values[k])) finite.push_back(values[k]);
    }
    std::vector<std::optional<double>> result(qs.size());
    if (finite.empty()) return result;
    // A full sort rather than nth_element per q: the same ranks, and the
    // order of several selections no longer matters.
    std::sort(finite.begin(), finite.end());
    for (std::size_t k = 0; k < qs.size(); ++k) {
        const auto rank = static_cast<std::size_t>(std::floor(qs[k] * double(finite.size() - 1)));
        result[k] = finite[std::min(rank, finite.size() - 1)];
    }
    return result;
}

std::optional<double> finiteQuantile(const float* values, std::size_t count, double q) {
    std::vector<float> finite;
    finite.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (std::isfinite(values[k])) finite.push_back(values[k]);
    }
    if (finite.empty()) return std::nullopt;
    // One rank: a selection puts the value there that the full sort would.
    const auto rank = static_cast<std::size_t>(std::floor(q * double(finite.size() - 1)));
    const auto at = finite.begin() + std::ptrdiff_t(std::min(rank, finite.size() - 1));
    std::nth_element(finite.begin(), at, finite.end());
    return *at;
}

}  // namespace tandrel
