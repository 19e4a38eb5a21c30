// What the PLY and PCD writers share: point records packed into a buffer and
// written in large blocks, and floats as text that reads back exactly.
#pragma once

#include "tandrel/cloud.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tandrel::cloud_detail {

// The properties of one point, in file order.
inline std::size_t fieldCount(const PointCloud& cloud) {
    return cloud.attachedName.empty() ? 3 : 4;
}

inline void fieldsOf(const PointCloud& cloud, std::size_t pixel, float* fields) {
    fields[0] = cloud.x[pixel];
    fields[1] = cloud.y[pixel];
    fields[2] = cloud.z[pixel];
    if (!cloud.attachedName.empty()) fields[3] = cloud.attached[pixel];
}

// The floats of `count` fields as little-endian bytes.
inline void writeLittleEndian(float* fields, std::size_t count, std::FILE* out) {
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &fields[i], 4);
            bits = __builtin_bswap32(bits);
            std::memcpy(&fields[i], &bits, 4);
        }
    }
    std::fwrite(fields, sizeof(float), count, out);
}

// Writes the records of the pixels `include` accepts, in blocks of a few
// hundred kilobytes: one fwrite per block keeps the per-point cost at a copy.
template <typename Include>
void writeBinaryRecords(const PointCloud& cloud, Include include, std::FILE* out) {
    constexpr std::size_t kBlockFloats = 1 << 16;
    const std::size_t fields = fieldCount(cloud);
    std::vector<float> block(kBlockFloats);
    std::size_t used = 0;
    for (std::size_t pixel = 0; pixel < cloud.pixelCount(); ++pixel) {
        if (!include(pixel)) continue;
        fieldsOf(cloud, pixel, block.data() + used);
        used += fields;
        if (used + fields > kBlockFloats) {
            writeLittleEndian(block.data(), used, out);
            used = 0;
        }
    }
    writeLittleEndian(block.data(), used, out);
}

// Nine significant digits: enough for every float to read back to the same
// value. NaN is "nan" (what PCL's and Open3D's text readers take).
inline void appendFloat(std::string& text, float value) {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value,
                                      std::chars_format::general, 9);
    text.append(digits, result.ptr);
}

template <typename Include>
void writeTextRecords(const PointCloud& cloud, Include include, std::FILE* out) {
    const std::size_t fields = fieldCount(cloud);
    std::string text;
    float values[4];
    for (std::size_t pixel = 0; pixel < cloud.pixelCount(); ++pixel) {
        if (!include(pixel)) continue;
        fieldsOf(cloud, pixel, values);
        for (std::size_t field = 0; field < fields; ++field) {
            if (field > 0) text += ' ';
            appendFloat(text, values[field]);
        }
        text += '\n';
        if (text.size() > (1 << 16)) {
            std::fwrite(text.data(), 1, text.size(), out);
            text.clear();
        }
    }
    std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace tandrel::cloud_detail
