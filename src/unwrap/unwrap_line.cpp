// tandrel-unwrap's command line: its option table and the settings it gives.
#include "tandrel/family/failure.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/unwrap/unwrap_run.hpp"
#include "tandrel/quality/validity_options.hpp"
#include "tandrel/quality/quality_options.hpp"

#include <utility>

namespace tandrel {

namespace {

// FREQ and four frames per frequency, then OUT.
constexpr std::size_t kGroupSize = 5;

// A plain switch: the word for its value is empty, and unwrapSettingsFrom asks only whether it was
// given, with has() instead of value().
constexpr OptionSpec kKeepFrequenciesOption{
    "keep-frequencies", "", "",
    "also write each frequency's four maps as OUT_f<hertz>_int.<format> and so on"};

// Must stay above the option table, whose initialiser calls option() on it; objects in one file
// are initialised in the order they are defined.
const MapsOptionText kMapsText{kUnwrapMapChoices, kUnwrapMaps};

// Given once, every frequency's shifts; given once per frequency, the k-th
// list is the k-th frequency's.
constexpr OptionSpec kUnwrapPhasesOption{
    "phases", "DEGREES", "0,90,180,270",
    "the frames' phase shifts in degrees, three or more; once for all, or once per frequency",
    true};

// The default shown here is help text. When the option is absent the setting stays empty, and
// defaultMultipathMode picks the mode from the number of frequencies, so the two must agree.
constexpr OptionSpec kMultipathOption{
    "multipath", "off|flag|correct", "correct with 3 frequencies, flag with 2",
    "light over several paths: off, flag it (multipath), or take it out where found"};

// unwrapSettingsFrom looks up its own options through the name of the same constants, so each
// spelling exists once.
const OptionSpec kUnwrapOptions[] = {
    kFormatOption,       kSyncOption,
    kChannelOption,      kPartOption,
    kDepthUnitOption,    kMapsText.option(),
    kMinAmplitudeOption, kSaturationOption,
    kMaxResidualOption,  kMinConfidenceOption,
    kNoiseModelOption,   kDenoiseOption,
    kInvalidIfOption,    kKeepFrequenciesOption,
    kCalibrationOption,  kTemperatureOption,
    kFieldOfViewOption,  kIntrinsicsOption,
    kDistortionOption,   kCameraFileOption,
    kWriteCameraOption,  kMultipathOption,
    kThreadsOption,      kUnwrapPhasesOption,
    kStackedOption,      kPhaseChannelsOption,
    kRawSizeOption,      kRawSampleOption,
    kRawStrideOption,    kStrictOption,
    kQuietOption,
};

// Built at start-up from the same map list and format words the program uses, so the help follows
// them. In the example, 80 and 100 MHz have the common divisor 20 MHz, and c / (2 * 20 MHz) gives
// the 7.5 m; the ratios 4 and 5 are well below 64.
const std::string kUnwrapDetails =
    "Arguments, for each of 2 or 3 frequencies:\n"
    "  FREQ         modulation frequency in whole hertz (80e6)\n"
    "  F0 F1 F2 F3  its raw frames at 0, 90, 180 and 270 degrees (OpenEXR, or any frame\n"
    "               format by extension); with --phases, one frame per shift; with\n"
    "               --stacked, one file\n" +
    wrapText("then OUT, the prefix of the maps " + mapFileList("OUT", kUnwrapMaps) +
                 " (--maps chooses).",
             "", 0, 87) +
    "\n"
    "The depth lies in [0, R), R = c / (2 f0), f0 the greatest common divisor of the\n"
    "frequencies; each frequency may be at most 64 times f0. OUT_amp and OUT_int are the\n"
    "means over the frequencies; OUT_residual is the weighted RMS spread of the\n"
    "frequencies' distances around the depth; OUT_confidence the probability that the\n"
    "wraps are right; OUT_sigma the depth's predicted standard deviation (depth unit);\n"
    "OUT_flags the sum of the bits of the reasons set (the words of --invalid-if, bits\n"
    "1, 2, 4, ... in that order). OUT_valid is 1 where no reason of --invalid-if is set;\n"
    "the depth is NaN elsewhere. --max-residual has no default.\n"
    "\n"
    "Formats (--format): " +
    formatWordsHelp("", 20) +
    "\n"
    "Exit status: 0 done, 1 usage or a bad argument (nothing read or written),\n"
    "2 an input unreadable or an output unwritable (no map changed), 128+n after signal n.\n"
    "\n"
    "Example (80 and 100 MHz: 7.5 m where each alone reaches 1.875 and 1.5 m):\n"
    "  tandrel-unwrap --format exr 80e6 a_0.exr a_1.exr a_2.exr a_3.exr \\\n"
    "                 100e6 b_0.exr b_1.exr b_2.exr b_3.exr maps/scene\n"
    "\n"
    "See tandrel-unwrap(1) and tandrel(1).\n";

// Holds for the plain layout only, four frames per frequency and no --stacked. A count passes when
// it is 5 * groups + 1: 11 for two frequencies, 16 for three. Zero arguments leave remainder 0 and
// fail at the first test; 1 and 6 pass it but give too few groups.
bool isGroupCount(std::size_t positionals) {
    if (positionals % kGroupSize != 1) return false;
    const std::size_t groups = positionals / kGroupSize;
    return groups >= kMinFrequencies && groups <= kMaxFrequencies;
}

// Takes an index from 0 and counts from 1 in the message, as a user would.
std::string argumentName(std::size_t index) { return "argument " + std::to_string(index + 1); }

// "arguments 1 and 6", "arguments 1, 6 and 11": where the frequencies are.
std::string frequenciesText(std::span<const std::size_t> firsts) {
    std::string text = "arguments";
    for (std::size_t g = 0; g < firsts.size(); ++g) {
        // The test for the first index comes before the one for the last, so a lone index gets a
        // space and no "and".
        text += g == 0 ? " " : g + 1 == firsts.size() ? " and " : ", ";
        text += std::to_string(firsts[g] + 1);
    }
    return text;
}

}  // namespace

const ProgramSpec kUnwrapProgram{
    "tandrel-unwrap", "[OPTIONS] FREQ F0 F1 F2 F3 FREQ F0 F1 F2 F3 [FREQ F0 F1 F2 F3] OUT",
    "Unwraps the depth of one scene taken at two or three modulation frequencies, beyond the "
    "range of each alone.",
    kUnwrapOptions, kUnwrapDetails};

namespace {

// "2 or 3 groups of FREQ and 3 frames, then OUT: 9 or 13 arguments; 8 given"
[[noreturn]] void failGroupCount(std::span<const std::size_t> framesPerGroup, bool perGroup,
                                 std::size_t given) {
    std::string text;
    if (perGroup) {
        // Starts at 1 for OUT. Lists of 3 and 4 shifts give 1 + 4 + 5 = 10 arguments.
        std::size_t total = 1;
        for (std::size_t g = 0; g < framesPerGroup.size(); ++g) {
            text += g == 0 ? "" : ", ";
            text += "FREQ and " + std::to_string(framesPerGroup[g]) + " frames";
            total += 1 + framesPerGroup[g];
        }
        failUsage("--phases", "one list per frequency: " + text +
                                  ", then OUT: " + std::to_string(total) + " arguments; " +
                                  std::to_string(given) + " given");
    }
    // With shared shifts the span holds one entry, which serves every group; it must not be empty.
    const std::size_t size = 1 + framesPerGroup[0];
    // One file per group is what --stacked gives, so that option is named; otherwise the count
    // came from the --phases list.
    failUsage(framesPerGroup[0] == 1 ? "--stacked" : "--phases",
              "2 or 3 groups of FREQ and " + std::to_string(framesPerGroup[0]) +
                  (framesPerGroup[0] == 1 ? " file" : " frames") +
                  ", then OUT: " + std::to_string(2 * size + 1) + " or " +
                  std::to_string(3 * size + 1) + " arguments; " + std::to_string(given) + " given");
}

}  // namespace

// Settles the layout of the positionals first, since every later index depends on it, then reads
// the groups, then the options, and last the checks that need several settings together. Any
// failure ends in failUsage or failArgumentCount and does not return.
UnwrapSettings unwrapSettingsFrom(const ParsedCommandLine& line) {
    const std::vector<std::string>& positionals = line.positionals;
    const std::vector<std::string> phaseLists = line.values(kUnwrapPhasesOption.name);
    const FrameSource source = readFrameSource(line);
    // Only the plain layout can be judged this early. With --phases or --stacked the group size
    // depends on the lists, so the count is checked further down.
    if (phaseLists.empty() && !source.stacked && !isGroupCount(positionals.size()))
        failArgumentCount(kUnwrapProgram, positionals.size());

    UnwrapSettings settings;
    settings.source = source;
    // Each group's shifts and its count of files.
    std::vector<PhaseShifts> shifts;
    for (const std::string& list : phaseLists) shifts.push_back(phasesOption("--phases", list));
    // From here on shifts has at least one entry, so shifts[0] is valid below.
    if (shifts.empty()) shifts.push_back(defaultPhaseShifts());
    // One list, given or default, is shared by all frequencies; two or more are matched to them in
    // order.
    const bool perGroup = shifts.size() > 1;
    if (perGroup && (shifts.size() < kMinFrequencies || shifts.size() > kMaxFrequencies)) {
        failUsage("--phases", "given " + std::to_string(shifts.size()) +
                                  " times: once for every frequency, or once per frequency (2 "
                                  "or 3)");
    }
    // A stacked file holds all of a group's frames, so it counts as one however many shifts there
    // are.
    const auto filesOf = [&](const PhaseShifts& group) {
        return source.stacked ? std::size_t(1) : group.count();
    };
    std::size_t groups = shifts.size();
    if (!perGroup) {
        const std::size_t size = 1 + filesOf(shifts[0]);
        // With no positionals the subtraction wraps to a huge unsigned value; that is harmless
        // because the test below rejects the empty case before groups is used. For three shifts
        // the size is 4, so 9 arguments make 2 groups.
        groups = (positionals.size() - 1) / size;
        if (positionals.empty() || (positionals.size() - 1) % size != 0 ||
            groups < kMinFrequencies || groups > kMaxFrequencies) {
            const std::size_t files[] = {filesOf(shifts[0])};
            failGroupCount(files, false, positionals.size());
        }
        shifts.assign(groups, shifts[0]);
    } else {
        // Groups may differ in length here, so the count must match the sum exactly; no number of
        // groups can be worked out from it.
        std::size_t total = 1;
        std::vector<std::size_t> files;
        for (const PhaseShifts& group : shifts) {
            files.push_back(filesOf(group));
            total += 1 + files.back();
        }
        if (positionals.size() != total) failGroupCount(files, true, positionals.size());
    }
    std::vector<std::uint64_t> frequencies;
    std::vector<std::size_t> firsts;
    // first is the index of the group's FREQ. The count checks above guarantee that every group
    // fits and that one argument, OUT, is left over. With four frames, first runs 0, 5, 10.
    for (std::size_t g = 0, first = 0; g < groups; ++g) {
        FrequencyExposure exposure;
        // Whole hertz on the text: the unwrapping needs the exact ratios.
        // Each frequency's own maps take it as tandrel does, a 32-bit float.
        const std::uint64_t hertz = wholeHertzOption(argumentName(first), positionals[first]);
        // A float holds whole numbers exactly only up to 2^24, so 80000001 becomes 80000000 here.
        // The integer is kept in frequencies for the unwrapping.
        exposure.modulationFrequency = static_cast<float>(hertz);
        exposure.shifts = shifts[g];
        const std::size_t files = filesOf(shifts[g]);
        // Half-open range that skips FREQ: for first = 5 and four files it takes indices 6 to 9.
        exposure.framePaths.assign(positionals.begin() + long(first + 1),
                                   positionals.begin() + long(first + 1 + files));
        if (!source.stacked) {
            for (const std::string& path : exposure.framePaths) checkFrameFormat(path, source.raw);
        }
        frequencies.push_back(hertz);
        firsts.push_back(first);
        settings.exposures.push_back(std::move(exposure));
        first += 1 + files;
    }
    // Done after the loop because the limits concern the frequencies together, through their
    // common divisor. For the same reason the message names all FREQ arguments, not one.
    FrequencyCheck check = checkFrequencies(std::span<const std::uint64_t>(frequencies));
    if (!check.problem.empty()) {
        failUsage(frequenciesText(firsts), check.problem);
    }
    settings.frequencies = std::move(check.set);
    settings.outputBase = positionals.back();

    if (const auto format = line.value(kFormatOption.name)) settings.outputFormat = *format;
    // The result is dropped; the call is there to check the word, and it covers the default as
    // well as a given one.
    formatForWord(settings.outputFormat, "--format");
    settings.frame = readFrameOptions(line);
    settings.validity = parseValidityOptions(line);
    settings.calibration = readCalibrationOptions(line);
    settings.quality = parseQualityOptions(line, kUnwrapMapChoices);
    // Needs the parsed quality options, and runs per exposure because each frequency may have its
    // own shifts.
    for (const FrequencyExposure& exposure : settings.exposures)
        checkShiftQuality(exposure.shifts, settings.quality);
    // Which maps are written depends on the quality options, so this waits until both they and the
    // format are known.
    checkFormatHolds(mapsWritten(settings.quality, kUnwrapMaps), settings.outputFormat, "--format");
    settings.keepFrequencies = line.has(kKeepFrequenciesOption.name);
    settings.camera = readCameraOptions(line);
    settings.writeCamera = line.has(kWriteCameraOption.name);
    // A non-empty calibration path stands for a calibration having been given.
    checkCameraUse(settings.camera, wants(settings.quality, kZDepthMap), settings.writeCamera,
                   !settings.calibration.path.empty());
    // Left empty when the option is absent, so later code can tell a default from a choice. An
    // unknown word also comes back empty, and is refused at once.
    if (const auto word = line.value(kMultipathOption.name)) {
        settings.multipath = multipathModeOf(*word);
        if (!settings.multipath)
            failUsage("--multipath", "'" + *word + "': use off, flag or correct");
    }
    // The default mode is used for this test without being stored. Going by the option's text,
    // asking for the multipath map with two frequencies and no --multipath fails, as the default
    // there is flag; with three it passes.
    if (wants(settings.quality, kMultipathMap) &&
        settings.multipath.value_or(defaultMultipathMode(groups)) != MultipathMode::Correct) {
        failUsage("--maps", "the multipath map is the correction's: it needs --multipath correct");
    }
    return settings;
}

}  // namespace tandrel
