// Reading maps back: every format that keeps the 32-bit floats exactly.
#include "writers.hpp"

#include "tandrel/failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

namespace tandrel {

namespace {

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return lower;
}

std::ifstream openBinary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) failFile(path, std::strerror(errno != 0 ? errno : ENOENT));
    return in;
}

// Reads exactly `map`'s values and checks that nothing follows them.
void readValues(std::ifstream& in, const std::string& path, Image& map, const char* layout) {
    const auto bytes = static_cast<std::streamsize>(map.size() * sizeof(float));
    in.read(reinterpret_cast<char*>(map.data()), bytes);
    if (in.gcount() != bytes || in.peek() != std::char_traits<char>::eof()) {
        failFile(path, "the file does not hold " + std::to_string(map.width()) + "x" +
                           std::to_string(map.height()) + " " + layout);
    }
}

Image readRaw(const std::string& path, std::optional<std::pair<int, int>> size) {
    if (!size) failUsage(path, "raw maps have no header: give their size with --size WxH");
    std::ifstream in = openBinary(path);
    Image map(static_cast<unsigned>(size->first), static_cast<unsigned>(size->second), 1, 1);
    readValues(in, path, map, "32-bit floats");
    return map;
}

// NumPy's array file as tandrel writes it: little-endian float32, C order, 2-D.
Image readNpy(const std::string& path) {
    std::ifstream in = openBinary(path);
    char magic[8] = {};
    in.read(magic, sizeof magic);
    if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) failFile(path, "not a NumPy array file");
    const int lengthBytes = magic[6] == 1 ? 2 : 4;
    std::size_t length = 0;
    for (int i = 0; i < lengthBytes; ++i) {
        length |= std::size_t(static_cast<unsigned char>(in.get())) << (8 * i);
    }
    if (!in || length > 65536) failFile(path, "damaged NumPy header");
    std::string header(length, '\0');
    in.read(header.data(), static_cast<std::streamsize>(length));
    if (!in || header.find("'descr': '<f4'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos) {
        failFile(path, "not a little-endian float32 array in C order");
    }
    long height = 0;
    long width = 0;
    const std::size_t shape = header.find("'shape': (");
    if (shape == std::string::npos ||
        std::sscanf(header.c_str() + shape, "'shape': (%ld, %ld)", &height, &width) != 2 ||
        width <= 0 || height <= 0 || width * height > (1L << 31)) {
        failFile(path, "not a 2-D array");
    }
    Image map(static_cast<unsigned>(width), static_cast<unsigned>(height), 1, 1);
    readValues(in, path, map, "float32 values");
    return map;
}

// The image library's loaders, for the formats it writes for tandrel.
Image readWithLibrary(const std::string& path, std::string_view extension) {
    // Failures come back as one line from the program, never printed by the
    // library as well.
    cimg_library::cimg::exception_mode(0);
    Image map;
    try {
        if (extension == "cimg" || extension == "cimgz") {
            map.load_cimg(path.c_str());
        } else if (extension == "tif" || extension == "tiff") {
            map.load_tiff(path.c_str());
        } else if (extension == "pfm") {
            map.load_pfm(path.c_str());
        } else if (extension == "pnk") {
            map.load_pnm(path.c_str());  // the PNM loader reads CImg's float P9 too
        } else if (extension == "inr") {
            map.load_inr(path.c_str());
        } else if (extension == "asc") {
            map.load_ascii(path.c_str());
        } else {
            map.load_dlm(path.c_str());
        }
    } catch (const cimg_library::CImgException&) {
        std::ifstream exists(path);
        failFile(path, exists ? "not a readable " + std::string(extension) + " map"
                              : std::string(std::strerror(ENOENT)));
    }
    if (map.is_empty() || map.depth() != 1 || map.spectrum() != 1) {
        failFile(path, "not a single 2-D map");
    }
    return map;
}

}  // namespace

LoadedMap readMap(const std::string& path, std::optional<std::pair<int, int>> rawSize) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const std::string extension =
        (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            ? std::string()
            : lowerCase(std::string_view(path).substr(dot + 1));
    const MapFormat* format = findMapFormat(extension);
    if (extension.empty() || !format || !format->exact) {
        failUsage(path, "cannot read maps of this format: use cimg, cimgz, raw, npy, exr, tif, "
                        "tiff, pfm, pnk, inr, asc or csv");
    }
    if (extension == "exr") return readExrMap(path);
    LoadedMap loaded;
    if (extension == "raw") {
        loaded.values = readRaw(path, rawSize);
    } else if (extension == "npy") {
        loaded.values = readNpy(path);
    } else {
        loaded.values = readWithLibrary(path, extension);
    }
    return loaded;
}

}  // namespace tandrel
