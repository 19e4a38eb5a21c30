// tandrel-preview's command line, and its run as a program.
#include "tandrel/commands/commands.hpp"
#include "tandrel/family/exit_status.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/preview/preview.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace tandrel {
namespace {

// The trailing true on range lets it be given more than once, once per map; requestFrom collects
// the texts with values() where the other options use value().
constexpr OptionSpec kOptions[] = {
    {"format", "WORD", "cimg", "format of the maps to read, also their extension"},
    {"size", "WxH", "", "width and height of raw maps (raw files hold no size)"},
    {"range", "MAP=LO:HI", "",
     "colour scale of one map, such as depth=0.5:4 (default: 1st..99th percentile)", true},
    kSyncOption,
    kStrictOption,
    kQuietOption,
};

// Generated in part from the format table, so held as a string the program table can view.
const std::string kDetails =
    wrapText("Every map of the family found under OUTPUT is drawn, in this order: " +
                 mapFileList("", kMapNames) +
                 ". Each map's colour scale spans the 1st to 99th percentile of its finite "
                 "values (phase: -pi..pi; valid: 0..1) unless --range sets it; MAP is one of " +
                 mapWordList(kMapNames) +
                 ". NaN and infinite values are magenta. Map formats read (raw needs --size):",
             "", 0, 76) +
    "  " + readableFormatList() +
    ".\n"
    "\n"
    "Exit status: 0 picture written; 1 bad argument (nothing read or written);\n"
    "2 a map unreadable or the picture unwritable; 128+n after signal n.\n"
    "\n"
    "Example:\n"
    "  tandrel f0.exr f1.exr f2.exr f3.exr shot\n"
    "  tandrel-preview --range depth=0.5:3 shot shot.png\n";

// Const rather than constexpr because kDetails is built at start-up. Objects in one file are
// initialised in order of definition, so kDetails must stay above this table, and the table above
// kPreviewCommand.
const ProgramSpec kProgram{
    "tandrel-preview",
    "[OPTIONS] OUTPUT PICTURE.png",
    "draw the maps of one run (OUTPUT_int.cimg, OUTPUT_amp.cimg, ...) into one PNG picture",
    kOptions,
    kDetails,
};

// "MAP=LO:HI" with a map word of the family and finite LO < HI.
std::pair<std::string, ColourRange> rangeOption(const std::string& text) {
    // In "depth=0.5:4" the equals sign is at 5 and the colon at 9, so the word is the first 5
    // characters, LO the 3 from position 6 and HI the rest from position 10.
    const std::size_t equals = text.find('=');
    // The search starts at the equals sign, so a colon before it is not taken for the separator.
    // Without an equals sign it starts at 0, and the next test refuses the text anyway.
    const std::size_t colon = text.find(':', equals == std::string::npos ? 0 : equals);
    if (equals == std::string::npos || colon == std::string::npos) {
        failUsage("--range", "'" + text + "' is not MAP=LO:HI (such as depth=0.5:4)");
    }
    const std::string word = text.substr(0, equals);
    // The word is checked before the numbers, so a misspelt map is reported as such, with the list
    // of known words.
    if (findMapName(word) == nullptr) {
        std::string words;
        for (const MapName& name : kMapNames)
            words += (words.empty() ? "" : ", ") + std::string(name.word);
        failUsage("--range", "unknown map '" + word + "' (" + words + ")");
    }
    const double low = numberOption("--range", text.substr(equals + 1, colon - equals - 1));
    const double high = numberOption("--range", text.substr(colon + 1));
    // Equal ends are refused too, as they would leave a colour scale with no width.
    if (!std::isfinite(low) || !std::isfinite(high) || !(low < high)) {
        failUsage("--range", "'" + text + "': LO and HI must be finite numbers with LO < HI");
    }
    return {word, ColourRange{ColourRange::Kind::Spread, low, high}};
}

// Checks the format before the size, because whether --size is required depends on the format
// found.
PreviewRequest requestFrom(const ParsedCommandLine& command) {
    if (command.positionals.size() != 2) failArgumentCount(kProgram, command.positionals.size());
    PreviewRequest request;
    request.outputBase = command.positionals[0];
    request.picturePath = command.positionals[1];
    request.format = command.value("format").value_or("cimg");
    const MapFormat* format = findMapFormat(formatExtension(request.format));
    // The null test must come first, as the next one reads through the pointer. A format that can
    // be written but not read is refused here, as is one with an empty extension.
    if (format == nullptr || !format->read || formatExtension(request.format).empty()) {
        failUsage("--format", "cannot read maps of format '" + request.format + "' (" +
                                  readableFormatList() + ")");
    }
    if (const auto size = command.value("size")) request.rawSize = sizeOption("--size", *size);
    // Only raw maps require a size; one given with another format is still passed on in the
    // request.
    if (format->name == "raw" && !request.rawSize) {
        failUsage("--size", "raw maps need --size WxH, the width and height of the maps");
    }
    // Ranges keep their command-line order, and a map named twice gives two entries, since nothing
    // is merged here.
    for (const std::string& text : command.values("range"))
        request.ranges.push_back(rangeOption(text));
    request.sync = command.has("sync");
    return request;
}

// The error stream goes unnamed because writePreview takes only the request.
int runPreview(const ParsedCommandLine& line, std::ostream&) {
    writePreview(requestFrom(line));
    return kExitDone;
}

}  // namespace

const Command kPreviewCommand{kProgram, runPreview};

}  // namespace tandrel
