// tandrel-unwrap: the exposures of one scene at two or three modulation
// frequencies in, one unwrapped depth map (with amplitude, intensity,
// residual and validity) out.
#pragma once

#include "tandrel/calibration_options.hpp"
#include "tandrel/options.hpp"
#include "tandrel/output_set.hpp"
#include "tandrel/quality_options.hpp"
#include "tandrel/tandrel.hpp"
#include "tandrel/unwrap.hpp"
#include "tandrel/validity.hpp"

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tandrel {

// One frequency's exposure: its frequency and its frames at 0, 90, 180, 270 degrees.
struct FrequencyExposure {
    float modulationFrequency = 0.0f;  // hertz
    std::array<std::string, 4> framePaths;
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
    QualitySettings quality;  // --maps, --invalid-if, --noise-model, --min-confidence
    bool keepFrequencies = false;  // also write each frequency's four maps
};

extern const ProgramSpec kUnwrapProgram;

// Throws Failure (status 1) for a bad option or value, a wrong count, or
// frequencies that cannot be unwrapped together; nothing has been read then.
UnwrapSettings unwrapSettingsFrom(const ParsedCommandLine& line);

// Reads every exposure, unwraps and writes the whole set, or nothing.
// Warnings go to `warnings`. Throws Failure naming the file on failure.
void unwrapExposures(const UnwrapSettings& settings, std::ostream& warnings);

}  // namespace tandrel
