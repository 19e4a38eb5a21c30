// The per-pixel test of motion within one exposure, shared by its own pass
// and tandrel's sigma pass. A private header of src/quality/.
#pragma once

namespace tandrel {

// The float sum's rounding, squared per unit of sum^2: the floor of the
// limit, so that noise-free frames (whose r is their rounding) flag nothing.
inline constexpr float kSumRounding = 0x1p-40f;

// Four samples and three unknowns: r = (F0 + F2) - (F1 + F3) is zero but for
// noise when the samples see one scene. Every step a float operation
// rounded once; NaN anywhere reads as no motion.
[[gnu::always_inline]] inline bool movedWithin(float f0, float f1, float f2, float f3,
                                               float interceptLimit, float slopeLimit) {
    const float even = f0 + f2;
    const float odd = f1 + f3;
    const float r = even - odd;
    const float sum = even + odd;
    const float limit = (interceptLimit + slopeLimit * sum) + (sum * sum) * kSumRounding;
    return r * r > limit;
}

}  // namespace tandrel
