// The map writers: the documented formats (cimg, raw, txt) and the exact
// float formats other tools read (exr, npy) are written here byte for byte;
// other extensions go to the image library's own writers, as long as it
// writes them in-process (never through an external program).
#include "map_formats.hpp"

#include "exr_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace tandrel {

namespace {

using cimg_library::CImg;

std::size_t pixelCount(const Image& map) {
    return static_cast<std::size_t>(map.width()) * static_cast<std::size_t>(map.height());
}

void writeRaw(const Image& map, std::FILE* out) {
    std::fwrite(map.data(), sizeof(float), pixelCount(map), out);
}

void writeCimg(const Image& map, std::FILE* out) {
    const char* byteOrder = std::endian::native == std::endian::little ? "little" : "big";
    std::fprintf(out, "%u %s %s_endian\n", 1u, "float", byteOrder);
    std::fprintf(out, "%u %u %u %u\n", map.width(), map.height(), 1u, 1u);
    writeRaw(map, out);
}

void writeText(const Image& map, std::FILE* out) {
    // "-1.17549e-38" is the longest "%g" of a float: 12 characters.
    constexpr std::size_t kMaxField = 13;
    const std::size_t width = static_cast<std::size_t>(map.width());
    std::vector<char> line(width * kMaxField + 1);
    for (int y = 0; y < map.height() && !std::ferror(out); ++y) {
        const float* row = map.data(0, y);
        char* end = line.data();
        for (std::size_t x = 0; x < width; ++x) {
            end = formatG(end, row[x]);
            *end++ = x + 1 < width ? ',' : '\n';
        }
        std::fwrite(line.data(), 1, static_cast<std::size_t>(end - line.data()), out);
    }
}

// Written by the tool: exact 32-bit floats that other tools read.
void writeExr(const Image& map, std::FILE* out) {
    writeExrFloatY(map.data(), map.width(), map.height(), out);
}

// NumPy's array file, version 1.0: numpy.load gives the (H, W) float32 map.
void writeNpy(const Image& map, std::FILE* out) {
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                         std::to_string(map.height()) + ", " + std::to_string(map.width()) +
                         "), }";
    // Magic (6), version (2) and length (2) come first; numpy pads the whole
    // preamble with spaces and a final newline to a multiple of 64 bytes.
    constexpr std::size_t kPreamble = 10;
    constexpr std::size_t kAlignment = 64;
    const std::size_t unpadded = kPreamble + header.size() + 1;
    header.append((kAlignment - unpadded % kAlignment) % kAlignment, ' ');
    header += '\n';
    const std::size_t length = header.size();
    const unsigned char preamble[kPreamble] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                               static_cast<unsigned char>(length & 0xff),
                                               static_cast<unsigned char>(length >> 8)};
    std::fwrite(preamble, 1, kPreamble, out);
    std::fwrite(header.data(), 1, header.size(), out);
    if constexpr (std::endian::native == std::endian::little) {
        writeRaw(map, out);
    } else {
        Image swapped(map);
        cimg_library::cimg::invert_endianness(swapped.data(), swapped.size());
        writeRaw(swapped, out);
    }
}

// The library's 8- and 16-bit writers convert each float with a plain cast,
// which cuts toward zero and is undefined for NaN and for values outside the
// integer range. Hand them values where that cast is defined: NaN and values
// below 0 become 0, values above `top` become `top`.
Image clampedToIntegerRange(const Image& map, float top) {
    Image clamped(map);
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

constexpr float kByteTop = 255.0f;
constexpr float kWordTop = 65535.0f;

void writeBmp(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { clampedToIntegerRange(map, kByteTop).save_bmp(m); });
}
void writeJpeg(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { clampedToIntegerRange(map, kByteTop).save_jpeg(m); });
}
void writePng(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { clampedToIntegerRange(map, kWordTop).save_png(m); });
}
void writePnm(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { clampedToIntegerRange(map, kWordTop).save_pnm(m); });
}
void writePnk(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { map.save_pnk(m); });
}
void writePfm(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { map.save_pfm(m); });
}
void writeCimgz(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { map.save_cimg(m, true); });
}
void writeInr(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { map.save_inr(m); });
}
void writeAscii(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { map.save_ascii(m); });
}
void writeCsv(const Image& map, std::FILE* out) {
    writeRendered(out, [&](std::FILE* m) { map.save_dlm(m); });
}

