// tandrel-batch's command line, and its run as a program.
#include "tandrel/batch.hpp"
#include "tandrel/commands.hpp"
#include "tandrel/failure.hpp"
#include "tandrel/map_io.hpp"
#include "tandrel/options.hpp"
#include "tandrel/tandrel.hpp"

#include <string>
#include <vector>

namespace tandrel {

namespace {

constexpr OptionSpec kOptions[] = {
    {"pattern", "GLOB", "", "items from the frames <name>_0.exr .. _3.exr that GLOB matches, not a manifest"},
    {"out", "DIR", ".", "with --pattern: the folder of the maps"},
    {"frequency", "HZ", "20e6", "with --pattern: the modulation frequency"},
    kFormatOption,
    {"shard", "I/N", "0/1", "run only items j with j mod N = I (0 <= I < N)"},
    {"jobs", "N", "CPUs usable", "items converted at once"},
    {"timeout", "SECONDS", "none", "stop an item after this long (SIGTERM, then SIGKILL)"},
    {"force", "", "", "convert items whose outputs all exist (skipped otherwise)"},
    {"no-sync", "", "", "leave writing back to the kernel (items are synced by default)"},
    {"log", "FILE", "", "append one JSON line per item to FILE"},
    {"progress", "", "", "draw the progress line also when standard error is not a terminal"},
};

constexpr ProgramSpec kProgram{
    "tandrel-batch",
    "[OPTIONS] MANIFEST | --pattern GLOB [OPTIONS]",
    "convert many exposures: a manifest, shards, resume, a log",
    kOptions,
    "A manifest line is one item, fields separated by tabs: tandrel's arguments\n"
    "(options included), or \"unwrap\" then tandrel-unwrap's arguments. Blank lines and\n"
    "lines beginning with # are skipped. MANIFEST - reads standard input.\n"
    "\n"
    "Exit status: 0 every item done or skipped, 1 a bad argument or manifest (nothing\n"
    "run), 2 an item failed, 128+n stopped by signal n.\n"
    "\n"
    "Example, the third of four shards:\n"
    "  tandrel-batch --shard 2/4 --log shard-2.jsonl exposures.tsv\n"};

BatchSettings settingsFrom(const ParsedCommandLine& line) {
    BatchSettings settings;
    settings.pattern = line.value("pattern");
    if (settings.pattern) {
        if (!line.positionals.empty()) failArgumentCount(kProgram, line.positionals.size());
        settings.outputFolder = line.value("out").value_or(".");
        settings.frequency = line.value("frequency").value_or("20e6");
        frequencyOption("--frequency", settings.frequency);
        settings.format = line.value("format").value_or("cimg");
        formatForWord(settings.format, "--format");
    } else {
        if (line.positionals.size() != 1) failArgumentCount(kProgram, line.positionals.size());
        for (const std::string_view option : {"out", "frequency", "format"}) {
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
        if (!(settings.timeoutSeconds > 0)) failUsage("--timeout", "give a number of seconds above 0");
    }
    settings.force = line.has("force");
    settings.sync = line.has("no-sync") ? SyncMode::None : SyncMode::Data;
    settings.logPath = line.value("log");
    settings.progress = line.has("progress");
    return settings;
}

int runBatchCommand(const ParsedCommandLine& line, std::ostream& err) {
    return runBatch(settingsFrom(line), err);
}

}  // namespace

const Command kBatchCommand{kProgram, runBatchCommand};

}  // namespace tandrel
