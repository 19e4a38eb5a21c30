// tandrel's work: one exposure's frames in, its four maps out.
#include "tandrel/demod/demod.hpp"
#include "tandrel/demod/convert_exposure.hpp"
#include "tandrel/demod/conversion_line.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/input/phase_shifts.hpp"
#include "tandrel/maps/frame_formats.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/maps/camera_file.hpp"
#include "tandrel/quality/quality.hpp"
#include "tandrel/quality/validity.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tandrel {

namespace {

MapSetInfo mapSetInfo(const RunSettings& settings, const Window& dataWindow,
                      const LoadedCalibration* calibration) {
    return {settings.modulationFrequency, dataWindow, settings.frame.depthUnit,
            calibration ? calibration->sha256 : std::string()};
}

// --write-camera's files, when asked for, in the maps' set.
void stageCamera(OutputSet& set, const RunSettings& settings, const RunCamera& camera, int width,
                 int height) {
    if (settings.writeCamera) {
        stageCameraFiles(set, settings.outputBase, camera.over(width, height), width, height);
    }
}

// The four maps' last steps: the depth cleared where a sample was marked
// invalid (`invalid`, empty when no sample was marked) or the amplitude is
// low, and the maps written.
void writeFourMaps(MapSet& maps, std::vector<std::uint8_t>&& invalid, const RunSettings& settings,
                   const Window& dataWindow, const LoadedCalibration* calibration,
                   const RunCamera& camera) {
    const ValidityRules& validity = settings.validity;
    if (validity.minAmplitude) {
        invalid.resize(maps.amplitude.size(), 0);
        markWeak(maps.amplitude.data(), invalid.size(), *validity.minAmplitude, invalid.data());
    }
    if (!invalid.empty()) clearInvalidDepth(maps.depth.data(), invalid.size(), invalid.data());
    OutputSet set(settings.frame.sync);
    stageMaps(set, maps, settings.outputBase, settings.outputFormat,
              mapSetInfo(settings, dataWindow, calibration));
    stageCamera(set, settings, camera, maps.depth.width(), maps.depth.height());
    set.commit();
}

// The maps of the frames (denoised first when asked for; saturated pixels,
// when marked, neither take nor give weight), the phase corrected by the
// calibration, when there is one, before its depth.
MapSet correctedMaps(RawFrameSet&& frames, const RunSettings& settings, double depthScale,
                     const std::uint8_t* saturated, const PhaseCorrector* corrector) {
    const QualitySettings& quality = settings.quality;
    const Denoising denoising{quality.denoiseRadius, quality.noiseModel, saturated};
    return computeMaps(std::move(frames), settings.modulationFrequency, depthScale, denoising,
                       corrector);
}

// Motion is judged where the flags are written, or judged for the valid
// map.
bool judgesMotion(const QualitySettings& quality) {
    return wants(quality, kFlagsMap) ||
           (wants(quality, kValidMap) && (quality.invalidIf & kMotionFlag.bit) != 0);
}

// The last steps of the maps --maps asks for, once the maps, the depth's
// sigma (where `judgeFlying`) and the samples' flags and marks are known:
// the low amplitude's marks and flags, the flying pixels, the flags and
// valid maps, the depth cleared where invalid, the maps asked for written.
void writeChosenMaps(const RunSettings& settings, MapSet& maps, const Image& sigma,
                     std::vector<FlagWord>&& flags, std::vector<std::uint8_t>&& invalid,
                     bool judgeFlying, const Window& dataWindow,
                     const LoadedCalibration* calibration, const RunCamera& camera) {
    const int width = maps.depth.width(), height = maps.depth.height();
    const std::size_t count = maps.depth.size();
    const QualitySettings& quality = settings.quality;
    const ValidityRules& validity = settings.validity;
    const bool describes = !flags.empty();
    if (validity.minAmplitude) {
        std::vector<std::uint8_t> weak(count, 0);
        markWeak(maps.amplitude.data(), count, *validity.minAmplitude, weak.data());
        if (describes) flagMarked(weak.data(), count, kLowAmplitudeFlag, flags.data());
        for (std::size_t p = 0; p < count; ++p) invalid[p] |= weak[p];
    }
    Image flagValues, valid;
    if (describes) {
        if (judgeFlying)
            markFlying(maps.depth.data(), sigma.data(), width, height, kDefaultFlyingKappa,
                       flags.data());
        // Only the maps asked for: each is a frame-sized image to fill.
        if (wants(quality, kFlagsMap)) {
            flagValues.assign(width, height, 1, 1);
            float* out = flagValues.data();
            for (std::size_t p = 0; p < count; ++p) out[p] = static_cast<float>(flags[p]);
        }
        if (wants(quality, kValidMap)) {
            valid.assign(width, height, 1, 1);
            const auto reasons = static_cast<FlagWord>(quality.invalidIf);
            float* out = valid.data();
            for (std::size_t p = 0; p < count; ++p) {
                out[p] = (flags[p] & reasons) != 0 ? 0.0f : 1.0f;
            }
        }
    }
    if (validity.any()) clearInvalidDepth(maps.depth.data(), count, invalid.data());
    // z-depth from the final depth, in its unit: tandrel-cloud's z-map of it.
    Image zdepth;
    if (wants(quality, kZDepthMap)) {
        zdepth.assign(width, height, 1, 1);
        radialToZDepth(camera.over(width, height), width, height, maps.depth.data(), 1.0,
                       zdepth.data());
    }
    // Every map --maps may ask for, with its values: the four of the MapSet
    // and those computed here.
    std::vector<NamedMap> computed = namedMaps(maps);
    computed.insert(computed.end(), {{&kSigmaMap, &sigma},
                                     {&kFlagsMap, &flagValues},
                                     {&kValidMap, &valid},
                                     {&kZDepthMap, &zdepth}});
    std::vector<NamedMap> outputs;
    for (const MapName* name : quality.maps) {
        const auto held = std::find_if(computed.begin(), computed.end(), [&](const NamedMap& map) {
            return map.name->word == name->word;
        });
        if (held == computed.end())
            throw std::logic_error("tandrel computes no " + std::string(name->word) + " map");
        outputs.push_back({name, held->values});
    }
    OutputSet set(settings.frame.sync);
    stageNamedMaps(set, outputs, settings.outputBase, settings.outputFormat,
                   mapSetInfo(settings, dataWindow, calibration));
    stageCamera(set, settings, camera, width, height);
    set.commit();
}

// With --maps: the maps asked for, and the noise, flags and validity that
// some of them need. The depth changes as without --maps.
void convertChosenMaps(const RunSettings& settings, Exposure&& exposure, double depthScale,
                       const LoadedCalibration* calibration, const PhaseCorrector* corrector,
                       std::ostream& warnings, const RunCamera& camera) {
    const int width = exposure.frames[0].width(), height = exposure.frames[0].height();
    const std::size_t count = exposure.frames[0].size();
    const QualitySettings& quality = settings.quality;
    const bool describes =
        wants(quality, kSigmaMap) || wants(quality, kFlagsMap) || wants(quality, kValidMap);
    const ValidityRules& validity = settings.validity;
    // The marks and flags only where something reads them: each is a
    // frame-sized buffer to clear.
    std::vector<std::uint8_t> invalid(validity.any() ? count : 0, 0);
    std::vector<FlagWord> flags(describes ? count : 0, 0);
    Image sigma;
    if (validity.saturation) {
        for (const Image& samples : exposure.frames) {
            markSaturated(samples.data(), samples.size(), *validity.saturation, invalid.data());
        }
        if (describes) flagMarked(invalid.data(), count, kSaturatedFlag, flags.data());
    }
    if (judgesMotion(quality)) {
        const RawSamples samples{{exposure.frames[0].data(), exposure.frames[1].data(),
                                  exposure.frames[2].data(), exposure.frames[3].data()},
                                 width,
                                 height};
        // Before the maps take over the samples' storage.
        if (const auto noise = motionNoise(samples, quality.noiseModel))
            markMotionWithin(samples, motionLimitOf(*noise), flags.data());
        else
            printWarning(warnings, kTandrelProgram.name, settings.inputPaths[0], kMotionUnjudged);
    }
    MapSet maps;
    if (describes && quality.denoiseRadius == 0) {
        // The depth's sigma and the invalid samples' flags from the same pass
        // over the samples as the maps.
        sigma.assign(width, height, 1, 1);
        maps = computeMapsWithSigma(std::move(exposure.frames), settings.modulationFrequency,
                                    depthScale, quality.noiseModel, sigma.data(), flags.data(),
                                    corrector);
    } else {
        if (describes) {
            // Before the denoised maps take over the samples' storage.
            sigma.assign(width, height, 1, 1);
            const RawSamples samples{{exposure.frames[0].data(), exposure.frames[1].data(),
                                      exposure.frames[2].data(), exposure.frames[3].data()},
                                     width,
                                     height};
            depthSigmaAndSampleFlags(samples, quality.noiseModel, settings.modulationFrequency,
                                     depthScale, sigma.data(), flags.data());
        }
        maps = correctedMaps(std::move(exposure.frames), settings, depthScale,
                             validity.saturation ? invalid.data() : nullptr, corrector);
    }
    writeChosenMaps(settings, maps, sigma, std::move(flags), std::move(invalid), describes,
                    exposure.dataWindow, calibration, camera);
}

// The settings the streamed run knows what to do with: any other setting
// away from its default (an option added since) takes the whole-frame way.
bool streamedRunKnows(const RunSettings& settings) {
    RunSettings rest = settings;
    const RunSettings defaults;
    rest.inputPaths = defaults.inputPaths;
    rest.framePaths = defaults.framePaths;
    rest.outputBase = defaults.outputBase;
    rest.modulationFrequency = defaults.modulationFrequency;
    rest.outputFormat = defaults.outputFormat;
    rest.frame.selection = defaults.frame.selection;
    rest.frame.depthUnit = defaults.frame.depthUnit;
    rest.frame.sync = defaults.frame.sync;
    rest.validity.minAmplitude = defaults.validity.minAmplitude;
    rest.calibration = defaults.calibration;
    return rest == defaults && streamsRows(settings.outputFormat);
}

// The four maps streamed: each group of rows demodulated in the frames'
// ring as soon as all four frames hold it, the depth cleared where the
// amplitude is low, and the rows written to the maps' temporaries (where
// they lie, by the thread that made them, for the formats whose rows lie
// at known offsets; else in order), so that the run holds a band of rows,
// not the frames. False, with nothing written, when the frames must be
// read whole.
bool streamPlainMaps(const RunSettings& settings, std::ostream& warnings,
                     const LoadedCalibration* calibration, const PhaseCorrector* corrector,
                     const SizeCheck& checkSize) {
    if (!streamedRunKnows(settings)) return false;
    const double depthScale = depthScaleFor(settings.frame.depthUnit);
    const double wavelength = wavelengthMetres(settings.modulationFrequency);
    const auto ringRows = [](RawFrameSet& frames, std::size_t first) {
        const std::size_t width = std::size_t(frames[0].width());
        const std::size_t at = (first % std::size_t(frames[0].height())) * width;
        return std::array<float*, 4>{frames[0].data() + at, frames[1].data() + at,
                                     frames[2].data() + at, frames[3].data() + at};
    };
    OutputSet set(settings.frame.sync);
    // Declared after the set: a writer may still write to its stream when it goes.
    std::optional<StreamedMaps> maps;
    std::vector<const MapName*> names;
    for (const MapName& name : kConversionMaps) names.push_back(&name);
    RowStream stream;
    // Where the maps' rows lie at known offsets, each thread writes the
    // groups it made; else they are written in order.
    stream.begin = [&](const Window& dataWindow) {
        maps.emplace(set, names, settings.outputBase, settings.outputFormat,
                     mapSetInfo(settings, dataWindow, calibration), dataWindow.width(),
                     dataWindow.height());
        return maps->placesRows();
    };
    // The group's last step before it is written: the depth cleared where
    // the amplitude is low.
    const auto finalRows = [&](RawFrameSet& frames, std::size_t first, std::size_t end) {
        const std::array<float*, 4> rows = ringRows(frames, first);
        const std::size_t count = (end - first) * std::size_t(frames[0].width());
        if (const auto& minimum = settings.validity.minAmplitude) {
            std::vector<std::uint8_t> weak(count, 0);
            markWeak(rows[1], count, *minimum, weak.data());
            clearInvalidDepth(rows[3], count, weak.data());
        }
        return std::array<const float*, 4>{rows[0], rows[1], rows[2], rows[3]};
    };
    stream.inOrder = [&](RawFrameSet& frames, std::size_t first, std::size_t end) {
        maps->write(finalRows(frames, first, end), end - first);
    };
    stream.anyOrder = [&](RawFrameSet& frames, std::size_t first, std::size_t end) {
        maps->writeAt(finalRows(frames, first, end), first, end - first);
    };
    Exposure exposure;
    if (!readExposureStreamed(
            settings.inputPaths, settings.frame.selection, kTandrelProgram.name, warnings,
            [&](RawFrameSet& frames, std::size_t first, std::size_t end) {
                const std::array<float*, 4> rows = ringRows(frames, first);
                demodulate({rows[0], rows[1], rows[2], rows[3]},
                           (end - first) * std::size_t(frames[0].width()), wavelength,
                           {rows[0], rows[1], rows[2], rows[3]}, depthScale, corrector,
                           first * std::size_t(frames[0].width()));
            },
            stream, checkSize, exposure)) {
        return false;
    }
    maps->finish();
    set.commit();
    return true;
}

// The four maps alone, corrected by the calibration when there is one, at
// most cleared where the amplitude is low: each group of rows is
// demodulated as soon as all four frames hold it, into the frames' storage,
// while the samples are in the cache and (with threads) while other rows
// are still being decoded.
void convertPlainMaps(const RunSettings& settings, std::ostream& warnings,
                      const LoadedCalibration* calibration, const PhaseCorrector* corrector,
                      const SizeCheck& checkSize, const RunCamera& camera) {
    const double depthScale = depthScaleFor(settings.frame.depthUnit);
    const double wavelength = wavelengthMetres(settings.modulationFrequency);
    Exposure exposure = readExposureInRows(
        settings.inputPaths, settings.frame.selection, kTandrelProgram.name, warnings,
        [&](RawFrameSet& frames, std::size_t first, std::size_t end) {
            const std::size_t width = std::size_t(frames[0].width());
            float* rows[4];
            for (std::size_t k = 0; k < 4; ++k) rows[k] = frames[k].data() + first * width;
            demodulate({rows[0], rows[1], rows[2], rows[3]}, (end - first) * width, wavelength,
                       {rows[0], rows[1], rows[2], rows[3]}, depthScale, corrector, first * width);
        },
        checkSize);
    MapSet maps = mapsInFrames(std::move(exposure.frames));
    writeFourMaps(maps, {}, settings, exposure.dataWindow, calibration, camera);
}

// Four frames read whole, at 0, 90, 180 and 270 degrees.
void convertWholeExposure(const RunSettings& settings, Exposure&& exposure,
                          const LoadedCalibration* calibration, const PhaseCorrector* corrector,
                          std::ostream& warnings, const RunCamera& camera) {
    const ValidityRules& validity = settings.validity;
    const double depthScale = depthScaleFor(settings.frame.depthUnit);
    if (!settings.quality.maps.empty()) {
        return convertChosenMaps(settings, std::move(exposure), depthScale, calibration, corrector,
                                 warnings, camera);
    }
    // Saturation is read from the samples before the maps take them over.
    std::vector<std::uint8_t> invalid(validity.any() ? exposure.frames[0].size() : 0, 0);
    if (validity.saturation) {
        for (const Image& samples : exposure.frames) {
            markSaturated(samples.data(), samples.size(), *validity.saturation, invalid.data());
        }
    }
    // The maps take over the frames' storage: four images of frame size in
    // memory, not eight, and no page faults for new ones.
    MapSet maps = correctedMaps(std::move(exposure.frames), settings, depthScale,
                                validity.saturation ? invalid.data() : nullptr, corrector);
    writeFourMaps(maps, std::move(invalid), settings, exposure.dataWindow, calibration, camera);
}

// Frames at shifts other than the four-phase ones: the maps of
// computeShiftMaps, the depth's sigma where the noise is known (flying
// pixels judged only there), the same validity and flags; motion, judged
// from the four-phase closure, is not judged.
void convertShiftExposure(const RunSettings& settings, Exposure&& exposure,
                          const LoadedCalibration* calibration, const PhaseCorrector* corrector,
                          std::ostream& warnings, const RunCamera& camera) {
    const PhaseShifts& shifts = settings.source.shifts;
    const int width = exposure.frames[0].width(), height = exposure.frames[0].height();
    const std::size_t count = exposure.frames[0].size();
    const QualitySettings& quality = settings.quality;
    const ValidityRules& validity = settings.validity;
    const double depthScale = depthScaleFor(settings.frame.depthUnit);
    const bool describes =
        wants(quality, kSigmaMap) || wants(quality, kFlagsMap) || wants(quality, kValidMap);
    std::vector<std::uint8_t> invalid(validity.any() ? count : 0, 0);
    std::vector<FlagWord> flags(describes ? count : 0, 0);
    if (validity.saturation) {
        for (const Image& samples : exposure.frames) {
            markSaturated(samples.data(), samples.size(), *validity.saturation, invalid.data());
        }
        if (describes) flagMarked(invalid.data(), count, kSaturatedFlag, flags.data());
    }
    const bool noiseKnown = shiftNoiseKnown(shifts, quality.noiseModel);
    Image sigma;
    if (describes) {
        for (const Image& samples : exposure.frames)
            markInvalidSamples(samples.data(), count, flags.data());
        if (noiseKnown) {
            std::vector<const float*> samples;
            for (const Image& frame : exposure.frames) samples.push_back(frame.data());
            sigma.assign(width, height, 1, 1);
            shiftPhaseSigma(shifts, samples, width, height, quality.noiseModel, sigma.data());
            depthSigmaFromPhase(sigma.data(), count, settings.modulationFrequency, depthScale,
                                sigma.data());
        } else {
            printWarning(warnings, kTandrelProgram.name, "--noise-model",
                         std::string("three phases leave nothing to estimate the noise from: "
                                     "flying pixels are not judged (give --noise-model "
                                     "READ,GAIN)") +
                             (judgesMotion(quality) ? "; nor is motion: no redundancy within "
                                                      "the exposure"
                                                    : ""),
                         WarningAbout::Argument);
        }
    }
    // Said once: with the noise's warning where there is one.
    if (judgesMotion(quality) && noiseKnown) {
        printWarning(warnings, kTandrelProgram.name, "--phases",
                     shifts.count() == 3
                         ? "three phases leave no redundancy within an exposure: motion is not "
                           "flagged"
                         : "motion is flagged from four samples at 0, 90, 180 and 270 degrees "
                           "alone: not from these shifts",
                     WarningAbout::Argument);
    }
    MapSet maps = computeShiftMaps(std::move(exposure.frames), shifts, settings.modulationFrequency,
                                   depthScale, corrector);
    if (quality.maps.empty()) {
        return writeFourMaps(maps, std::move(invalid), settings, exposure.dataWindow, calibration,
                             camera);
    }
    writeChosenMaps(settings, maps, sigma, std::move(flags), std::move(invalid), noiseKnown,
                    exposure.dataWindow, calibration, camera);
}

// Frames other than four OpenEXR files at 0, 90, 180 and 270 degrees: any
// format, any shifts, or one stacked file, read whole.
void convertFrames(const RunSettings& settings, std::ostream& warnings,
                   const LoadedCalibration* calibration, const PhaseCorrector* corrector,
                   const SizeCheck& checkSize, const RunCamera& camera) {
    const FrameSource& source = settings.source;
    Exposure exposure =
        readShiftedExposure(settings.framePaths, source.shifts, source, settings.frame.selection,
                            kTandrelProgram.name, warnings);
    if (checkSize) checkSize(exposure.frames[0].width(), exposure.frames[0].height());
    if (!source.shifts.fourPhase) {
        return convertShiftExposure(settings, std::move(exposure), calibration, corrector, warnings,
                                    camera);
    }
    convertWholeExposure(settings, std::move(exposure), calibration, corrector, warnings, camera);
}

}  // namespace

