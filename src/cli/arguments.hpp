// Turning the command line into RunSettings.
#pragma once

#include "tandrel/tandrel.hpp"

#include <array>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel {

struct RunSettings {
    std::array<std::string, 4> inputPaths;
    std::string outputBase;
    float modulationFrequency = 20000000.0f;  // hertz
    std::string outputFormat = "cimg";
};

// A command line the tool cannot run; exit status 1.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    enum class Action { Convert, ShowUsage, ShowVersion };
    Action action = Action::ShowUsage;
    RunSettings settings;
};

// args excludes the program name. Throws ArgumentError.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// A frequency in hertz: a whole decimal or exponent number, finite and > 0
// also as a 32-bit float. Empty when the text is anything else.
std::optional<float> parseFrequency(const std::string& text);

void printUsage(std::ostream& out);

}  // namespace tandrel
