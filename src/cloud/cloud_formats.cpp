// The cloud formats, selected by the output's extension.
#include "tandrel/cloud/cloud.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

namespace tandrel {

namespace {

// One table pairs each extension word with its writer. Lookup by word, lookup by path and the word
// list for messages all walk it, so a row added here reaches all three.
constexpr CloudFormat kCloudFormats[] = {
    {"ply", writePly},
    {"pcd", writePcd},
};

bool sameWordIgnoringCase(std::string_view a, std::string_view b) {
    // The four-iterator std::equal also compares lengths, so "pl" does not match "ply". The casts
    // keep std::tolower defined for negative chars.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char left, char right) {
        return std::tolower(static_cast<unsigned char>(left)) ==
               std::tolower(static_cast<unsigned char>(right));
    });
}

}  // namespace

std::size_t PointCloud::pointCount() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < pixelCount(); ++i) count += hasPoint(i);
    return count;
}

const CloudFormat* findCloudFormat(std::string_view extension) {
    for (const CloudFormat& format : kCloudFormats) {
        if (sameWordIgnoringCase(format.name, extension)) return &format;
    }
    return nullptr;
}

std::string cloudFormatWords(std::string_view separator, std::string_view prefix) {
    std::string words;
    for (const CloudFormat& format : kCloudFormats) {
        if (!words.empty()) words += separator;
        words += prefix;
        words += format.name;
    }
    return words;
}

const CloudFormat* cloudFormatOfPath(std::string_view path) {
    const std::string extension = std::filesystem::path(path).extension().string();
    // extension() keeps its dot: "scene.PLY" gives ".PLY", looked up as "PLY". The empty case goes
    // first because substr(1) would throw on it.
    return extension.empty() ? nullptr : findCloudFormat(std::string_view(extension).substr(1));
}

}  // namespace tandrel
