/*
 * Turns the raw frames of several modulation frequencies into one unwrapped depth, with the
 * quality maps and flags that judge it. unwrapExposures prepares the calibration, camera and
 * rules, then hands unwrapFrameSets two callbacks: one reads a frequency's frames when asked, the
 * other stages that frequency's own maps. unwrapFrameSets works in two stages: a loop reduces each
 * frame set to maps, then the frequencies are combined, judged and averaged. One flag word per
 * pixel is shared by both stages, and the order of the judgements matters because later ones read
 * the flags of earlier ones. UnwrappedMaps::of finds the results by name for staging, and the
 * outputs are committed last.
 */
#include "tandrel/demod/demod.hpp"
#include "tandrel/unwrap/unwrap_run.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/maps/frame_formats.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/quality/quality.hpp"
#include "tandrel/unwrap/confidence.hpp"
#include "tandrel/quality/validity_options.hpp"

#include <algorithm>
#include <functional>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tandrel {

namespace {

// The maps of one frequency that the unwrapping and the outputs need.
struct FrequencyMaps {
    // phaseSigma stays empty unless the sigma or the confidence is needed, firstOrderSigma unless
    // the confidence is. The single-frequency depth is not kept.
    Image intensity, amplitude, phase, phaseSigma, firstOrderSigma;
};

std::string sizeText(const Image& image) {
    return std::to_string(image.width()) + "x" + std::to_string(image.height());
}

// The member that holds each map tandrel-unwrap computes.
struct UnwrappedMember {
    // A reference, so the named constant must outlive the table; entries are compared by their
    // word, not by address.
    const MapName& name;
    // A pointer to member rather than to an image, so one constant table serves any UnwrappedMaps
    // object.
    Image UnwrappedMaps::*values;
};
// The multipath and z-depth maps are left out on purpose: of() must first check that they were
// made.
constexpr UnwrappedMember kUnwrappedMembers[] = {
    {kIntensityMap, &UnwrappedMaps::intensity}, {kAmplitudeMap, &UnwrappedMaps::amplitude},
    {kDepthMap, &UnwrappedMaps::depth},         {kResidualMap, &UnwrappedMaps::residual},
    {kValidMap, &UnwrappedMaps::valid},         {kConfidenceMap, &UnwrappedMaps::confidence},
    {kSigmaMap, &UnwrappedMaps::sigma},         {kFlagsMap, &UnwrappedMaps::flags},
};

}  // namespace

// Returns a reference into this object, which must outlive its use. A map from the table is
// returned even when it is empty, as sigma is when nothing needed it, so the caller has to know
// what was computed.
const Image& UnwrappedMaps::of(const MapName& name) const {
    for (const UnwrappedMember& member : kUnwrappedMembers) {
        if (member.name.word == name.word) return this->*member.values;
    }
    // The correction's change only with --multipath correct, when written.
    if (name.word == kMultipathMap.word && !multipath.is_empty()) return multipath;
    // The z-depth only with a camera.
    if (name.word == kZDepthMap.word && !zdepth.is_empty()) return zdepth;
    // Also reached for a multipath or z-depth map that is empty, so asking for one that was not
    // made throws instead of giving an empty image.
    throw std::logic_error("tandrel-unwrap computes no " + std::string(name.word) + " map");
}

