// tandrel's command line: the fixed positional contract, with options before it.
#pragma once

#include "tandrel/calibration_options.hpp"
#include "tandrel/options.hpp"
#include "tandrel/quality_options.hpp"
#include "tandrel/validity.hpp"

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace tandrel {

struct RunSettings {
    std::array<std::string, 4> inputPaths;  // frames at 0, 90, 180, 270 degrees
    std::string outputBase;
    float modulationFrequency = 20000000.0f;  // hertz
    std::string outputFormat = "cimg";
    FrameOptions frame;  // --channel, --part, --depth-unit, --sync
    // --min-amplitude and --saturation: depth NaN where a pixel fails one.
    ValidityRules validity;
    CalibrationOptions calibration;  // --calibration, --temperature
    // --maps, --invalid-if, --noise-model: the flags and the valid map only
    // describe; the depth changes only as --min-amplitude and --saturation say.
    QualitySettings quality;
};

struct TandrelCommand {
    enum class Action { Convert, ShowUsage };
    Action action = Action::ShowUsage;
    RunSettings settings;
    // Likely slips that still convert: subject and text of a warning line.
    std::vector<std::pair<std::string, std::string>> warnings;
};

extern const ProgramSpec kTandrelProgram;

// Throws Failure (status 1) for a bad option or value; a wrong count of
// positional arguments is ShowUsage.
TandrelCommand tandrelCommandFrom(const ParsedCommandLine& line);

// The usage text for a wrong argument count.
void printUsage(std::ostream& out);

}  // namespace tandrel
