#include "tandrel/map_names.hpp"

namespace tandrel {

std::string mapFileName(std::string_view outputBase, const MapName& map, std::string_view format) {
    std::string name(outputBase);
    name += map.suffix;
    name += '.';
    name += format;
    return name;
}

const MapName* findMapName(std::string_view word) {
    for (const MapName& name : kMapNames) {
        if (name.word == word) return &name;
    }
    return nullptr;
}

}  // namespace tandrel
