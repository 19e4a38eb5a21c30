// The options of "which pixels to believe" that tandrel and tandrel-unwrap
// (and, for --invalid-if, tandrel-cloud) share: one spelling, one meaning,
// one parser.
#pragma once

#include "tandrel/maps/map_names.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/quality/quality.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tandrel {

namespace detail {

// "<before><word>,<word>,...<after>" from the flag table, at compile time,
// so that the help line lists exactly the table's words.
constexpr std::string_view kInvalidIfBefore = "reasons that make a pixel invalid: all, none, ";
constexpr std::string_view kInvalidIfAfter = " (comma-separated)";
constexpr std::size_t invalidIfHelpLength() {
    std::size_t length = kInvalidIfBefore.size() + kInvalidIfAfter.size();
    for (const FlagBit& flag : kFlagBits) length += flag.word.size() + 1;
    return length - 1;
}
constexpr std::array<char, invalidIfHelpLength()> invalidIfHelp() {
    std::array<char, invalidIfHelpLength()> text{};
    std::size_t at = 0;
    for (const char c : kInvalidIfBefore) text[at++] = c;
    bool first = true;
    for (const FlagBit& flag : kFlagBits) {
        if (!first) text[at++] = ',';
        first = false;
        for (const char c : flag.word) text[at++] = c;
    }
    for (const char c : kInvalidIfAfter) text[at++] = c;
    return text;
}
inline constexpr auto kInvalidIfHelp = invalidIfHelp();

}  // namespace detail

inline constexpr OptionSpec kInvalidIfOption{
    "invalid-if", "WORDS", "all",
    std::string_view(detail::kInvalidIfHelp.data(), detail::kInvalidIfHelp.size())};
inline constexpr OptionSpec kNoiseModelOption{
    "noise-model", "READ,GAIN", "from the frames",
    "each raw sample's variance is READ^2 + GAIN*sample (frame units)"};
// The default chosen by measurement on the step scene (docs/quality.md, "Which pixels
// to believe").
inline constexpr double kDefaultMinConfidence = 0.95;
inline constexpr OptionSpec kMinConfidenceOption{
    "min-confidence", "P", "0.95",
    "flag wrap where the wraps are right with a probability below P (0..1)"};

inline constexpr OptionSpec kDenoiseOption{
    "denoise", "RADIUS", "0 (off)",
    "smooth I and Q before the arctangent over (2*RADIUS+1)^2 pixels, never across an edge"};

struct QualitySettings {
    std::optional<NoiseModel> noiseModel;  // none: estimated from the frames
    std::uint32_t invalidIf = kAllFlags;
    double minConfidence = kDefaultMinConfidence;
    int denoiseRadius = 0;  // --denoise: 0 is off
    // The maps --maps asks for, in the program's order; empty when not given.
    std::vector<const MapName*> maps;
    bool operator==(const QualitySettings&) const = default;
};

// Reads --maps (against the program's choices), --invalid-if, --noise-model
// --min-confidence and --denoise where the program has them. Throws Failure (status 1)
// naming the option.
QualitySettings parseQualityOptions(const ParsedCommandLine& line,
                                    std::span<const MapName> choices);

// Comma-separated map words among a program's choices, in the choices'
// order. Throws Failure (status 1) naming `subject` for a word not there.
std::vector<const MapName*> parseMapWords(std::string_view words, std::span<const MapName> choices,
                                          std::string_view subject = "--maps");

// "int,amp,phase,...": the --maps words of a program's choices.
std::string mapWordsText(std::span<const MapName> choices);

// --maps of a program, its help line and default made from its tables: the
// maps it may write and those it writes without the option.
struct MapsOptionText {
    std::string defaultText;
    std::string help;
    MapsOptionText(std::span<const MapName> choices, std::span<const MapName> defaults);
    OptionSpec option() const { return {"maps", "WORDS", defaultText, help}; }
};

bool wants(const QualitySettings& settings, const MapName& map);

// The maps a run writes, in the program's order: those --maps asks for, or
// the program's `defaults` without it. What batch resume and collision
// checks expect to find.
std::vector<const MapName*> mapsWritten(const QualitySettings& settings,
                                        std::span<const MapName> defaults);

// Refuses (Failure, status 1) what frames at `shifts` cannot give: the
// _sigma or _confidence map asked for by --maps where the noise is unknown
// (three frames without --noise-model), and --denoise on shifts other than
// the four-phase ones.
void checkShiftQuality(const PhaseShifts& shifts, const QualitySettings& quality);

}  // namespace tandrel
