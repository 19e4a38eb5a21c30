#include "tandrel/map_io.hpp"
#include "tandrel/map_names.hpp"

namespace tandrel {

void stageMaps(OutputSet& set, const MapSet& maps, const std::string& outputBase,
               const std::string& outputFormat, const MapSetInfo& info) {
    const struct {
        const MapName& name;
        const Image& map;
        std::string unit;
    } outputs[] = {{kIntensityMap, maps.intensity, ""},
                   {kAmplitudeMap, maps.amplitude, ""},
                   {kPhaseMap, maps.phase, "rad"},
                   {kDepthMap, maps.depth, info.depthUnit}};
    for (const auto& output : outputs) {
        const MapInfo mapInfo{std::string(output.name.word), output.unit, info.modulationFrequency,
                              info.frameDataWindow};
        stageMap(set, mapFileName(outputBase, output.name, outputFormat), output.map, mapInfo,
                 outputFormat);
    }
}

void writeMaps(const MapSet& maps, const std::string& outputBase, const std::string& outputFormat,
               const MapSetInfo& info, SyncMode sync) {
    OutputSet set(sync);
    stageMaps(set, maps, outputBase, outputFormat, info);
    set.commit();
}

}  // namespace tandrel