// Needs at least one frequency, since the first one's maps become the outputs. floatFrequencies,
// rules.shifts and corrections share one index order; the last two may be empty, otherwise they
// hold an entry per frequency. frameSetOf is called once per index, in ascending order, and must
// give frames of one size.
UnwrappedMaps unwrapFrameSets(
    const FrequencySet& frequencies, std::span<const float> floatFrequencies,
    const std::function<RawFrameSet(std::size_t)>& frameSetOf, const UnwrapRules& rules,
    std::span<const PhaseCorrection> corrections,
    const std::function<void(std::size_t, const MapSet&)>& eachFrequency) {
    const double depthScale = rules.depthScale;
    const std::size_t frequencyCount = floatFrequencies.size();
    // The wrap confidence and the sigma cost a third of a run: each is made
    // only when written, or when a flag that is written or judged reads it;
    // the confidence's map only when written.
    const std::vector<const MapName*> written = mapsWritten(rules.quality, kUnwrapMaps);
    const auto writes = [&](const MapName& map) {
        return std::any_of(written.begin(), written.end(),
                           [&](const MapName* name) { return name->word == map.word; });
    };
    // A flag matters in two cases: the flags map shows it, or invalidIf lets it clear the depth.
    const auto needsFlag = [&](const FlagBit& flag) {
        return writes(kFlagsMap) || (rules.quality.invalidIf & flag.bit) != 0;
    };
    // Multipath is judged only where no other flag is set, so that it sees
    // the same flags whichever of them are written or judged: every flag it
    // reads is judged with it, motion too.
    // The correction changes the depth: it looks whatever is written.
    const MultipathMode multipath = rules.multipath.value_or(defaultMultipathMode(frequencyCount));
    // Correct mode needs the statistic whatever the flags; Flag mode only if its flag is written
    // or judged; any other mode leaves this false.
    bool needsMultipath = multipath == MultipathMode::Correct ||
                          (multipath == MultipathMode::Flag && needsFlag(kMultipathFlag));
    // The spelled-out return type makes this a reference; a deduced one would copy the shifts at
    // each call.
    const auto shiftsOf = [&](std::size_t i) -> const PhaseShifts& {
        return rules.shifts.empty() ? defaultPhaseShifts() : rules.shifts[i];
    };
    // The noise of every frequency, known or not.
    bool noiseKnown = true;
    // The confidence and the sigma combine the frequencies, so a single one with unknown noise
    // turns them off for the whole run: known, unknown, known gives false.
    for (std::size_t i = 0; i < frequencyCount; ++i)
        noiseKnown = noiseKnown && shiftNoiseKnown(shiftsOf(i), rules.quality.noiseModel);
    // This must come before the needs below, which read needsMultipath; without noise there are no
    // first-order sigmas for its statistic.
    needsMultipath = needsMultipath && noiseKnown;
    const bool needsConfidence =
        noiseKnown && (writes(kConfidenceMap) || needsFlag(kWrapFlag) || needsMultipath);
    // Where only multipath reads the wrap flag, it is decided only at the
    // pixels whose multipath vote reads it (pixelsMultipathReads).
    const bool wrapEverywhere = noiseKnown && (writes(kConfidenceMap) || needsFlag(kWrapFlag));
    // Multipath needs the sigma only indirectly: it reads the flying flag, which is judged from
    // the sigma.
    const bool needsSigma =
        noiseKnown && (writes(kSigmaMap) || needsFlag(kFlyingFlag) || needsMultipath);
    // Not tied to noiseKnown: motion has its own noise, found per exposure in the loop, and notes
    // separately when there is none.
    const bool needsMotion = needsFlag(kMotionFlag) || needsMultipath;
    bool motionUnjudged = false;
    std::vector<FrequencyMaps> frequencyMaps;
    std::vector<FlagWord> flags;
    int width = 0, height = 0;
    // Each pass of the loop must add exactly one entry here and to sampleCounts, even an empty
    // one, because both are later indexed by frequency.
    std::vector<std::optional<SampleSumVariance>> noises;
    std::vector<int> sampleCounts;
    for (std::size_t i = 0; i < frequencyCount; ++i) {
        // Not const, because the set may be moved into the maps below.
        RawFrameSet frames = frameSetOf(i);
        const PhaseShifts& shifts = shiftsOf(i);
        // Refers into frames, so it must not be read once the set has been moved away.
        const Image& frame = frames[0];
        // The first frequency fixes the size for the run. The flag words are allocated once, so
        // that the later frequencies add their bits to the same words.
        if (i == 0) {
            width = frame.width();
            height = frame.height();
            flags.assign(frame.size(), 0);
        }
        // Before the maps take over the frames' storage.
        std::vector<std::uint8_t> saturated(rules.validity.saturation ? frame.size() : 0, 0);
        for (const Image& samples : frames) {
            markInvalidSamples(samples.data(), samples.size(), flags.data());
            if (rules.validity.saturation) {
                markSaturated(samples.data(), samples.size(), *rules.validity.saturation,
                              saturated.data());
            }
        }
        // The marks are kept apart from the flags because the denoising needs the saturation of
        // this exposure alone, while the flags gather it over the frequencies. With the check off
        // the vector is empty and nothing is flagged.
        flagMarked(saturated.data(), saturated.size(), kSaturatedFlag, flags.data());
        Image phaseSigmaMap, firstOrderMap;
        // Has to run before the maps are computed, as the raw samples may be gone afterwards. A
        // null firstOrder says that only the phase sigma is wanted.
        if (needsSigma || needsConfidence) {
            phaseSigmaMap.assign(width, height, 1, 1);
            if (needsConfidence) firstOrderMap.assign(width, height, 1, 1);
            float* firstOrder = needsConfidence ? firstOrderMap.data() : nullptr;
            // RawSamples takes exactly four pointers, so only four-phase frames may go this way; a
            // set of three has no frames[3].
            if (shifts.fourPhase) {
                const RawSamples samples{
                    {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()},
                    width,
                    height};
                phaseSigma(samples, rules.quality.noiseModel, phaseSigmaMap.data(), firstOrder);
            } else {
                std::vector<const float*> samples;
                for (const Image& frame : frames) samples.push_back(frame.data());
                shiftPhaseSigma(shifts, samples, width, height, rules.quality.noiseModel,
                                phaseSigmaMap.data(), firstOrder);
            }
        }
        // Within the exposure from the four-phase closure; other shifts are
        // judged across the exposures alone, with the model's noise.
        if (needsMotion && shifts.fourPhase) {
            const RawSamples samples{
                {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()},
                width,
                height};
            // The noise is stored before it is tested: when it is empty the exposure is not judged
            // within itself, and the comparison across exposures skips it too.
            noises.push_back(motionNoise(samples, rules.quality.noiseModel));
            if (noises.back())
                markMotionWithin(samples, motionLimitOf(*noises.back()), flags.data());
            else
                motionUnjudged = true;
        } else if (needsMotion && rules.quality.noiseModel) {
            noises.push_back(sumVarianceOf(*rules.quality.noiseModel));
        } else {
            // A placeholder that keeps the index aligned with the frequency; without needsMotion
            // each entry is one of these, and the comparison across exposures does nothing.
            noises.push_back(std::nullopt);
        }
        sampleCounts.push_back(int(shifts.count()));
        // Frames that own their storage become the maps; frames that view a
        // caller's arrays are only read.
        // Saturated pixels neither take nor give weight when denoising.
        const Denoising denoising{rules.quality.denoiseRadius, rules.quality.noiseModel,
                                  rules.validity.saturation ? saturated.data() : nullptr};
        // The calibration corrects each frequency's phase before its depth.
        std::optional<PhaseCorrector> corrector;
        if (!corrections.empty()) corrector = correctorOf(corrections[i]);
        // Points into corrector, which lives to the end of this pass; null means the phase is left
        // uncorrected.
        const PhaseCorrector* correcting = corrector ? &*corrector : nullptr;
        MapSet maps;
        // computeShiftMaps takes no denoising, so the radius and the saturation mask act on
        // four-phase frames only.
        if (!shifts.fourPhase) {
            // Only the first frame is asked whether it is shared, so a set must be wholly shared
            // or wholly owned. In the owned case frames is moved from, and nothing below may read
            // it.
            maps = frames[0].is_shared()
                       ? computeShiftMaps(RawFrameSet(frames, false), shifts, floatFrequencies[i],
                                          depthScale, correcting)
                       : computeShiftMaps(std::move(frames), shifts, floatFrequencies[i],
                                          depthScale, correcting);
        } else {
            maps = frames[0].is_shared()
                       ? computeMaps(RawFrameSet(frames, false), floatFrequencies[i], depthScale,
                                     denoising, correcting)
                       : computeMaps(std::move(frames), floatFrequencies[i], depthScale, denoising,
                                     correcting);
        }
        // The callback must finish with the maps before it returns: right after it the depth is
        // released and the others are moved out.
        if (eachFrequency) eachFrequency(i, maps);
        // Releases the depth of this frequency alone; the unwrapping starts from the phases, so
        // keeping it would only hold memory.
        maps.depth.assign();
        // Filled by position, and the members are all images: two swapped here would still
        // compile, so keep the order of FrequencyMaps.
        frequencyMaps.push_back({std::move(maps.intensity), std::move(maps.amplitude),
                                 std::move(maps.phase), std::move(phaseSigmaMap),
                                 std::move(firstOrderMap)});
    }

    const std::size_t count = flags.size();
    // The exposures are taken one after the other: each against the next.
    for (std::size_t i = 0; i + 1 < frequencyCount; ++i) {
        // Three frequencies give the pairs 0-1 and 1-2. An empty noise skips only the pairs it is
        // part of: empty at 0 skips the first, empty at 1 skips both.
        if (!noises[i] || !noises[i + 1]) continue;
        const ExposureMaps earlier{frequencyMaps[i].intensity.data(),
                                   frequencyMaps[i].amplitude.data(), *noises[i], sampleCounts[i]};
        const ExposureMaps later{frequencyMaps[i + 1].intensity.data(),
                                 frequencyMaps[i + 1].amplitude.data(), *noises[i + 1],
                                 sampleCounts[i + 1]};
        markMotionAcross(earlier, later, estimateExposureRatios(earlier, later, width, height),
                         width, height, flags.data());
    }
    // These pointers borrow from frequencyMaps and are taken only once it is complete. The first
    // frequency's are good until its images are moved into the outputs at the end.
    Unwrapper::Maps inputs;
    std::vector<const float*> intensities, amplitudes, phases, phaseSigmas, firstOrderSigmas;
    for (std::size_t i = 0; i < frequencyCount; ++i) {
        inputs.phase[i] = frequencyMaps[i].phase.data();
        inputs.amplitude[i] = frequencyMaps[i].amplitude.data();
        intensities.push_back(frequencyMaps[i].intensity.data());
        amplitudes.push_back(frequencyMaps[i].amplitude.data());
        phases.push_back(frequencyMaps[i].phase.data());
        // The sigma images may be empty here; the calls that read them are guarded by the same
        // conditions that filled them.
        phaseSigmas.push_back(frequencyMaps[i].phaseSigma.data());
        firstOrderSigmas.push_back(frequencyMaps[i].firstOrderSigma.data());
    }
    UnwrappedMaps out;
    out.noiseUnknown = !noiseKnown;
    // Motion judged only for multipath's sake goes unsaid.
    out.motionUnjudged = motionUnjudged && needsFlag(kMotionFlag);
    out.depth.assign(width, height, 1, 1);
    out.residual.assign(width, height, 1, 1);
    // Comes first of the combined steps, because the sigma, wrap, residual, flying and multipath
    // steps work on what it fills or must match it.
    Unwrapper(frequencies).unwrap(inputs, count, depthScale, out.depth.data(), out.residual.data());
    if (needsSigma) {
        out.sigma.assign(width, height, 1, 1);
        unwrappedDepthSigma(frequencies, amplitudes, phaseSigmas, count, depthScale,
                            out.sigma.data());
    }

    // Scratch shared by the amplitude and residual checks and, at the end, by the validity.
    std::vector<std::uint8_t> marks(count, 0);
    if (rules.validity.minAmplitude) {
        for (const float* amplitude : amplitudes) {
            markWeak(amplitude, count, *rules.validity.minAmplitude, marks.data());
        }
        flagMarked(marks.data(), count, kLowAmplitudeFlag, flags.data());
    }
    const double minConfidence = rules.quality.minConfidence;
    // When the map is written, the wrap flag is read off it, so map and flag agree. Otherwise the
    // next branch sets the flags from the unwrapped depth without storing a confidence.
    if (writes(kConfidenceMap) && noiseKnown) {
        out.confidence.assign(width, height, 1, 1);
        wrapConfidence(frequencies, phases, firstOrderSigmas, count, out.confidence.data());
        markLowConfidence(out.confidence.data(), count, minConfidence, flags.data());
    } else if (wrapEverywhere) {
        markLowWrapConfidence(frequencies, phases, firstOrderSigmas, out.depth.data(), depthScale,
                              count, minConfidence, flags.data());
    }
    if (rules.validity.maxResidual) {
        // The marks still hold the weak pixels; without clearing them, those would be flagged for
        // their residual as well.
        std::fill(marks.begin(), marks.end(), 0);
        markLargeResidual(out.residual.data(), count, *rules.validity.maxResidual, marks.data());
        flagMarked(marks.data(), count, kResidualFlag, flags.data());
    }
    // Uses the depth before invalid pixels are cleared from it, as clearing first would put
    // artificial steps between neighbours.
    if (needsSigma) {
        markFlying(out.depth.data(), out.sigma.data(), width, height, kDefaultFlyingKappa,
                   flags.data());
    }
    // The correction's map: 0 wherever nothing was corrected.
    if (multipath == MultipathMode::Correct && writes(kMultipathMap))
        out.multipath.assign(width, height, 1, 1, 0.0f);
    // By now every other flag must be set, apart from the wrap flag where only multipath reads it.
    // The order is fixed: statistic, missing wrap flags, marking, then correction.
    if (needsMultipath) {
        std::vector<float> statistic(count);
        const MultipathInputs multipathInputs{
            phases, amplitudes, firstOrderSigmas, out.depth.data(), depthScale, width, height};
        multipathStatistic(frequencies, multipathInputs, statistic.data());
        if (!wrapEverywhere) {
            // The pixels are chosen from the statistic and the flags set so far, so a flag set
            // after this point would not be taken into account.
            const std::vector<std::size_t> read =
                pixelsMultipathReads(statistic.data(), frequencyCount, width, height, flags.data());
            markLowWrapConfidenceAt(frequencies, phases, firstOrderSigmas, out.depth.data(),
                                    depthScale, read, minConfidence, flags.data());
        }
        markMultipath(statistic.data(), frequencyCount, width, height, flags.data());
        if (multipath == MultipathMode::Correct) {
            // Writes into the same depth that multipathInputs points at, so the statistic and the
            // wrap flags have to be finished first. A null map means the change is not recorded.
            correctMultipath(frequencies, multipathInputs, out.depth.data(), flags.data(),
                             out.multipath.is_empty() ? nullptr : out.multipath.data());
        }
    }
    // Reuses the scratch under a clearer name; it needs no clearing since the loop overwrites each
    // element.
    std::vector<std::uint8_t>& invalid = marks;
    for (std::size_t p = 0; p < count; ++p) {
        // With invalidIf 0b0100, flags 0b0110 give 1 and flags 0b0010 give 0. The comparison comes
        // before the cast, because a bit above the eighth, such as 0x100, would be cut to 0 by the
        // cast alone.
        invalid[p] = static_cast<std::uint8_t>((flags[p] & rules.quality.invalidIf) != 0);
    }
    // Only the depth is cleared here; the residual, sigma and confidence of an invalid pixel keep
    // their values.
    clearInvalidDepth(out.depth.data(), count, invalid.data());
    // Made from the depth after correction and clearing, so both carry over into the z-depth.
    if (rules.camera && rules.camera->present()) {
        out.zdepth.assign(width, height, 1, 1);
        radialToZDepth(rules.camera->over(width, height), width, height, out.depth.data(), 1.0,
                       out.zdepth.data());
    }

    // The first frequency's maps take the means and the validity: the phase
    // is no longer needed, and each mean reads a pixel before writing it.
    out.intensity = std::move(frequencyMaps[0].intensity);
    out.amplitude = std::move(frequencyMaps[0].amplitude);
    // From here on phases[0] refers to storage that becomes the validity map, so the phases must
    // not be read again.
    out.valid = std::move(frequencyMaps[0].phase);
    // The lists are pointed at the images' new place. The output is therefore also the first input
    // of each mean.
    intensities[0] = out.intensity.data();
    amplitudes[0] = out.amplitude.data();
    meanOfMaps(intensities, count, out.intensity.data());
    meanOfMaps(amplitudes, count, out.amplitude.data());
    for (std::size_t p = 0; p < count; ++p) out.valid.data()[p] = invalid[p] ? 0.0f : 1.0f;
    if (writes(kFlagsMap)) {
        // The first phase sigma has served its purpose, so its storage is reused; it is empty when
        // neither sigma nor confidence was needed, and is allocated then.
        out.flags = std::move(frequencyMaps[0].phaseSigma);
        if (out.flags.is_empty()) out.flags.assign(width, height, 1, 1);
        // The word is stored as a number: bits 0 and 2 give 5.0. A float holds whole numbers
        // exactly up to 2^24, so flags in the lowest 24 bits survive.
        for (std::size_t p = 0; p < count; ++p) out.flags.data()[p] = static_cast<float>(flags[p]);
    }
    return out;
}

