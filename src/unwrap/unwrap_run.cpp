#include "tandrel/unwrap_run.hpp"

#include "tandrel/failure.hpp"
#include "tandrel/map_io.hpp"
#include "tandrel/map_names.hpp"
#include "tandrel/validity_options.hpp"

#include <cstdint>
#include <limits>
#include <utility>

namespace tandrel {

namespace {

// FREQ and four frames per frequency, then OUT.
constexpr std::size_t kGroupSize = 5;

constexpr OptionSpec kKeepFrequenciesOption{
    "keep-frequencies", "", "",
    "also write each frequency's four maps as OUT_f<hertz>_int.<format> and so on"};

constexpr OptionSpec kUnwrapOptions[] = {
    kFormatOption,      kSyncOption,        kChannelOption,     kPartOption,
    kDepthUnitOption,   kMinAmplitudeOption, kSaturationOption, kMaxResidualOption,
    kKeepFrequenciesOption,
};

constexpr const char* kUnwrapDetails =
    "Arguments, for each of 2 or 3 frequencies:\n"
    "  FREQ         modulation frequency in whole hertz (80e6)\n"
    "  F0 F1 F2 F3  its raw frames at 0, 90, 180 and 270 degrees (OpenEXR)\n"
    "then OUT, the prefix of the maps OUT_int, OUT_amp, OUT_depth, OUT_residual, OUT_valid.\n"
    "\n"
    "The depth lies in [0, R), R = c / (2 f0), f0 the greatest common divisor of the\n"
    "frequencies; each frequency may be at most 64 times f0. OUT_amp and OUT_int are the\n"
    "means over the frequencies; OUT_residual is the weighted RMS spread of the\n"
    "frequencies' distances around the depth; OUT_valid is 1 where the depth is valid,\n"
    "0 where it is NaN (an amplitude below --min-amplitude, a sample reaching --saturation,\n"
    "a residual above --max-residual, whose default is an eighth of the smallest distance\n"
    "between two frequencies' wrap choices).\n"
    "\n"
    "Formats (--format): exact 32-bit: cimg raw exr npy tif tiff pfm cimgz pnk inr asc csv;\n"
    "text: txt dlm; pictures (whole numbers): png pgm ppm pnm jpg jpeg jpe jfif jif bmp\n"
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

// The maps of one frequency that the unwrapping and the outputs need.
struct FrequencyMaps {
    Image intensity, amplitude, phase;
};

std::string sizeText(const Image& image) {
    return std::to_string(image.width()) + "x" + std::to_string(image.height());
}

}  // namespace

const ProgramSpec kUnwrapProgram{
    "tandrel-unwrap",
    "[OPTIONS] FREQ F0 F1 F2 F3 FREQ F0 F1 F2 F3 [FREQ F0 F1 F2 F3] OUT",
    "Unwraps the depth of one scene taken at two or three modulation frequencies, beyond the "
    "range of each alone.",
    kUnwrapOptions, kUnwrapDetails};

UnwrapCommand parseUnwrapArguments(const std::vector<std::string>& args) {
    UnwrapCommand command;
    const ParsedCommandLine line = parseCommandLine(kUnwrapProgram, args);
    if (line.action == ParsedCommandLine::Action::ShowHelp) {
        command.action = UnwrapCommand::Action::ShowHelp;
        return command;
    }
    if (line.action == ParsedCommandLine::Action::ShowVersion) {
        command.action = UnwrapCommand::Action::ShowVersion;
        return command;
    }
    const std::vector<std::string>& positionals = line.positionals;
    if (!isGroupCount(positionals.size())) failArgumentCount(kUnwrapProgram, positionals.size());

    UnwrapSettings& settings = command.settings;
    const std::size_t groups = positionals.size() / kGroupSize;
    std::vector<float> frequencies;
    for (std::size_t g = 0; g < groups; ++g) {
        FrequencyExposure exposure;
        const std::size_t first = g * kGroupSize;
        exposure.modulationFrequency = frequencyOption(argumentName(first), positionals[first]);
        for (std::size_t k = 0; k < 4; ++k) exposure.framePaths[k] = positionals[first + 1 + k];
        frequencies.push_back(exposure.modulationFrequency);
        settings.exposures.push_back(std::move(exposure));
    }
    FrequencyCheck check = checkFrequencies(frequencies);
    if (!check.problem.empty()) {
        failUsage(frequenciesText(groups), check.problem);
    }
    settings.frequencies = std::move(check.set);
    settings.outputBase = positionals.back();

    if (const auto format = line.value(kFormatOption.name)) settings.outputFormat = *format;
    formatForWord(settings.outputFormat, "--format");
    if (const auto channel = line.value(kChannelOption.name)) {
        if (channel->empty()) failUsage("--channel", "needs a channel name, such as R or Y");
        settings.frameSelection.channel = *channel;
    }
    if (const auto part = line.value(kPartOption.name)) {
        if (part->empty()) failUsage("--part", "needs a part index from 0, or a part name");
        settings.frameSelection.part = *part;
    }
    if (const auto unit = line.value(kDepthUnitOption.name)) {
        if (*unit != "m" && *unit != "mm") failUsage("--depth-unit", "'" + *unit + "': use m or mm");
        settings.depthUnit = *unit;
    }
    if (line.has(kSyncOption.name)) settings.sync = SyncMode::Data;
    settings.validity = parseValidityOptions(line);
    settings.keepFrequencies = line.has(kKeepFrequenciesOption.name);
    return command;
}

double maxResidualOf(const UnwrapSettings& settings) {
    if (settings.validity.maxResidual) return *settings.validity.maxResidual;
    const double depthScale = settings.depthUnit == "mm" ? 1000.0 : 1.0;
    return settings.frequencies.defaultMaxResidual() * depthScale;
}

void unwrapExposures(const UnwrapSettings& settings, std::ostream& warnings) {
    const double depthScale = settings.depthUnit == "mm" ? 1000.0 : 1.0;
    const std::size_t frequencyCount = settings.exposures.size();
    OutputSet set(settings.sync);
    std::vector<FrequencyMaps> frequencyMaps;
    std::vector<std::uint8_t> invalid;
    Window dataWindow;
    std::string firstFrame;
    int width = 0, height = 0;
    for (std::size_t i = 0; i < frequencyCount; ++i) {
        const FrequencyExposure& source = settings.exposures[i];
        Exposure exposure = readExposure(source.framePaths, settings.frameSelection,
                                         kUnwrapProgram.name, warnings);
        const Image& frame = exposure.frames[0];
        if (i == 0) {
            width = frame.width();
            height = frame.height();
            dataWindow = exposure.dataWindow;
            firstFrame = source.framePaths[0];
            invalid.assign(frame.size(), 0);
        } else if (frame.width() != width || frame.height() != height) {
            failFile(source.framePaths[0],
                     "frames are " + sizeText(frame) + ", those of " + firstFrame + " are " +
                         std::to_string(width) + "x" + std::to_string(height) +
                         "; every frequency's frames must have one size");
        }
        // Before the maps take over the frames' storage.
        if (settings.validity.saturation) {
            for (const Image& samples : exposure.frames) {
                markSaturated(samples.data(), samples.size(), *settings.validity.saturation,
                              invalid.data());
            }
        }
        MapSet maps = computeMaps(std::move(exposure.frames), source.modulationFrequency,
                                  depthScale);
        if (settings.keepFrequencies) {
            const std::uint64_t hertz = settings.frequencies.hertz[i];
            stageMaps(set, maps, settings.outputBase + "_f" + std::to_string(hertz),
                      settings.outputFormat,
                      MapSetInfo{double(hertz), dataWindow, settings.depthUnit});
        }
        maps.depth.assign();
        frequencyMaps.push_back(
            {std::move(maps.intensity), std::move(maps.amplitude), std::move(maps.phase)});
    }

    const std::size_t count = invalid.size();
    Unwrapper::Maps inputs;
    std::vector<const float*> intensities, amplitudes;
    for (std::size_t i = 0; i < frequencyCount; ++i) {
        inputs.phase[i] = frequencyMaps[i].phase.data();
        inputs.amplitude[i] = frequencyMaps[i].amplitude.data();
        intensities.push_back(frequencyMaps[i].intensity.data());
        amplitudes.push_back(frequencyMaps[i].amplitude.data());
    }
    Image depth(width, height, 1, 1), residual(width, height, 1, 1);
    Unwrapper(settings.frequencies).unwrap(inputs, count, depthScale, depth.data(), residual.data());

    if (settings.validity.minAmplitude) {
        for (const float* amplitude : amplitudes) {
            markWeak(amplitude, count, *settings.validity.minAmplitude, invalid.data());
        }
    }
    markLargeResidual(residual.data(), count, maxResidualOf(settings), invalid.data());
    clearInvalidDepth(depth.data(), count, invalid.data());

    // The first frequency's maps take the means and the validity: the phase
    // is no longer needed, and each mean reads a pixel before writing it.
    Image& meanIntensity = frequencyMaps[0].intensity;
    Image& meanAmplitude = frequencyMaps[0].amplitude;
    Image& valid = frequencyMaps[0].phase;
    meanOfMaps(intensities, count, meanIntensity.data());
    meanOfMaps(amplitudes, count, meanAmplitude.data());
    for (std::size_t p = 0; p < count; ++p) valid.data()[p] = invalid[p] ? 0.0f : 1.0f;

    constexpr double kNoFrequency = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const MapName& name;
        const Image& map;
        std::string unit;
    } outputs[] = {{kIntensityMap, meanIntensity, ""},
                   {kAmplitudeMap, meanAmplitude, ""},
                   {kDepthMap, depth, settings.depthUnit},
                   {kResidualMap, residual, settings.depthUnit},
                   {kValidMap, valid, ""}};
    for (const auto& output : outputs) {
        const MapInfo info{std::string(output.name.word), output.unit, kNoFrequency, dataWindow};
        stageMap(set, mapFileName(settings.outputBase, output.name, settings.outputFormat),
                 output.map, info, settings.outputFormat);
    }
    set.commit();
}

}  // namespace tandrel
