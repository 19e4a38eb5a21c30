// The table of map formats: one row per format word, and the one way every
// program writes a map into its output set.
#include "writers.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/family/output_set.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fcntl.h>

namespace tandrel {

namespace {

// exact: the file keeps every 32-bit pattern, and its reader gets them back.
constexpr std::array kFormats{
    MapFormat{"cimg", writeCimg, readCimgMap, MapKind::Exact, true, false, false, cimgRows},
    MapFormat{"raw", writeRaw, readRawMap, MapKind::Exact, true, false, false, rawRows},
    MapFormat{"txt", writeText, nullptr, MapKind::Text, true, false, false, textRows},
    MapFormat{"dlm", writeText, nullptr, MapKind::Text, true, false, false, textRows},
    MapFormat{"exr", writeExr, readExrMapFile, MapKind::Exact, true, true, false, exrRows},
    MapFormat{"npy", writeNpy, readNpyMap, MapKind::Exact, true, false, false, npyRows},
    MapFormat{"tif", writeTiff, readTiffMap, MapKind::Exact, true, false, false, tiffRows},
    MapFormat{"tiff", writeTiff, readTiffMap, MapKind::Exact, true, false, false, tiffRows},
    MapFormat{"pfm", writePfm, readPfmMap, MapKind::Exact, true, false, false, pfmRows},
    MapFormat{"cimgz", writeCimgz, readCimgMap, MapKind::Exact},
    MapFormat{"pnk", writePnk, readPnkMap, MapKind::Exact},
    MapFormat{"inr", writeInr, readInrMap, MapKind::Exact, true, false, false, inrRows},
    MapFormat{"asc", writeAscii, readAsciiMap, MapKind::Exact, true, false, false, asciiRows},
    MapFormat{"csv", writeCsv, readCsvMap, MapKind::Exact, true, false, false, csvRows},
    MapFormat{"png", writePng, nullptr, MapKind::Picture},
    MapFormat{"pgm", writePnm, nullptr, MapKind::Picture},
    MapFormat{"ppm", writePnm, nullptr, MapKind::Picture},
    MapFormat{"pnm", writePnm, nullptr, MapKind::Picture},
    MapFormat{"jpg", writeJpeg, nullptr, MapKind::Picture, false, false, true},
    MapFormat{"jpeg", writeJpeg, nullptr, MapKind::Picture, false, false, true},
    MapFormat{"jpe", writeJpeg, nullptr, MapKind::Picture, false, false, true},
    MapFormat{"jfif", writeJpeg, nullptr, MapKind::Picture, false, false, true},
    MapFormat{"jif", writeJpeg, nullptr, MapKind::Picture, false, false, true},
    MapFormat{"bmp", writeBmp, nullptr, MapKind::Picture, false, false, true},
};

// Only ASCII letters are folded, so the result does not depend on the locale. The sizes are
// compared first because std::equal walks b as far as a goes and would run past a shorter b.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::span<const MapFormat> mapFormats() { return kFormats; }

std::string formatWords(MapKind kind, std::string_view separator) {
    std::string words;
    for (const MapFormat& format : kFormats) {
        if (format.kind != kind) continue;
        if (!words.empty()) words += separator;
        words += format.name;
    }
    return words;
}

std::string formatWordsHelp(std::string_view indent, std::size_t firstColumn, std::size_t width) {
    const std::string text = "exact 32-bit: " + formatWords(MapKind::Exact) +
                             "; text: " + formatWords(MapKind::Text) +
                             "; pictures (whole numbers): " + formatWords(MapKind::Picture);
    return wrapText(text, indent, firstColumn, width);
}

// What follows the last dot, or the whole text when there is none: "depth.tiff" and "tiff" both
// give "tiff". A trailing dot gives an empty word, which findMapFormat takes as its default.
std::string_view formatExtension(std::string_view outputFormat) {
    const std::size_t dot = outputFormat.rfind('.');
    return dot == std::string_view::npos ? outputFormat : outputFormat.substr(dot + 1);
}

// An empty word stands for the first row, cimg, so that row has to stay first. An unknown word
// gives nullptr, which callers must test; otherwise the pointer is into the constant table and
// stays valid for the whole run.
const MapFormat* findMapFormat(std::string_view extension) {
    if (extension.empty()) return &kFormats[0];
    for (const MapFormat& format : kFormats) {
        if (equalsIgnoringCase(format.name, extension)) return &format;
    }
    return nullptr;
}

bool formatRecordsInfo(std::string_view formatWord) {
    const MapFormat* format = findMapFormat(formatExtension(formatWord));
    return format && format->recordsInfo;
}

std::string supportedFormatList() {
    std::string list;
    for (const MapFormat& format : kFormats) {
        if (!list.empty()) list += ", ";
        list += format.name;
    }
    return list;
}

// The lookup for callers that cannot go on without a format: an unknown word ends in failUsage,
// blamed on the subject, with the full list of words. The dereference below relies on failUsage
// not returning.
const MapFormat& formatForWord(std::string_view formatWord, std::string_view subject) {
    const MapFormat* format = findMapFormat(formatExtension(formatWord));
    if (!format) {
        failUsage(std::string(subject), "unsupported output format '" + std::string(formatWord) +
                                            "': use one of " + supportedFormatList());
    }
    return *format;
}

// The word is looked up before the maps, so an unknown one fails even when the list of maps is
// empty.
void checkFormatHolds(std::span<const MapName* const> maps, std::string_view formatWord,
                      std::string_view subject) {
    const MapFormat& format = formatForWord(formatWord, subject);
    if (!format.bytes) return;
    for (const MapName* map : maps) {
        if (map->word != kFlagsMap.word) continue;
        failUsage(std::string(subject),
                  "a flags map's values reach past 255, which " + std::string(format.name) +
                      " cannot keep: write it as png or pnm (16-bit) or an exact format");
    }
}

// Asks for blocks from the stream's position onward, so that a full disk or quota shows before the
// rows are written. FALLOC_FL_KEEP_SIZE leaves the file's length to the writes themselves. Where
// the file system refuses the call for another reason, or the stream has no file, nothing is
// reserved and writing goes on.
void reserveFileSpace(std::FILE* out, std::uint64_t bytes) {
    // Any other refusal is no failure of the writes: errno kept.
    const int saved = errno;
    const int descriptor = ::fileno(out);
    const long start = std::ftell(out);
    // The bound is the maximum minus start because start plus bytes could overflow. errno is
    // looked at last, once fallocate has failed, so an older value cannot pass for a full disk.
    if (descriptor >= 0 && start >= 0 && bytes > 0 &&
        bytes <= std::uint64_t(std::numeric_limits<off_t>::max()) - std::uint64_t(start) &&
        ::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, off_t(start), off_t(bytes)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT)) {
        // writeChecked's words for a write that fails so.
        throw std::runtime_error(std::strerror(errno));
    }
    // A refusal that does not count must leave no trace: writeChecked takes errno as the reason
    // when the stream has failed.
    errno = saved;
}

// Runs one writer and turns what it throws, or an error left in the stream, into a failure that
// names the path. A writer may ignore the result of fwrite, as FloatRows does in write, because
// the stream's error flag is read after it returns.
void writeChecked(std::FILE* out, const std::string& path, const std::function<void()>& write) {
    // Cleared so that an error from earlier work is not given as the reason; if it is still 0
    // after a failure, EIO is reported.
    errno = 0;
    try {
        write();
        // Said now, while errno still holds why (a full disk, a size limit).
        if (std::ferror(out))
            failFile(path, std::string("cannot write: ") + std::strerror(errno != 0 ? errno : EIO));
    } catch (const cimg_library::CImgException&) {
        failFile(path, std::string("cannot write: ") + std::strerror(errno != 0 ? errno : EIO));
    } catch (const Failure&) {
        // Passed on as it is, so that a failure already worded for the user does not get a second
        // "cannot write" in front.
        throw;
    } catch (const std::exception& e) {
        // OpenEXR and the tool's own writers explain the failure themselves.
        failFile(path, std::string("cannot write: ") + e.what());
    }
}

void writeStagedMap(std::FILE* out, const std::string& path, const Image& map, const MapInfo& info,
                    const MapFormat& format) {
    writeChecked(out, path, [&] { format.write(map, info, out); });
}

void stageMap(OutputSet& set, const std::string& path, const Image& map, const MapInfo& info,
              std::string_view formatWord) {
    // The word is resolved before set.add, so an unsupported one fails with no output added to the
    // set.
    const MapFormat& format = formatForWord(formatWord, path);
    writeStagedMap(set.add(path), path, map, info, format);
}

}  // namespace tandrel