// A TIFF file in memory, through libtiff's client interface: libtiff seeks
// back to patch offsets, which the caller's stream need not allow, and a
// writer that fails part-way (a full disk) leaks what the library allocated.
struct TiffInMemory {
    std::vector<char> bytes;
    std::size_t position = 0;
};

extern "C" {
tmsize_t tiffRead(thandle_t handle, void* data, tmsize_t size) {
    auto& file = *static_cast<TiffInMemory*>(handle);
    const std::size_t count =
        std::min(static_cast<std::size_t>(size), file.bytes.size() - std::min(file.position, file.bytes.size()));
    std::copy_n(file.bytes.data() + file.position, count, static_cast<char*>(data));
    file.position += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t tiffWrite(thandle_t handle, void* data, tmsize_t size) {
    auto& file = *static_cast<TiffInMemory*>(handle);
    const std::size_t count = static_cast<std::size_t>(size);
    if (file.bytes.size() < file.position + count) file.bytes.resize(file.position + count);
    std::copy_n(static_cast<const char*>(data), count, file.bytes.data() + file.position);
    file.position += count;
    return size;
}
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto& file = *static_cast<TiffInMemory*>(handle);
    const toff_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.bytes.size() : 0;
    file.position = static_cast<std::size_t>(base + offset);
    return file.position;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffInMemory*>(handle)->bytes.size(); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// libtiff reports errors (a failed directory write included) only through
// its handlers, which would print them.
thread_local bool tiffFailed = false;
void recordTiffError(const char*, const char*, va_list) { tiffFailed = true; }
}

// Restores libtiff's handlers when the writer is done, however it ends.
class TiffHandlersSilenced {
  public:
    TiffHandlersSilenced()
        : error_(TIFFSetErrorHandler(recordTiffError)), warning_(TIFFSetWarningHandler(nullptr)) {
        tiffFailed = false;
    }
    ~TiffHandlersSilenced() {
        TIFFSetErrorHandler(error_);
        TIFFSetWarningHandler(warning_);
    }
    TiffHandlersSilenced(const TiffHandlersSilenced&) = delete;
    TiffHandlersSilenced& operator=(const TiffHandlersSilenced&) = delete;

  private:
    TIFFErrorHandler error_;
    TIFFErrorHandler warning_;
};

void writeTiff(const Image& map, std::FILE* out) {
    TiffInMemory file;
    {
        TiffHandlersSilenced silenced;
        // Classic TIFF addresses 4 GiB; larger maps need BigTIFF.
        const bool big = map.size() * sizeof(float) >= (std::size_t(1) << 31);
        TIFF* tiff = TIFFClientOpen("map", big ? "w8" : "w", &file, tiffRead, tiffWrite, tiffSeek,
                                    tiffClose, tiffSize, tiffMap, tiffUnmap);
        if (!tiff) throw std::runtime_error("the TIFF library cannot start a file");
        try {
            map._save_tiff(tiff, 0, 0, 0, nullptr, nullptr);  // 32-bit float, uncompressed
        } catch (...) {
            TIFFClose(tiff);
            throw;
        }
        TIFFClose(tiff);
        if (tiffFailed) throw std::runtime_error("the TIFF library reported an error");
    }
    std::fwrite(file.bytes.data(), 1, file.bytes.size(), out);
}

constexpr std::array kFormats{
    MapFormat{"cimg", writeCimg},   MapFormat{"raw", writeRaw},    MapFormat{"txt", writeText},
    MapFormat{"dlm", writeText},    MapFormat{"exr", writeExr},    MapFormat{"npy", writeNpy},
    MapFormat{"tif", writeTiff},    MapFormat{"tiff", writeTiff},  MapFormat{"pfm", writePfm},
    MapFormat{"cimgz", writeCimgz}, MapFormat{"pnk", writePnk},    MapFormat{"inr", writeInr},
    MapFormat{"asc", writeAscii},   MapFormat{"csv", writeCsv},    MapFormat{"png", writePng},
    MapFormat{"pgm", writePnm},     MapFormat{"ppm", writePnm},    MapFormat{"pnm", writePnm},
    MapFormat{"jpg", writeJpeg},    MapFormat{"jpeg", writeJpeg},  MapFormat{"jpe", writeJpeg},
    MapFormat{"jfif", writeJpeg},   MapFormat{"jif", writeJpeg},   MapFormat{"bmp", writeBmp},
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string_view formatExtension(std::string_view outputFormat) {
    const std::size_t dot = outputFormat.rfind('.');
    return dot == std::string_view::npos ? outputFormat : outputFormat.substr(dot + 1);
}

const MapFormat* findMapFormat(std::string_view extension) {
    if (extension.empty()) return &kFormats[0];
    for (const MapFormat& format : kFormats) {
        if (equalsIgnoringCase(format.name, extension)) return &format;
    }
    return nullptr;
}

std::string supportedFormatList() {
    std::string list;
    for (const MapFormat& format : kFormats) {
        if (!list.empty()) list += ", ";
        list += format.name;
    }
    return list;
}

namespace {

// The general format and precision 6, exactly as printf("%g") prints the
// value promoted to double (C locale); the reference for rare cases.
char* formatGExact(char* out, float value) {
    return std::to_chars(out, out + 16, static_cast<double>(value), std::chars_format::general, 6)
        .ptr;
}

// 10^k for k = -40..60, each the double nearest to it.
constexpr int kMinPower = -40;
constexpr double kPowersOfTen[] = {
    1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 
    1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 
    1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 
    1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 
    1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 
    1e34, 1e35, 1e36, 1e37, 1e38, 1e39, 1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49, 
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59, 1e60};

double powerOfTen(int k) { return kPowersOfTen[k - kMinPower]; }

char* appendDigits(char* out, const char* digits, int count) {
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
}

}  // namespace

char* formatG(char* out, float value) {
    // A float has 24 significant bits, so |value| * 10^(5 - X) is known in
    // double to far better than 1e-7 of a unit: its nearest integer is the six
    // significant digits printf would print, unless the product lies within
    // that error of a half, where only exact arithmetic can tell (and ties
    // need printf's own rounding). Those rare values, and infinities and NaN,
    // go through to_chars.
    const double magnitude = std::fabs(static_cast<double>(value));
    if (!(magnitude <= std::numeric_limits<double>::max())) return formatGExact(out, value);
    if (std::signbit(value)) *out++ = '-';
    if (magnitude == 0.0) {
        *out++ = '0';
        return out;
    }
    const int binaryExponent =
        static_cast<int>((std::bit_cast<std::uint64_t>(magnitude) >> 52) & 0x7ff) - 1023;
    int exponent = (binaryExponent * 78913) >> 18;  // floor(binaryExponent * log10(2))
    std::uint32_t digits = 0;
    for (;;) {
        const double scaled = magnitude * powerOfTen(5 - exponent);
        const double whole = std::floor(scaled);
        const double fraction = scaled - whole;
        if (std::fabs(fraction - 0.5) < 1e-7) {
            return formatGExact(out - std::signbit(value), value);
        }
        digits = static_cast<std::uint32_t>(whole) + (fraction > 0.5 ? 1 : 0);
        if (digits >= 1000000) {
            if (digits == 1000000 && scaled < 1000000.0) {  // rounded up to the next power
                digits = 100000;
                ++exponent;
                break;
            }
            ++exponent;
        } else if (digits < 100000) {
            --exponent;
        } else {
            break;
        }
    }

    char text[6];
    for (int i = 5; i >= 0; --i) {
        text[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    int significant = 6;
    while (significant > 1 && text[significant - 1] == '0') --significant;

    if (exponent < -4 || exponent >= 6) {
        *out++ = text[0];
        if (significant > 1) {
            *out++ = '.';
            out = appendDigits(out, text + 1, significant - 1);
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        const int power = exponent < 0 ? -exponent : exponent;
        *out++ = static_cast<char>('0' + power / 10);
        *out++ = static_cast<char>('0' + power % 10);
    } else if (exponent >= 0) {
        const int integerDigits = exponent + 1;
        out = appendDigits(out, text, integerDigits);
        if (significant > integerDigits) {
            *out++ = '.';
            out = appendDigits(out, text + integerDigits, significant - integerDigits);
        }
    } else {
        *out++ = '0';
        *out++ = '.';
        for (int i = -1; i > exponent; --i) *out++ = '0';
        out = appendDigits(out, text, significant);
    }
    return out;
}

}  // namespace tandrel
