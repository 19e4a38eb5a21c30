#include "tandrel/map_io.hpp"
#include "tandrel/map_names.hpp"

namespace tandrel {

void writeMaps(const MapSet& maps, const std::string& outputBase, const std::string& outputFormat,
               const MapSetInfo& info, SyncMode sync) {
    const struct {
        const MapName& name;
        const Image& map;
        std::string unit;
    } outputs[] = {{kIntensityMap, maps.intensity, ""},
                   {kAmplitudeMap, maps.amplitude, ""},
                   {kPhaseMap, maps.phase, "rad"},
                   {kDepthMap, maps.depth, info.depthUnit}};
    OutputSet set(sync);
    for (const auto& output : outputs) {
        const MapInfo mapInfo{std::string(output.name.word), output.unit, info.modulationFrequency,
                              info.frameDataWindow};
        stageMap(set, mapFileName(outputBase, output.name, outputFormat), output.map, mapInfo,
                 outputFormat);
    }
    set.commit();
}

}  // namespace tandrel
