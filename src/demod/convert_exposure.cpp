// tandrel's work: one exposure's frames in, its four maps out.
#include "tandrel/demod.hpp"
#include "tandrel/convert_exposure.hpp"

#include "tandrel/map_io.hpp"
#include "tandrel/validity.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace tandrel {

void convertExposure(const RunSettings& settings, std::ostream& warnings) {
    Exposure exposure =
        readExposure(settings.inputPaths, settings.frame.selection, kTandrelProgram.name, warnings);
    const double depthScale = settings.frame.depthUnit == "mm" ? 1000.0 : 1.0;
    // Saturation is read from the samples before the maps take them over.
    const ValidityRules& validity = settings.validity;
    std::vector<std::uint8_t> invalid(validity.any() ? exposure.frames[0].size() : 0, 0);
    if (validity.saturation) {
        for (const Image& samples : exposure.frames) {
            markSaturated(samples.data(), samples.size(), *validity.saturation, invalid.data());
        }
    }
    // The maps take over the frames' storage: four images of frame size in
    // memory, not eight, and no page faults for new ones.
    MapSet maps =
        computeMaps(std::move(exposure.frames), settings.modulationFrequency, depthScale);
    if (validity.minAmplitude) {
        markWeak(maps.amplitude.data(), invalid.size(), *validity.minAmplitude, invalid.data());
    }
    if (validity.any()) clearInvalidDepth(maps.depth.data(), invalid.size(), invalid.data());
    const MapSetInfo info{settings.modulationFrequency, exposure.dataWindow, settings.frame.depthUnit};
    writeMaps(maps, settings.outputBase, settings.outputFormat, info, settings.frame.sync);
}

}  // namespace tandrel
