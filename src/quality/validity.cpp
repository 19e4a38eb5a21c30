/*
 * Collects per-pixel verdicts in a shared byte mask and then blanks the flagged depths: the mark
 * passes OR into `invalid`, so they add up in whatever order they run, while clearInvalidDepth
 * only reads the mask and so has to come after them.
 */
#include "tandrel/quality/validity.hpp"

#include <limits>

namespace tandrel {

void markSaturated(const float* samples, std::size_t count, double level, std::uint8_t* invalid) {
    for (std::size_t i = 0; i < count; ++i) {
        // A sample equal to the level marks; a NaN compares false and does not.
        invalid[i] |= static_cast<std::uint8_t>(static_cast<double>(samples[i]) >= level);
    }
}

// Written as "not at least", so that NaN marks too.
void markWeak(const float* amplitude, std::size_t count, double minimum, std::uint8_t* invalid) {
    for (std::size_t i = 0; i < count; ++i) {
        invalid[i] |= static_cast<std::uint8_t>(!(static_cast<double>(amplitude[i]) >= minimum));
    }
}

void markLargeResidual(const float* residual, std::size_t count, double maximum,
                       std::uint8_t* invalid) {
    for (std::size_t i = 0; i < count; ++i) {
        invalid[i] |= static_cast<std::uint8_t>(!(static_cast<double>(residual[i]) <= maximum));
    }
}

void clearInvalidDepth(float* depth, std::size_t count, const std::uint8_t* invalid) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i < count; ++i) {
        if (invalid[i]) depth[i] = kNaN;
    }
}

}  // namespace tandrel