namespace {

// The shifts of the frames as readShiftedExposure gives them.
std::vector<PhaseShifts> shiftsRead(const UnwrapSettings& settings) {
    // One entry per exposure, in the order of settings.exposures, because unwrapFrameSets picks
    // the shifts by frequency index.
    std::vector<PhaseShifts> shifts;
    for (const FrequencyExposure& source : settings.exposures)
        shifts.push_back(canonicalShifts(source.shifts));
    return shifts;
}

}  // namespace

// Needs at least one exposure with a frame path, as messages name the first one. The exposures and
// settings.frequencies.hertz must be in the same order, since one index serves both.
void unwrapExposures(const UnwrapSettings& settings, std::ostream& warnings) {
    const double depthScale = depthScaleFor(settings.frame.depthUnit);
    const std::size_t frequencyCount = settings.exposures.size();
    // Collects the per-frequency maps, the unwrapped maps and the camera files, so that they are
    // committed together.
    OutputSet set(settings.frame.sync);
    // The calibration is small and refused before any frame is read.
    std::optional<LoadedCalibration> calibration;
    std::vector<PhaseCorrection> corrections;
    if (!settings.calibration.path.empty()) {
        calibration =
            readCalibration(settings.calibration.path, formatRecordsInfo(settings.outputFormat));
        // Corrections are added in exposure order, and the vector stays empty without a
        // calibration, which unwrapFrameSets takes as no correction.
        for (std::size_t i = 0; i < frequencyCount; ++i) {
            const std::uint64_t hertz = settings.frequencies.hertz[i];
            corrections.push_back(
                correctionFor(*calibration, settings.calibration,
                              findHertz(calibration->calibration, hertz), std::to_string(hertz),
                              settings.exposures[0].framePaths[0], kUnwrapProgram.name, warnings));
        }
    }
    const std::string calibrationHash = calibration ? calibration->sha256 : std::string();
    const RunCamera camera =
        runCameraFor(settings.camera, wants(settings.quality, kZDepthMap), settings.writeCamera,
                     calibration ? &calibration->calibration : nullptr, settings.calibration.path);
    std::vector<float> floatFrequencies;
    for (const FrequencyExposure& source : settings.exposures) {
        floatFrequencies.push_back(source.modulationFrequency);
    }
    // Filled when frameSetOf reads index 0, and read by the later size checks, by eachFrequency
    // and by the final staging. That is why index 0 must be asked for first.
    Window dataWindow;
    int width = 0, height = 0;
    const auto frameSetOf = [&](std::size_t i) {
        const FrequencyExposure& source = settings.exposures[i];
        Exposure exposure =
            readShiftedExposure(source.framePaths, source.shifts, settings.source,
                                settings.frame.selection, kUnwrapProgram.name, warnings);
        const Image& frame = exposure.frames[0];
        // The sizes of the calibration and the camera are checked as soon as the first frames are
        // known, before any map is computed.
        if (i == 0) {
            width = frame.width();
            height = frame.height();
            dataWindow = exposure.dataWindow;
            if (calibration)
                checkCalibrationSize(*calibration, settings.calibration.path, width, height);
            camera.checkSize(width, height);
        } else if (frame.width() != width || frame.height() != height) {
            // Names the first frame of the odd frequency and gives both sizes, such as 320x240
            // against 640x480.
            failFile(source.framePaths[0], "frames are " + sizeText(frame) + ", those of " +
                                               settings.exposures[0].framePaths[0] + " are " +
                                               std::to_string(width) + "x" +
                                               std::to_string(height) +
                                               "; every frequency's frames must have one size");
        }
        // The move is needed: a member of a local object is not moved on return by itself, and the
        // frames would be copied.
        return std::move(exposure.frames);
    };
    const auto eachFrequency = [&](std::size_t i, const MapSet& maps) {
        // The callback is passed in any case, so the choice to keep single-frequency maps is made
        // here.
        if (!settings.keepFrequencies) return;
        const std::uint64_t hertz = settings.frequencies.hertz[i];
        stageMaps(set, maps, frequencyBase(settings.outputBase, hertz), settings.outputFormat,
                  MapSetInfo{double(hertz), dataWindow, settings.frame.depthUnit, calibrationHash});
    };
    // Filled by position. The camera pointer is null unless the z-depth is wanted, and refers to
    // the local camera, which outlives the call.
    const UnwrapRules rules{
        settings.validity,  settings.quality,
        depthScale,         wants(settings.quality, kZDepthMap) ? &camera : nullptr,
        settings.multipath, shiftsRead(settings)};
    const UnwrappedMaps unwrapped = unwrapFrameSets(settings.frequencies, floatFrequencies,
                                                    frameSetOf, rules, corrections, eachFrequency);
    if (unwrapped.motionUnjudged)
        printWarning(warnings, kUnwrapProgram.name, settings.exposures[0].framePaths[0],
                     kMotionUnjudged);

    // Said only when the settings list no maps of their own.
    if (unwrapped.noiseUnknown && settings.quality.maps.empty()) {
        printWarning(warnings, kUnwrapProgram.name, "--noise-model",
                     "three phases leave nothing to estimate the noise from: no confidence or "
                     "sigma map, wraps, flying pixels and motion between the exposures not "
                     "judged (give --noise-model READ,GAIN)");
    }
    std::vector<NamedMap> outputs;
    // The same list that unwrapFrameSets made its choices from, so a map is looked up here only if
    // it was asked for there.
    for (const MapName* name : mapsWritten(settings.quality, kUnwrapMaps)) {
        const bool needsNoise = name->word == kConfidenceMap.word || name->word == kSigmaMap.word;
        // Without this skip, of() would hand back the empty confidence or sigma image and it would
        // be staged.
        if (unwrapped.noiseUnknown && needsNoise) continue;
        // Holds pointers into unwrapped, which must stay alive until the maps are staged.
        outputs.push_back({name, &unwrapped.of(*name)});
    }
    // The unwrapped maps belong to no single frequency.
    const MapSetInfo info{std::numeric_limits<double>::quiet_NaN(), dataWindow,
                          settings.frame.depthUnit, calibrationHash};
    stageNamedMaps(set, outputs, settings.outputBase, settings.outputFormat, info);
    // Has to wait until the frames are read, because the size the camera is fitted to comes from
    // the first of them.
    if (settings.writeCamera) {
        stageCameraFiles(set, settings.outputBase, camera.over(width, height), width, height);
    }
    // Last on purpose: if any step above throws, the commit is not reached.
    set.commit();
}

}  // namespace tandrel
