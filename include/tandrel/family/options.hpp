// One table of options per program: it drives parsing and --help alike.
//
// Grammar shared by the family: options are words that begin with "--" and
// come before the first positional argument; "--name value" and
// "--name=value" both work; no abbreviations; "--" ends the options; "-h"
// alone means --help. --help and --version are added to every table.
#pragma once

#include "tandrel/family/frame_selection.hpp"
#include "tandrel/family/output_set.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel {

struct OptionSpec {
    std::string_view name;         // without the leading "--"
    std::string_view argument;     // the value's placeholder ("HZ"); empty for a flag
    std::string_view defaultText;  // shown by --help; empty for none
    std::string_view help;         // one line
    bool repeatable = false;       // may be given more than once
};

struct ProgramSpec {
    std::string_view name;      // "tandrel-cloud"
    std::string_view synopsis;  // "[OPTIONS] DEPTH [CLOUD]"
    std::string_view summary;   // one line: what the program does
    std::span<const OptionSpec> options;
    std::string_view details;  // after the options: formats, exit statuses, an example
};

struct ParsedCommandLine {
    enum class Action { Run, ShowHelp, ShowVersion };
    Action action = Action::Run;
    // The table it was parsed by: has(), value() and values() of a name the
    // table lacks are a programming error (std::logic_error), never "not given".
    const ProgramSpec* program = nullptr;
    std::vector<std::pair<std::string, std::string>>
        options;  // name, value ("" for a flag), in order
    std::vector<std::string> positionals;

    bool has(std::string_view name) const;
    // The value given last, if the option was given.
    std::optional<std::string> value(std::string_view name) const;
    // Every value, in the order given (repeatable options).
    std::vector<std::string> values(std::string_view name) const;
    // Whether the program's table has the option: for readers of options
    // that several programs share, some of them without every option.
    bool offers(std::string_view name) const;

  private:
    void checkKnown(std::string_view name) const;
};

// args excludes the program name. Throws Failure (status 1) for an unknown
// option, a missing value, a value given to a flag or an option repeated
// that may not be.
ParsedCommandLine parseCommandLine(const ProgramSpec& program,
                                   const std::vector<std::string>& args);

void printHelp(std::ostream& out, const ProgramSpec& program);

// `text` broken at its spaces into lines of at most `width` characters, the
// first starting at column `firstColumn`, each after it with `indent`; the
// last ends in a newline. Help texts wrap the word lists of their tables so.
std::string wrapText(std::string_view text, std::string_view indent, std::size_t firstColumn,
                     std::size_t width);
void printVersion(std::ostream& out, const ProgramSpec& program);

// Programs other than tandrel: a wrong count of positional arguments.
[[noreturn]] void failArgumentCount(const ProgramSpec& program, std::size_t given);

// Options several programs share: one spelling, one help line.
inline constexpr OptionSpec kFormatOption{"format", "WORD", "cimg",
                                          "output format, also the files' extension"};
inline constexpr OptionSpec kSyncOption{
    "sync", "", "", "flush every output to disk before it is renamed into place, then its folder"};
inline constexpr OptionSpec kChannelOption{"channel", "NAME", "R",
                                           "channel of each frame to read (Y, left.R, ...)"};
inline constexpr OptionSpec kPartOption{"part", "N|NAME", "0",
                                        "part of multi-part frames: its index from 0, or its name"};
inline constexpr OptionSpec kDepthUnitOption{"depth-unit", "m|mm", "m", "unit of the depth map"};
inline constexpr OptionSpec kStrictOption{
    "strict", "", "",
    "make every warning an error: status 2 for one about a file, 1 about an argument"};
inline constexpr OptionSpec kQuietOption{
    "quiet", "", "", "print no warning or progress on the terminal (errors still)"};
inline constexpr OptionSpec kThreadsOption{
    "threads", "N", "1", "threads for one run, 0 = every core; the outputs are the same for any N"};

// The options that say how frames are read and maps written, in every
// program that reads frames: --channel, --part, --depth-unit, --sync.
inline constexpr OptionSpec kFrameOptions[] = {kChannelOption, kPartOption, kDepthUnitOption,
                                               kSyncOption};
struct FrameOptions {
    FrameSelection selection;
    std::string depthUnit = "m";  // or "mm"
    SyncMode sync = SyncMode::None;
    bool operator==(const FrameOptions&) const = default;
};
// Throws Failure (status 1) naming the option.
FrameOptions readFrameOptions(const ParsedCommandLine& line);
// --threads: 1 when not given, 0 for every core, at most 1024. Throws
// Failure (status 1) for anything else.
unsigned readThreadsOption(const ParsedCommandLine& line);

// Value parsers; each throws Failure (status 1) naming the option.
// A frequency in hertz: decimal or exponent notation, finite and > 0 as a
// 32-bit float.
std::optional<float> parseFrequency(std::string_view text);
float frequencyOption(std::string_view option, std::string_view text);
// A frequency in whole hertz, checked on the decimal text as written
// (80000000, 80e6, 8.0e7; not 80000000.5): never rounded through a float.
// Nullopt for anything else, 0 included.
std::optional<std::uint64_t> parseWholeHertz(std::string_view text);
std::uint64_t wholeHertzOption(std::string_view option, std::string_view text);
double numberOption(std::string_view option, std::string_view text);
long integerOption(std::string_view option, std::string_view text, long lowest, long highest);
// Comma-separated numbers, with as many values as one of `counts` allows.
std::vector<double> numberListOption(std::string_view option, std::string_view text,
                                     std::span<const std::size_t> counts);
// "WxH", both at least 1.
std::pair<int, int> sizeOption(std::string_view option, std::string_view text);

}  // namespace tandrel