void convertExposure(const RunSettings& settings, std::ostream& warnings) {
    // The calibration is small and refused before any frame is read.
    std::optional<LoadedCalibration> calibration;
    if (!settings.calibration.path.empty())
        calibration =
            readCalibration(settings.calibration.path, formatRecordsInfo(settings.outputFormat));
    std::optional<PhaseCorrector> corrector;
    if (calibration) {
        corrector = correctorOf(
            correctionFor(*calibration, settings.calibration,
                          findFrequency(calibration->calibration, settings.modulationFrequency),
                          frequencyText(settings.modulationFrequency), settings.inputPaths[0],
                          kTandrelProgram.name, warnings));
    }
    const RunCamera camera =
        runCameraFor(settings.camera, wants(settings.quality, kZDepthMap), settings.writeCamera,
                     calibration ? &calibration->calibration : nullptr, settings.calibration.path);
    // Before any offset is read: the calibration and the camera's file must
    // be of the frames' size.
    SizeCheck checkSize;
    if (calibration || settings.camera.given()) {
        checkSize = [&](int width, int height) {
            if (calibration) {
                checkCalibrationSize(*calibration, settings.calibration.path, width, height);
            }
            camera.checkSize(width, height);
        };
    }
    const LoadedCalibration* applied = calibration ? &*calibration : nullptr;
    const PhaseCorrector* correcting = corrector ? &*corrector : nullptr;
    const FrameSource& source = settings.source;
    if (source.stacked || !source.shifts.fourPhase || !allOpenExr(settings.inputPaths)) {
        return convertFrames(settings, warnings, applied, correcting, checkSize, camera);
    }
    const ValidityRules& validity = settings.validity;
    if (settings.quality.maps.empty() && !validity.saturation &&
        settings.quality.denoiseRadius == 0) {
        if (streamPlainMaps(settings, warnings, applied, correcting, checkSize)) return;
        return convertPlainMaps(settings, warnings, applied, correcting, checkSize, camera);
    }
    convertWholeExposure(settings,
                         readExposureInRows(settings.inputPaths, settings.frame.selection,
                                            kTandrelProgram.name, warnings, {}, checkSize),
                         applied, correcting, warnings, camera);
}

}  // namespace tandrel
