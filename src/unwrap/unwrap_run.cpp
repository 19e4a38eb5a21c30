#include "tandrel/demod.hpp"
#include "tandrel/unwrap_run.hpp"

#include "tandrel/failure.hpp"
#include "tandrel/map_io.hpp"
#include "tandrel/map_names.hpp"
#include "tandrel/validity_options.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tandrel {

namespace {

// The maps of one frequency that the unwrapping and the outputs need.
struct FrequencyMaps {
    Image intensity, amplitude, phase;
};

std::string sizeText(const Image& image) {
    return std::to_string(image.width()) + "x" + std::to_string(image.height());
}

}  // namespace

double maxResidualOf(const UnwrapSettings& settings) {
    if (settings.validity.maxResidual) return *settings.validity.maxResidual;
    const double depthScale = settings.frame.depthUnit == "mm" ? 1000.0 : 1.0;
    return settings.frequencies.defaultMaxResidual() * depthScale;
}

void unwrapExposures(const UnwrapSettings& settings, std::ostream& warnings) {
    const double depthScale = settings.frame.depthUnit == "mm" ? 1000.0 : 1.0;
    const std::size_t frequencyCount = settings.exposures.size();
    OutputSet set(settings.frame.sync);
    std::vector<FrequencyMaps> frequencyMaps;
    std::vector<std::uint8_t> invalid;
    Window dataWindow;
    std::string firstFrame;
    int width = 0, height = 0;
    for (std::size_t i = 0; i < frequencyCount; ++i) {
        const FrequencyExposure& source = settings.exposures[i];
        Exposure exposure = readExposure(source.framePaths, settings.frame.selection,
                                         kUnwrapProgram.name, warnings);
        const Image& frame = exposure.frames[0];
        if (i == 0) {
            width = frame.width();
            height = frame.height();
            dataWindow = exposure.dataWindow;
            firstFrame = source.framePaths[0];
            invalid.assign(frame.size(), 0);
        } else if (frame.width() != width || frame.height() != height) {
            failFile(source.framePaths[0],
                     "frames are " + sizeText(frame) + ", those of " + firstFrame + " are " +
                         std::to_string(width) + "x" + std::to_string(height) +
                         "; every frequency's frames must have one size");
        }
        // Before the maps take over the frames' storage.
        if (settings.validity.saturation) {
            for (const Image& samples : exposure.frames) {
                markSaturated(samples.data(), samples.size(), *settings.validity.saturation,
                              invalid.data());
            }
        }
        MapSet maps = computeMaps(std::move(exposure.frames), source.modulationFrequency,
                                  depthScale);
        if (settings.keepFrequencies) {
            const std::uint64_t hertz = settings.frequencies.hertz[i];
            stageMaps(set, maps, frequencyBase(settings.outputBase, hertz),
                      settings.outputFormat,
                      MapSetInfo{double(hertz), dataWindow, settings.frame.depthUnit});
        }
        maps.depth.assign();
        frequencyMaps.push_back(
            {std::move(maps.intensity), std::move(maps.amplitude), std::move(maps.phase)});
    }

    const std::size_t count = invalid.size();
    Unwrapper::Maps inputs;
    std::vector<const float*> intensities, amplitudes;
    for (std::size_t i = 0; i < frequencyCount; ++i) {
        inputs.phase[i] = frequencyMaps[i].phase.data();
        inputs.amplitude[i] = frequencyMaps[i].amplitude.data();
        intensities.push_back(frequencyMaps[i].intensity.data());
        amplitudes.push_back(frequencyMaps[i].amplitude.data());
    }
    Image depth(width, height, 1, 1), residual(width, height, 1, 1);
    Unwrapper(settings.frequencies).unwrap(inputs, count, depthScale, depth.data(), residual.data());

    if (settings.validity.minAmplitude) {
        for (const float* amplitude : amplitudes) {
            markWeak(amplitude, count, *settings.validity.minAmplitude, invalid.data());
        }
    }
    markLargeResidual(residual.data(), count, maxResidualOf(settings), invalid.data());
    clearInvalidDepth(depth.data(), count, invalid.data());

    // The first frequency's maps take the means and the validity: the phase
    // is no longer needed, and each mean reads a pixel before writing it.
    Image& meanIntensity = frequencyMaps[0].intensity;
    Image& meanAmplitude = frequencyMaps[0].amplitude;
    Image& valid = frequencyMaps[0].phase;
    meanOfMaps(intensities, count, meanIntensity.data());
    meanOfMaps(amplitudes, count, meanAmplitude.data());
    for (std::size_t p = 0; p < count; ++p) valid.data()[p] = invalid[p] ? 0.0f : 1.0f;

    const auto valuesOf = [&](const MapName& name) -> const Image* {
        if (name.word == kIntensityMap.word) return &meanIntensity;
        if (name.word == kAmplitudeMap.word) return &meanAmplitude;
        if (name.word == kDepthMap.word) return &depth;
        if (name.word == kResidualMap.word) return &residual;
        if (name.word == kValidMap.word) return &valid;
        throw std::logic_error("tandrel-unwrap computes no " + std::string(name.word) + " map");
    };
    std::vector<NamedMap> outputs;
    for (const MapName& name : kUnwrapMaps) outputs.push_back({&name, valuesOf(name)});
    // The unwrapped maps belong to no single frequency.
    const MapSetInfo info{std::numeric_limits<double>::quiet_NaN(), dataWindow,
                          settings.frame.depthUnit};
    stageNamedMaps(set, outputs, settings.outputBase, settings.outputFormat, info);
    set.commit();
}

}  // namespace tandrel
