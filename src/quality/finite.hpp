// Whether a float is a number and not infinite, from its bits: loops over
// pixels run in vector registers with this, where std::isfinite is a call
// per value. A private header of src/quality/.
#pragma once

#include <bit>
#include <cstdint>

namespace tandrel {

inline bool finiteFloat(float value) {
    return (std::bit_cast<std::uint32_t>(value) & 0x7f800000u) != 0x7f800000u;
}

}  // namespace tandrel
