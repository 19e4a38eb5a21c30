/*
 * Joins map words, suffixes and units into file names and message texts, and looks a map up by its
 * word in the shared table.
 */
#include "tandrel/maps/map_names.hpp"

namespace tandrel {

std::string mapFileName(std::string_view outputBase, const MapName& map, std::string_view format) {
    std::string name(outputBase);
    name += map.suffix;
    name += '.';
    name += format;
    return name;
}

std::string frequencyBase(std::string_view outputBase, std::uint64_t hertz) {
    return std::string(outputBase) + "_f" + std::to_string(hertz);
}

// A depth unit comes back as the caller's own view, so the text behind depthUnit must outlive the
// result.
std::string_view unitText(const MapName& map, std::string_view depthUnit) {
    switch (map.unit) {
    case MapUnit::Radians:
        return "rad";
    case MapUnit::DepthUnit:
        return depthUnit;
    case MapUnit::FrameUnits:
    case MapUnit::None:
        break;
    }
    return "";
}

// The match is exact, case included. The result points into the table, and null means an unknown
// word.
const MapName* findMapName(std::string_view word) {
    for (const MapName& name : kMapNames) {
        if (name.word == word) return &name;
    }
    return nullptr;
}

std::string mapWordList(std::span<const MapName> maps) {
    std::string text;
    for (const MapName& map : maps) {
        if (!text.empty()) text += ", ";
        text += map.word;
    }
    return text;
}

std::string mapFileList(std::string_view base, std::span<const MapName> maps) {
    std::string text;
    for (const MapName& map : maps) {
        if (!text.empty()) text += ", ";
        text += base;
        text += map.suffix;
    }
    return text;
}

}  // namespace tandrel
