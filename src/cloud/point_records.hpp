// What the PLY and PCD writers share: point records packed into a buffer and
// written in large blocks, and floats as text that reads back exactly.
#pragma once

#include "tandrel/cloud/cloud.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace tandrel::cloud_detail {

// The properties of one point, in file order.
inline std::size_t fieldCount(const PointCloud& cloud) { return 3 + cloud.attached.size(); }

// One plane per property, in file order.
inline std::vector<const float*> planesOf(const PointCloud& cloud) {
    std::vector<const float*> planes = {cloud.x.data(), cloud.y.data(), cloud.z.data()};
    for (const PointCloud::Property& property : cloud.attached) {
        planes.push_back(property.values.data());
    }
    return planes;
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

enum class Pixels { WithPoint, Every };

// Moves past a record just stored only when its pixel counts: compaction
// without a branch per point.
template <std::size_t kFields, Pixels kPixels>
float* nextRecord(float* record, bool hasPoint) {
    if constexpr (kPixels == Pixels::Every) return record + kFields;
    return record + (hasPoint ? kFields : 0);
}

// The records of pixels [pixel, end) from the planes, interleaved into
// `record`; returns the end of what was stored. Each record store may write
// one float past a three-field record (its space must exist). Three or four
// fields take the vector path; more, a plain loop over `fields`.
template <std::size_t kFields, Pixels kPixels>
float* packRecords(const float* const* planes, std::size_t fields, std::size_t pixel,
                   std::size_t end, float* record) {
    const float* z = planes[2];
    if constexpr (kFields == 0) {
        for (; pixel < end; ++pixel) {
            for (std::size_t field = 0; field < fields; ++field) {
                record[field] = planes[field][pixel];
            }
            record += kPixels == Pixels::Every || z[pixel] == z[pixel] ? fields : 0;
        }
        return record;
    }
#if defined(__SSE2__)
    // Four pixels at a time: a 4 x 4 transpose turns four planes into four
    // records.
    for (; pixel + 4 <= end; pixel += 4) {
        __m128 first = _mm_loadu_ps(planes[0] + pixel);
        __m128 second = _mm_loadu_ps(planes[1] + pixel);
        __m128 third = _mm_loadu_ps(z + pixel);
        __m128 fourth = kFields == 4 ? _mm_loadu_ps(planes[3] + pixel) : _mm_setzero_ps();
        const int present = _mm_movemask_ps(_mm_cmpord_ps(third, third));
        _MM_TRANSPOSE4_PS(first, second, third, fourth);
        _mm_storeu_ps(record, first);
        record = nextRecord<kFields, kPixels>(record, present & 1);
        _mm_storeu_ps(record, second);
        record = nextRecord<kFields, kPixels>(record, present & 2);
        _mm_storeu_ps(record, third);
        record = nextRecord<kFields, kPixels>(record, present & 4);
        _mm_storeu_ps(record, fourth);
        record = nextRecord<kFields, kPixels>(record, present & 8);
    }
#endif
    for (; pixel < end; ++pixel) {
        for (std::size_t field = 0; field < kFields; ++field) record[field] = planes[field][pixel];
        record = nextRecord<kFields, kPixels>(record, z[pixel] == z[pixel]);
    }
    return record;
}

// Writes the records of the pixels in blocks of a few megabytes: fewer,
// larger writes measured faster than blocks that stay in the cache.
template <std::size_t kFields, Pixels kPixels>
void writeBinaryRecordsOf(const PointCloud& cloud, std::FILE* out) {
    constexpr std::size_t kBlockPoints = 1 << 18;
    std::vector<const float*> planes = planesOf(cloud);
    const std::size_t fields = planes.size();
    planes.push_back(nullptr);  // the vector path reads a fourth plane's pointer
    const std::size_t pixels = cloud.pixelCount();
    // Left uninitialised: every float written out is stored first.
    const std::unique_ptr<float[]> buffer(new float[kBlockPoints * fields + 1]);
    float* block = buffer.get();
    for (std::size_t pixel = 0; pixel < pixels; pixel += kBlockPoints) {
        const std::size_t blockEnd = std::min(pixels, pixel + kBlockPoints);
        const float* stored =
            packRecords<kFields, kPixels>(planes.data(), fields, pixel, blockEnd, block);
        writeLittleEndian(block, std::size_t(stored - block), out);
    }
}

template <Pixels kPixels>
void writeBinaryRecords(const PointCloud& cloud, std::FILE* out) {
    switch (fieldCount(cloud)) {
    case 3:
        writeBinaryRecordsOf<3, kPixels>(cloud, out);
        break;
    case 4:
        writeBinaryRecordsOf<4, kPixels>(cloud, out);
        break;
    default:
        writeBinaryRecordsOf<0, kPixels>(cloud, out);
        break;
    }
}

// Nine significant digits: enough for every float to read back to the same
// value. NaN is "nan" (what PCL's and Open3D's text readers take).
inline void appendFloat(std::string& text, float value) {
    char digits[32];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 9);
    text.append(digits, result.ptr);
}

template <Pixels kPixels>
void writeTextRecords(const PointCloud& cloud, std::FILE* out) {
    const std::vector<const float*> planes = planesOf(cloud);
    std::string text;
    for (std::size_t pixel = 0; pixel < cloud.pixelCount(); ++pixel) {
        if (kPixels == Pixels::WithPoint && !cloud.hasPoint(pixel)) continue;
        for (std::size_t field = 0; field < planes.size(); ++field) {
            if (field > 0) text += ' ';
            appendFloat(text, planes[field][pixel]);
        }
        text += '\n';
        if (text.size() > (1 << 16)) {
            std::fwrite(text.data(), 1, text.size(), out);
            text.clear();
        }
    }
    std::fwrite(text.data(), 1, text.size(), out);
}

// Records with colour (PLY): the float fields, then red, green, blue as
// bytes; one point at a time, for the pixels that have a point.
inline void writeColouredRecords(const PointCloud& cloud, bool binary, std::FILE* out) {
    const std::vector<const float*> planes = planesOf(cloud);
    std::string bytes;
    for (std::size_t pixel = 0; pixel < cloud.pixelCount(); ++pixel) {
        if (!cloud.hasPoint(pixel)) continue;
        const unsigned char* rgb = &cloud.colours[3 * pixel];
        for (std::size_t field = 0; field < planes.size(); ++field) {
            if (binary) {
                std::uint32_t bits;
                std::memcpy(&bits, &planes[field][pixel], 4);
                if constexpr (std::endian::native == std::endian::big) {
                    bits = __builtin_bswap32(bits);
                }
                bytes.append(reinterpret_cast<const char*>(&bits), 4);
            } else {
                if (field > 0) bytes += ' ';
                appendFloat(bytes, planes[field][pixel]);
            }
        }
        if (binary) {
            bytes.append(reinterpret_cast<const char*>(rgb), 3);
        } else {
            for (int c = 0; c < 3; ++c) bytes += ' ' + std::to_string(int(rgb[c]));
            bytes += '\n';
        }
        if (bytes.size() > (1 << 16)) {
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            bytes.clear();
        }
    }
    std::fwrite(bytes.data(), 1, bytes.size(), out);
}

}  // namespace tandrel::cloud_detail
