/*
 * Turns the argument list into a CommandLine whose action stays at showing usage unless the list
 * is a lone version request or passes the conversion checks. Four input paths and the output base
 * come first, then a frequency and a format, both optional, so a format can be given only after a
 * frequency. A wrong count yields the usage action, while a bad frequency or format throws
 * ArgumentError.
 */
#include "arguments.hpp"

#include "map_formats.hpp"

#include <charconv>
#include <cmath>

namespace tandrel {

namespace {

constexpr std::size_t kRequiredArguments = 5;
constexpr std::size_t kMostArguments = 7;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<float> parseFrequency(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    while (first < last && isSpace(*first)) ++first;
    while (last > first && isSpace(last[-1])) --last;
    // from_chars takes a minus sign but no plus, so one plus is skipped here: "+20e6" parses,
    // "++20e6" does not.
    if (first < last && *first == '+') ++first;

    double value = 0.0;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    // Parsing stops at the first character that does not fit, so "20MHz" ends at the M and is
    // refused, not read as 20.
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    const float hertz = static_cast<float>(value);
    // Text such as "inf" parses, hence the finite test. The float is tested too: 1e-50 is positive
    // as a double but 0 as a float.
    if (!std::isfinite(value) || !(value > 0.0) || !std::isfinite(hertz) || !(hertz > 0.0f)) {
        return std::nullopt;
    }
    return hertz;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    if (args.size() == 1 && args[0] == "--version") {
        line.action = CommandLine::Action::ShowVersion;
        return line;
    }
    // Too few, or more than the tool can place: a frequency or format the
    // caller meant is never silently dropped.
    if (args.size() < kRequiredArguments || args.size() > kMostArguments) return line;

    RunSettings& settings = line.settings;
    for (std::size_t k = 0; k < settings.inputPaths.size(); ++k) settings.inputPaths[k] = args[k];
    settings.outputBase = args[4];
    if (args.size() >= 6) {
        const std::optional<float> hertz = parseFrequency(args[5]);
        if (!hertz) {
            throw ArgumentError("invalid frequency '" + args[5] +
                                "' (argument 6): give the modulation frequency in hertz as a "
                                "number greater than 0, such as 20e6");
        }
        settings.modulationFrequency = *hertz;
    }
    if (args.size() == 7) {
        settings.outputFormat = args[6];
        // Only the part after the last dot is looked up, ignoring case, so "map.PNG" passes as
        // png; an empty string passes as the cimg entry.
        if (!findMapFormat(formatExtension(settings.outputFormat))) {
            throw ArgumentError("unsupported output format '" + settings.outputFormat +
                                "' (argument 7): use one of " + supportedFormatList());
        }
    }
    line.action = CommandLine::Action::Convert;
    return line;
}

void printUsage(std::ostream& out) {
    out << "tandrel : convert OpenEXR ToF raw phase frames into intensity, amplitude, depth and "
           "phase maps\n"
        << "written by the tandrel developers, with the CImg and OpenEXR libraries\n"
        << "\n"
        << "This program expects 4 raw frames in the OpenEXR format.\n"
        << "Only the Red-Channel is used.\nThe files should be in the order according to the ToF "
           "phase shift of 0, 90, 180 and 270 degree.\n"
        << "Call :  <raw frame 0> <raw frame 1> <raw frame 2><raw frame 3> <outputfile> "
           "[Frequency (defaults to 20Mhz)] [output format (cimg, raw, txt; defaults to cimg)]\n"
        << "\n";
    out.flush();
}

}  // namespace tandrel
