#include "tandrel/demod.hpp"
#include "tandrel/unwrap_run.hpp"

#include "tandrel/failure.hpp"
#include "tandrel/map_io.hpp"
#include "tandrel/map_names.hpp"
#include "tandrel/quality.hpp"
#include "tandrel/validity_options.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tandrel {

namespace {

// The maps of one frequency that the unwrapping and the outputs need.
struct FrequencyMaps {
    Image intensity, amplitude, phase, phaseSigma, firstOrderSigma;
};

std::string sizeText(const Image& image) {
    return std::to_string(image.width()) + "x" + std::to_string(image.height());
}

}  // namespace

void unwrapExposures(const UnwrapSettings& settings, std::ostream& warnings) {
    const double depthScale = settings.frame.depthUnit == "mm" ? 1000.0 : 1.0;
    const std::size_t frequencyCount = settings.exposures.size();
    OutputSet set(settings.frame.sync);
    std::vector<FrequencyMaps> frequencyMaps;
    std::vector<std::uint8_t> flags;
    Window dataWindow;
    std::string firstFrame;
    int width = 0, height = 0;
    // The calibration is small and refused before any frame is read.
    std::optional<LoadedCalibration> calibration;
    std::vector<PhaseCorrection> corrections(frequencyCount);
    if (!settings.calibration.path.empty()) {
        calibration = readCalibration(settings.calibration.path);
        for (std::size_t i = 0; i < frequencyCount; ++i) {
            const std::uint64_t hertz = settings.frequencies.hertz[i];
            corrections[i] = correctionFor(*calibration, settings.calibration,
                                           findHertz(calibration->calibration, hertz),
                                           std::to_string(hertz), settings.exposures[0].framePaths[0],
                                           kUnwrapProgram.name, warnings);
        }
    }
    const std::string calibrationHash = calibration ? calibration->sha256 : std::string();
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
            flags.assign(frame.size(), 0);
            if (calibration) checkCalibrationSize(*calibration, settings.calibration.path, width, height);
        } else if (frame.width() != width || frame.height() != height) {
            failFile(source.framePaths[0],
                     "frames are " + sizeText(frame) + ", those of " + firstFrame + " are " +
                         std::to_string(width) + "x" + std::to_string(height) +
                         "; every frequency's frames must have one size");
        }
        // Before the maps take over the frames' storage.
        std::vector<std::uint8_t> saturated(settings.validity.saturation ? frame.size() : 0, 0);
        for (const Image& samples : exposure.frames) {
            markInvalidSamples(samples.data(), samples.size(), flags.data());
            if (settings.validity.saturation) {
                markSaturated(samples.data(), samples.size(), *settings.validity.saturation,
                              saturated.data());
            }
        }
        flagMarked(saturated.data(), saturated.size(), kSaturatedFlag, flags.data());
        Image phaseSigmaMap(width, height, 1, 1), firstOrderMap(width, height, 1, 1);
        const RawSamples samples{{exposure.frames[0].data(), exposure.frames[1].data(),
                                  exposure.frames[2].data(), exposure.frames[3].data()},
                                 width, height};
        phaseSigma(samples, settings.quality.noiseModel, phaseSigmaMap.data(),
                   firstOrderMap.data());
        MapSet maps = computeMaps(std::move(exposure.frames), source.modulationFrequency,
                                  depthScale);
        if (calibration) {
            applyCorrection(corrections[i], maps.phase.data(), maps.depth.data(), maps.phase.size(),
                            wavelengthMetres(source.modulationFrequency), depthScale);
        }
        if (settings.keepFrequencies) {
            const std::uint64_t hertz = settings.frequencies.hertz[i];
            stageMaps(set, maps, frequencyBase(settings.outputBase, hertz),
                      settings.outputFormat,
                      MapSetInfo{double(hertz), dataWindow, settings.frame.depthUnit, calibrationHash});
        }
        maps.depth.assign();
        frequencyMaps.push_back({std::move(maps.intensity), std::move(maps.amplitude),
                                 std::move(maps.phase), std::move(phaseSigmaMap),
                                 std::move(firstOrderMap)});
    }

    const std::size_t count = flags.size();
    Unwrapper::Maps inputs;
    std::vector<const float*> intensities, amplitudes, phases, phaseSigmas, firstOrderSigmas;
    for (std::size_t i = 0; i < frequencyCount; ++i) {
        inputs.phase[i] = frequencyMaps[i].phase.data();
        inputs.amplitude[i] = frequencyMaps[i].amplitude.data();
        intensities.push_back(frequencyMaps[i].intensity.data());
        amplitudes.push_back(frequencyMaps[i].amplitude.data());
        phases.push_back(frequencyMaps[i].phase.data());
        phaseSigmas.push_back(frequencyMaps[i].phaseSigma.data());
        firstOrderSigmas.push_back(frequencyMaps[i].firstOrderSigma.data());
    }
    Image depth(width, height, 1, 1), residual(width, height, 1, 1);
    Unwrapper(settings.frequencies).unwrap(inputs, count, depthScale, depth.data(), residual.data());
    Image confidence(width, height, 1, 1), sigma(width, height, 1, 1);
    wrapConfidence(settings.frequencies, phases, firstOrderSigmas, count, confidence.data());
    unwrappedDepthSigma(settings.frequencies, amplitudes, phaseSigmas, count, depthScale,
                        sigma.data());

    std::vector<std::uint8_t> marks(count, 0);
    if (settings.validity.minAmplitude) {
        for (const float* amplitude : amplitudes) {
            markWeak(amplitude, count, *settings.validity.minAmplitude, marks.data());
        }
        flagMarked(marks.data(), count, kLowAmplitudeFlag, flags.data());
    }
    markLowConfidence(confidence.data(), count, settings.quality.minConfidence, flags.data());
    if (settings.validity.maxResidual) {
        std::fill(marks.begin(), marks.end(), 0);
        markLargeResidual(residual.data(), count, *settings.validity.maxResidual, marks.data());
        flagMarked(marks.data(), count, kResidualFlag, flags.data());
    }
    markFlying(depth.data(), sigma.data(), width, height, kDefaultFlyingKappa, flags.data());
    std::vector<std::uint8_t>& invalid = marks;
    for (std::size_t p = 0; p < count; ++p) {
        invalid[p] = static_cast<std::uint8_t>((flags[p] & settings.quality.invalidIf) != 0);
    }
    clearInvalidDepth(depth.data(), count, invalid.data());

    // The first frequency's maps take the means and the validity: the phase
    // is no longer needed, and each mean reads a pixel before writing it.
    Image& meanIntensity = frequencyMaps[0].intensity;
    Image& meanAmplitude = frequencyMaps[0].amplitude;
    Image& valid = frequencyMaps[0].phase;
    Image& flagValues = frequencyMaps[0].phaseSigma;
    meanOfMaps(intensities, count, meanIntensity.data());
    meanOfMaps(amplitudes, count, meanAmplitude.data());
    for (std::size_t p = 0; p < count; ++p) {
        valid.data()[p] = invalid[p] ? 0.0f : 1.0f;
        flagValues.data()[p] = static_cast<float>(flags[p]);
    }

    const auto valuesOf = [&](const MapName& name) -> const Image* {
        if (name.word == kIntensityMap.word) return &meanIntensity;
        if (name.word == kAmplitudeMap.word) return &meanAmplitude;
        if (name.word == kDepthMap.word) return &depth;
        if (name.word == kResidualMap.word) return &residual;
        if (name.word == kValidMap.word) return &valid;
        if (name.word == kConfidenceMap.word) return &confidence;
        if (name.word == kSigmaMap.word) return &sigma;
        if (name.word == kFlagsMap.word) return &flagValues;
        throw std::logic_error("tandrel-unwrap computes no " + std::string(name.word) + " map");
    };
    std::vector<NamedMap> outputs;
    if (settings.quality.maps.empty()) {
        for (const MapName& name : kUnwrapMaps) outputs.push_back({&name, valuesOf(name)});
    }
    for (const MapName* name : settings.quality.maps) outputs.push_back({name, valuesOf(*name)});
    // The unwrapped maps belong to no single frequency.
    const MapSetInfo info{std::numeric_limits<double>::quiet_NaN(), dataWindow,
                          settings.frame.depthUnit, calibrationHash};
    stageNamedMaps(set, outputs, settings.outputBase, settings.outputFormat, info);
    set.commit();
}

}  // namespace tandrel
