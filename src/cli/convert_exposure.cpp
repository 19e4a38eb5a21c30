#include "convert_exposure.hpp"

#include "tandrel/map_io.hpp"

#include <utility>

namespace tandrel {

void convertExposure(const RunSettings& settings, std::ostream& warnings) {
    Exposure exposure =
        readExposure(settings.inputPaths, settings.frameSelection, kTandrelProgram.name, warnings);
    const double depthScale = settings.depthUnit == "mm" ? 1000.0 : 1.0;
    // The maps take over the frames' storage: four images of frame size in
    // memory, not eight, and no page faults for new ones.
    const MapSet maps =
        computeMaps(std::move(exposure.frames), settings.modulationFrequency, depthScale);
    const MapSetInfo info{settings.modulationFrequency, exposure.dataWindow, settings.depthUnit};
    writeMaps(maps, settings.outputBase, settings.outputFormat, info, settings.sync);
}

}  // namespace tandrel
