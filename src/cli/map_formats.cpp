// The map writers: the documented formats (cimg, raw, txt) are written here
// byte for byte; other extensions go to the image library's own writers, as
// long as it writes them in-process (never through an external program).
#include "map_formats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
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

// Library writers that take a stream.
void writeBmp(const Image& map, std::FILE* out) { map.save_bmp(out); }
void writeJpeg(const Image& map, std::FILE* out) { map.save_jpeg(out); }
void writePng(const Image& map, std::FILE* out) { map.save_png(out); }
void writePnm(const Image& map, std::FILE* out) { map.save_pnm(out); }
void writePnk(const Image& map, std::FILE* out) { map.save_pnk(out); }
void writePfm(const Image& map, std::FILE* out) { map.save_pfm(out); }
void writeCimgz(const Image& map, std::FILE* out) { map.save_cimg(out, true); }
void writeInr(const Image& map, std::FILE* out) { map.save_inr(out); }
void writeAscii(const Image& map, std::FILE* out) { map.save_ascii(out); }
void writeCsv(const Image& map, std::FILE* out) { map.save_dlm(out); }

// libtiff opens the file by name.
void writeTiff(const Image& map, const char* path) { map.save_tiff(path); }

constexpr std::array kFormats{
    MapFormat{"cimg", writeCimg, nullptr},   MapFormat{"raw", writeRaw, nullptr},
    MapFormat{"txt", writeText, nullptr},    MapFormat{"dlm", writeText, nullptr},
    MapFormat{"asc", writeAscii, nullptr},   MapFormat{"csv", writeCsv, nullptr},
    MapFormat{"bmp", writeBmp, nullptr},     MapFormat{"jpg", writeJpeg, nullptr},
    MapFormat{"jpeg", writeJpeg, nullptr},   MapFormat{"jpe", writeJpeg, nullptr},
    MapFormat{"jfif", writeJpeg, nullptr},   MapFormat{"jif", writeJpeg, nullptr},
    MapFormat{"png", writePng, nullptr},     MapFormat{"pgm", writePnm, nullptr},
    MapFormat{"ppm", writePnm, nullptr},     MapFormat{"pnm", writePnm, nullptr},
    MapFormat{"pnk", writePnk, nullptr},     MapFormat{"pfm", writePfm, nullptr},
    MapFormat{"cimgz", writeCimgz, nullptr}, MapFormat{"inr", writeInr, nullptr},
    MapFormat{"tif", nullptr, writeTiff},    MapFormat{"tiff", nullptr, writeTiff},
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

char* formatG(char* out, float value) {
    // printf promotes the float to double; to_chars with the general format
    // and precision 6 is defined to print what "%g" prints, "-nan" included.
    return std::to_chars(out, out + 16, static_cast<double>(value), std::chars_format::general, 6)
        .ptr;
}

}  // namespace tandrel
