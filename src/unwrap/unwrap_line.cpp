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

constexpr OptionSpec kKeepFrequenciesOption{
    "keep-frequencies", "", "",
    "also write each frequency's four maps as OUT_f<hertz>_int.<format> and so on"};

const MapsOptionText kMapsText{kUnwrapMapChoices, kUnwrapMaps};

constexpr OptionSpec kMultipathOption{"multipath", "off|flag", "flag",
                                      "light over several paths: off, or flag it (multipath)"};

const OptionSpec kUnwrapOptions[] = {
    kFormatOption,       kSyncOption,
    kChannelOption,      kPartOption,
    kDepthUnitOption,    kMapsText.spec(),
    kMinAmplitudeOption, kSaturationOption,
    kMaxResidualOption,  kMinConfidenceOption,
    kNoiseModelOption,   kDenoiseOption,
    kInvalidIfOption,    kKeepFrequenciesOption,
    kCalibrationOption,  kTemperatureOption,
    kFieldOfViewOption,  kIntrinsicsOption,
    kDistortionOption,   kCameraFileOption,
    kWriteCameraOption,  kMultipathOption,
    kThreadsOption,
};

const std::string kUnwrapDetails =
    "Arguments, for each of 2 or 3 frequencies:\n"
    "  FREQ         modulation frequency in whole hertz (80e6)\n"
    "  F0 F1 F2 F3  its raw frames at 0, 90, 180 and 270 degrees (OpenEXR)\n" +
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

bool isGroupCount(std::size_t positionals) {
    if (positionals % kGroupSize != 1) return false;
    const std::size_t groups = positionals / kGroupSize;
    return groups >= kMinFrequencies && groups <= kMaxFrequencies;
}

std::string argumentName(std::size_t index) { return "argument " + std::to_string(index + 1); }

// "arguments 1 and 6", "arguments 1, 6 and 11": where the frequencies are.
std::string frequenciesText(std::size_t groups) {
    std::string text = "arguments";
    for (std::size_t g = 0; g < groups; ++g) {
        text += g == 0 ? " " : g + 1 == groups ? " and " : ", ";
        text += std::to_string(g * kGroupSize + 1);
    }
    return text;
}

}  // namespace

const ProgramSpec kUnwrapProgram{
    "tandrel-unwrap", "[OPTIONS] FREQ F0 F1 F2 F3 FREQ F0 F1 F2 F3 [FREQ F0 F1 F2 F3] OUT",
    "Unwraps the depth of one scene taken at two or three modulation frequencies, beyond the "
    "range of each alone.",
    kUnwrapOptions, kUnwrapDetails};

UnwrapSettings unwrapSettingsFrom(const ParsedCommandLine& line) {
    const std::vector<std::string>& positionals = line.positionals;
    if (!isGroupCount(positionals.size())) failArgumentCount(kUnwrapProgram, positionals.size());

    UnwrapSettings settings;
    const std::size_t groups = positionals.size() / kGroupSize;
    std::vector<std::uint64_t> frequencies;
    for (std::size_t g = 0; g < groups; ++g) {
        FrequencyExposure exposure;
        const std::size_t first = g * kGroupSize;
        // Whole hertz on the text: the unwrapping needs the exact ratios.
        // Each frequency's own maps take it as tandrel does, a 32-bit float.
        const std::uint64_t hertz = wholeHertzOption(argumentName(first), positionals[first]);
        exposure.modulationFrequency = static_cast<float>(hertz);
        for (std::size_t k = 0; k < 4; ++k) exposure.framePaths[k] = positionals[first + 1 + k];
        frequencies.push_back(hertz);
        settings.exposures.push_back(std::move(exposure));
    }
    FrequencyCheck check = checkFrequencies(std::span<const std::uint64_t>(frequencies));
    if (!check.problem.empty()) {
        failUsage(frequenciesText(groups), check.problem);
    }
    settings.frequencies = std::move(check.set);
    settings.outputBase = positionals.back();

    if (const auto format = line.value(kFormatOption.name)) settings.outputFormat = *format;
    formatForWord(settings.outputFormat, "--format");
    settings.frame = readFrameOptions(line);
    settings.validity = parseValidityOptions(line);
    settings.calibration = readCalibrationOptions(line);
    settings.quality = parseQualityOptions(line, kUnwrapMapChoices);
    checkFormatHolds(mapsWritten(settings.quality, kUnwrapMaps), settings.outputFormat, "--format");
    settings.keepFrequencies = line.has(kKeepFrequenciesOption.name);
    settings.camera = readCameraOptions(line);
    settings.writeCamera = line.has(kWriteCameraOption.name);
    checkCameraUse(settings.camera, wants(settings.quality, kZDepthMap), settings.writeCamera,
                   !settings.calibration.path.empty());
    if (const auto word = line.value(kMultipathOption.name)) {
        settings.multipath = multipathModeOf(*word);
        if (!settings.multipath) failUsage("--multipath", "'" + *word + "': use off or flag");
    }
    return settings;
}

}  // namespace tandrel
