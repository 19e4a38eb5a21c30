// Quantiles of the finite values of a map, as the batch's figures and
// tandrel-cloud's summary quote them.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tandrel {

// The value at rank floor(q * (n - 1)) of the finite values sorted
// ascending (no interpolation: a value the map holds); none without one.
std::optional<double> finiteQuantile(const float* values, std::size_t count, double q);
// The same for several q at once, one sort.
std::vector<std::optional<double>> finiteQuantiles(const float* values, std::size_t count,
                                                   const std::vector<double>& qs);

}  // namespace tandrel
