// tandrel-unwrap: the exposures of one scene at two or three modulation
// frequencies in, one unwrapped depth map (with amplitude, intensity,
// residual and validity) out.
#pragma once

#include "tandrel/demod/calibration_options.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/maps/camera_file.hpp"
#include "tandrel/maps/frame_formats.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/quality/quality_options.hpp"
#include "tandrel/input/frames.hpp"
#include "tandrel/unwrap/multipath.hpp"
#include "tandrel/unwrap/unwrap.hpp"
#include "tandrel/quality/validity.hpp"

#include <array>
#include <functional>
#include <span>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tandrel {

// One frequency's exposure: its frequency, its frames (by default at 0, 90,
// 180 and 270 degrees; with --stacked the one file) and their shifts.
struct FrequencyExposure {
    float modulationFrequency = 0.0f;  // hertz
    std::vector<std::string> framePaths;
    PhaseShifts shifts = defaultPhaseShifts();
};

struct UnwrapSettings {
    std::vector<FrequencyExposure> exposures;  // 2 or 3
    FrequencySet frequencies;                  // checked: they unwrap together
    std::string outputBase;
    std::string outputFormat = "cimg";
    FrameOptions frame;  // --channel, --part, --depth-unit, --sync
    // maxResidual: only when given (no default).
    ValidityRules validity;
    CalibrationOptions calibration;  // --calibration, --temperature
    QualitySettings quality;         // --maps, --invalid-if, --noise-model, --min-confidence
    bool keepFrequencies = false;    // also write each frequency's four maps
    CameraOptions camera;            // the zdepth map's; without it the calibration's
    bool writeCamera = false;        // --write-camera
    std::optional<MultipathMode> multipath;  // --multipath; none: the default for the count
    FrameSource source;  // --stacked, --phase-channels and the raw layout (shifts per exposure)
};

extern const ProgramSpec kUnwrapProgram;

// Throws Failure (status 1) for a bad option or value, a wrong count, or
// frequencies that cannot be unwrapped together; nothing has been read then.
UnwrapSettings unwrapSettingsFrom(const ParsedCommandLine& line);

// What the unwrapping of in-memory frames follows.
struct UnwrapRules {
    ValidityRules validity;  // maxResidual: only when given
    QualitySettings quality;
    double depthScale = 1.0;                 // 1000: millimetres
    const RunCamera* camera = nullptr;       // for the zdepth map; none: no zdepth
    std::optional<MultipathMode> multipath;  // none: defaultMultipathMode of the count
    // Each frequency's shifts; empty: 0, 90, 180 and 270 degrees for all.
    // Frames at the four-phase shifts come in that order.
    std::vector<PhaseShifts> shifts;
};

// Every map tandrel-unwrap computes, by map word.
struct UnwrappedMaps {
    Image intensity, amplitude, depth, residual, valid, confidence, sigma, flags;
    // Some frequency's frames were too small for the motion test's noise
    // estimate: no pixel is flagged motion (kMotionUnjudged says so).
    bool motionUnjudged = false;
    // Some frequency's noise is unknown (three frames, no model): no
    // confidence or sigma, wraps and flying pixels not judged.
    bool noiseUnknown = false;
    Image zdepth;     // with a camera only
    Image multipath;  // with --multipath correct, when written
    // Throws std::logic_error for a map it does not hold.
    const Image& of(const MapName& name) const;
};

// tandrel-unwrap's whole per-pixel sequence on frames in memory, shared by
// the program and the Python module: frameSetOf(i) gives frequency i's four
// frames of one size (frames that own their storage become that
// frequency's maps; frames that view a caller's arrays are only read);
// corrections is empty or one per frequency; eachFrequency sees each
// frequency's own maps before they are folded in.
UnwrappedMaps unwrapFrameSets(
    const FrequencySet& frequencies, std::span<const float> floatFrequencies,
    const std::function<RawFrameSet(std::size_t)>& frameSetOf, const UnwrapRules& rules,
    std::span<const PhaseCorrection> corrections = {},
    const std::function<void(std::size_t, const MapSet&)>& eachFrequency = {});

// Reads every exposure, unwraps and writes the whole set, or nothing.
// Warnings go to `warnings`. Throws Failure naming the file on failure.
void unwrapExposures(const UnwrapSettings& settings, std::ostream& warnings);

}  // namespace tandrel
