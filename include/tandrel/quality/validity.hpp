// Which pixels of a depth map to trust: pure marking passes over arrays. A
// mark is a byte, 1 for invalid; passes only ever set marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tandrel {

struct ValidityRules {
    std::optional<double> minAmplitude;  // an amplitude below it is invalid
    std::optional<double> saturation;    // a raw sample at or above it is invalid
    std::optional<double> maxResidual;   // a residual above it is invalid (depth unit)
    bool any() const { return minAmplitude || saturation || maxResidual; }
    bool operator==(const ValidityRules&) const = default;
};

// A raw sample that reaches `level` (sample >= level, the float widened to
// double) marks its pixel.
void markSaturated(const float* samples, std::size_t count, double level, std::uint8_t* invalid);

// An amplitude below `minimum`, or not a number, marks its pixel; the float
// map's value is compared, widened to double.
void markWeak(const float* amplitude, std::size_t count, double minimum, std::uint8_t* invalid);

// A residual above `maximum`, or not a number, marks its pixel.
void markLargeResidual(const float* residual, std::size_t count, double maximum,
                       std::uint8_t* invalid);

// Depth becomes NaN wherever a pixel is marked.
void clearInvalidDepth(float* depth, std::size_t count, const std::uint8_t* invalid);

}  // namespace tandrel
