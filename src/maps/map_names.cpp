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

const MapName* findMapName(std::string_view word) {
    for (const MapName& name : kMapNames) {
        if (name.word == word) return &name;
    }
    return nullptr;
}

}  // namespace tandrel
