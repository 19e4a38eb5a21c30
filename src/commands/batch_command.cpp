// tandrel-batch's command line, and its run as a program.
#include "tandrel/batch/batch.hpp"
#include "tandrel/batch/batch_log.hpp"
#include "tandrel/cloud/cloud.hpp"
#include "tandrel/commands/commands.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/maps/frame_formats.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/input/frames.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace tandrel {

namespace {

const std::string kCloudWords = cloudFormatWords("|");

const OptionSpec kOptions[] = {
    {"pattern", "GLOB", "",
     "items from the frames <name>_0.exr .. _3.exr that GLOB matches, not a manifest, and one unwrap item per <name> of the matches <name>_f<hertz>_0.exr; with {hz} (rec/*_f{hz}_0.exr) those alone"},
    {"out", "DIR", ".", "with --pattern: the folder of the maps"},
    {"phases", "DEGREES", "0,90,180,270",
     "with --pattern: the frames' shifts, passed to every item; frames <name>_0 .. _<N-1>"},
    {"size", "WxH", "", "with --pattern: the size of raw frames, passed to every item"},
    {"sample", "u16|u16be|f32|u12p", "f32", "with --pattern: raw frames' samples, passed on"},
    {"stride", "BYTES", "", "with --pattern: raw frames' row stride, passed on"},
    {"channel", "NAME", "R", "with --pattern: the frames' channel, passed to every item"},
    {"depth-unit", "m|mm", "m", "with --pattern: the maps' depth unit, passed on"},
    {"maps", "WORDS", "each program's",
     "with --pattern: the maps; each item gets the words its program has (depth when none)"},
    {"min-amplitude", "A", "", "with --pattern: passed to every item"},
    {"saturation", "LEVEL", "", "with --pattern: passed to every item"},
    {"calibration", "FILE", "", "with --pattern: passed to every item"},
    {"temperature", "CELSIUS", "", "with --pattern: passed to every item"},
    {"threads", "N", "", "refused: a batch runs items at once, see --jobs"},
    {"frequency", "HZ", "20e6", "with --pattern: the modulation frequency of single exposures"},
    kFormatOption,
    {"cloud", kCloudWords, "",
     "with --pattern: also each depth map's cloud, <out>/<name>.<extension>"},
    {"intrinsics", "FX,FY,CX,CY", "", "with --cloud: the camera, as tandrel-cloud takes it"},
    {"fov", "DEGREES", "", "with --cloud: the camera as a field of view across the width"},
    {"distortion", "K1,K2,P1,P2[,K3[,K4,K5,K6]]", "none", "with --cloud: lens distortion"},
    {"camera", "FILE", "", "with --cloud: the camera of a camera file, as tandrel-cloud takes it"},
    {"z-map-format", "WORD", "", "with --cloud: also <out>/<name>_zdepth.<WORD>"},
    {"shard", "I/N", "0/1", "run only items j with j mod N = I (0 <= I < N)"},
    {"jobs", "N", "CPUs usable", "items converted at once"},
    {"timeout", "SECONDS", "none", "stop an item after this long (SIGTERM, then SIGKILL)"},
    {"force", "", "", "convert items whose outputs all exist (skipped otherwise)"},
    {"no-sync", "", "", "leave writing back to the kernel (items are synced by default)"},
    {"strict", "", "",
     "make every warning an error: an item that warns fails, and so does a warning of the batch's "
     "own"},
    {"quiet", "", "",
     "print no warning and no progress line (the log still records each item's warnings)"},
    {"log", "FILE", "", "append one JSON line per item to FILE"},
    {"progress", "", "", "draw the progress line also when standard error is not a terminal"},
    {"summary", "", "",
     "read the logs given as arguments (every shard's): print each item's figures and the totals"},
};

constexpr std::string_view kDetailsBefore =
    "A manifest line is one item, fields separated by tabs, beginning with a program\n"
    "word or with tandrel's arguments (options included):\n";
constexpr std::string_view kDetailsAfter =
    "Blank lines and lines beginning with # are skipped. MANIFEST - reads standard input.\n"
    "Output and log folders are created before any item runs.\n"
    "\n"
    "Exit status: 0 every item done or skipped, 1 a bad argument or manifest (nothing\n"
    "run), 2 an item failed, 128+n stopped by signal n.\n"
    "\n"
    "Example, the third of four shards:\n"
    "  tandrel-batch --shard 2/4 --log shard-2.jsonl exposures.tsv\n";

// The help's list of item programs comes from the batch's table of them.
std::string detailsText() {
    std::string text(kDetailsBefore);
    for (const ItemProgram& program : itemPrograms()) {
        std::string word = program.word.empty() ? "(none)" : std::string(program.word);
        word.resize(std::max<std::size_t>(word.size(), 8), ' ');
        text += "  " + word + "  " + std::string(program.summary) + "\n";
    }
    return text + std::string(kDetailsAfter);
}

const std::string kDetails = detailsText();

const ProgramSpec kProgram{
    "tandrel-batch", "[OPTIONS] MANIFEST | --pattern GLOB [OPTIONS] | --summary LOG...",
    "convert many exposures: a manifest, shards, resume, a log", kOptions, kDetails};

BatchSettings settingsFrom(const ParsedCommandLine& line) {
    BatchSettings settings;
    if (line.has("threads")) {
        failUsage("--threads", "a batch runs its items at once: give --jobs N instead");
    }
    if (const auto glob = line.value("pattern")) {
        if (!line.positionals.empty()) failArgumentCount(kProgram, line.positionals.size());
        PatternRequest pattern;
        pattern.glob = *glob;
        pattern.outputFolder = line.value("out").value_or(".");
        pattern.frequency = line.value("frequency").value_or("20e6");
        frequencyOption("--frequency", pattern.frequency);
        pattern.format = line.value("format").value_or("cimg");
        for (const std::string_view option :
             {"phases", "size", "sample", "stride", "channel", "depth-unit", "min-amplitude",
              "saturation", "calibration", "temperature"}) {
            if (const auto value = line.value(option)) {
                pattern.frameOptions.push_back("--" + std::string(option));
                pattern.frameOptions.push_back(*value);
            }
        }
        pattern.maps = line.value("maps").value_or("");
        for (std::size_t start = 0; !pattern.maps.empty() && start <= pattern.maps.size();) {
            std::size_t end = pattern.maps.find(',', start);
            if (end == std::string::npos) end = pattern.maps.size();
            const std::string word = pattern.maps.substr(start, end - start);
            const auto has = [&](std::span<const MapName> choices) {
                return std::any_of(choices.begin(), choices.end(), [&](const MapName& map) {
                    return map.suffix.substr(1) == word;
                });
            };
            if (!has(kConversionMapChoices) && !has(kUnwrapMapChoices)) {
                failUsage("--maps",
                          "'" + word + "' is a map of neither tandrel nor tandrel-unwrap");
            }
            start = end + 1;
        }
        // The zdepth map needs the items to know the camera, as the cloud does.
        const bool zdepth = ("," + pattern.maps + ",").find(",zdepth,") != std::string::npos;
        if (const auto phases = line.value("phases"))
            pattern.frameCount = phasesOption("--phases", *phases).count();
        const MapFormat& format = formatForWord(pattern.format, "--format");
        std::vector<std::string> cameraArguments;
        for (const std::string_view option : {"intrinsics", "fov", "distortion", "camera"}) {
            if (const auto value = line.value(option)) {
                cameraArguments.push_back("--" + std::string(option));
                cameraArguments.push_back(*value);
            }
        }
        if (const auto cloud = line.value("cloud")) {
            // The word as the table spells it: it names the clouds' files.
            const CloudFormat* cloudFormat = findCloudFormat(*cloud);
            if (!cloudFormat || cloudFormat->name != *cloud)
                failUsage("--cloud", "must be " + cloudFormatWords(" or "));
            // raw says nothing of its size, pictures round the depths.
            if (!format.exact() || format.name == "raw") {
                failUsage("--cloud",
                          "reads the depth maps back: give an exact --format that is not raw "
                          "(cimg, exr, npy ...)");
            }
            pattern.cloudFormat = *cloud;
            pattern.cloudOptions = cameraArguments;
            if (const auto word = line.value("z-map-format")) {
                formatForWord(*word, "--z-map-format");
                pattern.zMapFormat = *word;
            }
        } else {
            if (line.has("z-map-format")) failUsage("--z-map-format", "is for --cloud only");
            if (!cameraArguments.empty() && !zdepth) {
                failUsage(cameraArguments.front(), "is for --cloud or --maps ...,zdepth only");
            }
        }
        if (zdepth) {
            pattern.frameOptions.insert(pattern.frameOptions.end(), cameraArguments.begin(),
                                        cameraArguments.end());
        }
        settings.pattern = std::move(pattern);
    } else {
        if (line.positionals.size() != 1) failArgumentCount(kProgram, line.positionals.size());
        for (const std::string_view option :
             {"out",  "frequency",     "format",     "cloud",        "intrinsics",
              "fov",  "distortion",    "camera",     "z-map-format", "phases",
              "size", "sample",        "stride",     "channel",      "depth-unit",
              "maps", "min-amplitude", "saturation", "calibration",  "temperature"}) {
            if (line.has(option)) failUsage("--" + std::string(option), "is for --pattern only");
        }
        settings.manifestPath = line.positionals[0];
    }
    if (const auto shard = line.value("shard")) settings.shard = parseShard(*shard);
    settings.jobs = availableProcessors();
    if (const auto jobs = line.value("jobs")) {
        settings.jobs = static_cast<unsigned>(integerOption("--jobs", *jobs, 1, 4096));
    }
    if (const auto timeout = line.value("timeout")) {
        settings.timeoutSeconds = numberOption("--timeout", *timeout);
        if (!(settings.timeoutSeconds > 0))
            failUsage("--timeout", "give a number of seconds above 0");
    }
    settings.force = line.has("force");
    settings.quiet = line.has("quiet");
    settings.sync = line.has("no-sync") ? SyncMode::None : SyncMode::Data;
    settings.logPath = line.value("log");
    settings.progress = line.has("progress");
    return settings;
}

int runBatchCommand(const ParsedCommandLine& line, std::ostream& err) {
    if (line.has("summary")) {
        if (line.positionals.empty()) failArgumentCount(kProgram, 0);
        for (const OptionSpec& option : kOptions) {
            if (option.name != "summary" && line.has(option.name)) {
                failUsage("--" + std::string(option.name), "is not for --summary");
            }
        }
        std::cout << summaryText(readBatchLogs(line.positionals));
        std::cout.flush();
        return std::cout ? kExitDone : kExitFailure;
    }
    return runBatch(settingsFrom(line), err);
}

}  // namespace

const Command kBatchCommand{kProgram, runBatchCommand};

}  // namespace tandrel
