// The pictures, which the image library writes: rendered into memory, then
// written by tandrel with its own checked writes.
#include "writers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace tandrel {

namespace {

// The library's 8- and 16-bit writers convert each float with a plain cast,
// which cuts toward zero and is undefined for NaN and for values outside the
// integer range. Hand them values where that cast is defined: NaN and values
// below 0 become 0, values above `top` become `top`.
Image clampedToIntegerRange(const Image& map, float top) {
    // A copy of its own, even of a map shared with a caller's array.
    Image clamped(map, false);
    for (float& value : clamped) value = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, top);
    return clamped;
}

// The library writers render into memory; the tool then writes the bytes to
// the caller's stream and checks that write itself. A library never meets a
// failing disk: libjpeg would end the process and libpng print its own error.
template <typename Render>
void writeRendered(std::FILE* out, Render&& render) {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* memory = ::open_memstream(&bytes, &size);
    if (!memory) throw std::bad_alloc();
    try {
        render(memory);
    } catch (...) {
        std::fclose(memory);
        std::free(bytes);
        throw;
    }
    const bool complete = std::fclose(memory) == 0;
    if (complete) std::fwrite(bytes, 1, size, out);
    std::free(bytes);
    if (!complete) throw std::bad_alloc();
}

}  // namespace

constexpr float kByteTop = 255.0f;
constexpr float kWordTop = 65535.0f;

void writeBmp(const Image& map, const MapInfo&, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { clampedToIntegerRange(map, kByteTop).save_bmp(m); });
}
void writeJpeg(const Image& map, const MapInfo&, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { clampedToIntegerRange(map, kByteTop).save_jpeg(m); });
}
// Depth in millimetres is what depth tools load as 16-bit pictures (0 means
// no depth), and flags reach 511: such maps are 16-bit whatever their
// largest value.
unsigned bytesPerSample(const MapInfo& info) {
    return info.unit == "mm" || info.map == kFlagsMap.word ? 2u : 0u;
}

void writePng(const Image& map, const MapInfo& info, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) {
        clampedToIntegerRange(map, kWordTop).save_png(m, bytesPerSample(info));
    });
}
void writePnm(const Image& map, const MapInfo& info, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) {
        clampedToIntegerRange(map, kWordTop).save_pnm(m, bytesPerSample(info));
    });
}

}  // namespace tandrel
