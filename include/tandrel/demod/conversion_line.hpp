// tandrel's command line: the fixed positional contract, with options before it.
#pragma once

#include "tandrel/demod/convert_exposure.hpp"
#include "tandrel/family/options.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace tandrel {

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
