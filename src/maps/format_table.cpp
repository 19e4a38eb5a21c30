// The table of map formats: one row per format word, and the one way every
// program writes a map into its output set.
#include "writers.hpp"

#include "tandrel/failure.hpp"
#include "tandrel/output_set.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tandrel {

namespace {

// exact: the file keeps every 32-bit pattern, and readMap reads it back.
constexpr std::array kFormats{
    MapFormat{"cimg", writeCimg, true},   MapFormat{"raw", writeRaw, true},
    MapFormat{"txt", writeText, false},   MapFormat{"dlm", writeText, false},
    MapFormat{"exr", writeExr, true},     MapFormat{"npy", writeNpy, true},
    MapFormat{"tif", writeTiff, true},    MapFormat{"tiff", writeTiff, true},
    MapFormat{"pfm", writePfm, true},     MapFormat{"cimgz", writeCimgz, true},
    MapFormat{"pnk", writePnk, true},     MapFormat{"inr", writeInr, true},
    MapFormat{"asc", writeAscii, true},   MapFormat{"csv", writeCsv, true},
    MapFormat{"png", writePng, false},    MapFormat{"pgm", writePnm, false},
    MapFormat{"ppm", writePnm, false},    MapFormat{"pnm", writePnm, false},
    MapFormat{"jpg", writeJpeg, false},   MapFormat{"jpeg", writeJpeg, false},
    MapFormat{"jpe", writeJpeg, false},   MapFormat{"jfif", writeJpeg, false},
    MapFormat{"jif", writeJpeg, false},   MapFormat{"bmp", writeBmp, false},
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

const MapFormat& formatForWord(std::string_view formatWord, std::string_view subject) {
    const MapFormat* format = findMapFormat(formatExtension(formatWord));
    if (!format) {
        failUsage(std::string(subject), "unsupported output format '" + std::string(formatWord) +
                                            "': use one of " + supportedFormatList());
    }
    return *format;
}

void stageMap(OutputSet& set, const std::string& path, const Image& map, const MapInfo& info,
              std::string_view formatWord) {
    const MapFormat& format = formatForWord(formatWord, path);
    std::FILE* out = set.add(path);
    errno = 0;
    try {
        format.write(map, info, out);
        // Said now, while errno still holds why (a full disk, a size limit).
        if (std::ferror(out)) failFile(path, std::string("cannot write: ") + std::strerror(errno != 0 ? errno : EIO));
    } catch (const cimg_library::CImgException&) {
        failFile(path, std::string("cannot write: ") + std::strerror(errno != 0 ? errno : EIO));
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& e) {
        // OpenEXR and the tool's own writers explain the failure themselves.
        failFile(path, std::string("cannot write: ") + e.what());
    }
}

}  // namespace tandrel
