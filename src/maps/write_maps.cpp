#include "tandrel/map_io.hpp"
#include "tandrel/map_names.hpp"

#include <stdexcept>
#include <vector>

namespace tandrel {

namespace {

const Image& conversionMap(const MapSet& maps, const MapName& name) {
    if (name.word == kIntensityMap.word) return maps.intensity;
    if (name.word == kAmplitudeMap.word) return maps.amplitude;
    if (name.word == kPhaseMap.word) return maps.phase;
    if (name.word == kDepthMap.word) return maps.depth;
    throw std::logic_error("tandrel computes no " + std::string(name.word) + " map");
}

}  // namespace

void stageNamedMaps(OutputSet& set, std::span<const NamedMap> maps, const std::string& outputBase,
                    const std::string& outputFormat, const MapSetInfo& info) {
    for (const NamedMap& map : maps) {
        const MapInfo mapInfo{std::string(map.name->word),
                              std::string(unitText(*map.name, info.depthUnit)),
                              info.modulationFrequency, info.frameDataWindow, info.calibration};
        stageMap(set, mapFileName(outputBase, *map.name, outputFormat), *map.values, mapInfo,
                 outputFormat);
    }
}

void stageMaps(OutputSet& set, const MapSet& maps, const std::string& outputBase,
               const std::string& outputFormat, const MapSetInfo& info) {
    std::vector<NamedMap> named;
    for (const MapName& name : kConversionMaps)
        named.push_back({&name, &conversionMap(maps, name)});
    stageNamedMaps(set, named, outputBase, outputFormat, info);
}

void writeMaps(const MapSet& maps, const std::string& outputBase, const std::string& outputFormat,
               const MapSetInfo& info, SyncMode sync) {
    OutputSet set(sync);
    stageMaps(set, maps, outputBase, outputFormat, info);
    set.commit();
}

}  // namespace tandrel
