// tandrel-batch's command line, and its run as a program.
#include "tandrel/batch/batch.hpp"
#include "tandrel/batch/batch_log.hpp"
#include "tandrel/cloud/cloud.hpp"
#include "tandrel/commands/commands.hpp"
#include "tandrel/demod/conversion_line.hpp"
#include "tandrel/unwrap/unwrap_run.hpp"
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

// Describes the batch's command line and turns a parsed one into a run. The option table joins the
// batch's own rows with rows borrowed from tandrel and tandrel-unwrap, and is built once, on first
// use, by batchTable. runBatchCommand either prints a summary of logs or hands the result of
// settingsFrom to runBatch; settingsFrom reads the same table to sort borrowed options into the
// argument lists of the two kinds of item. These words are defined ahead of kOwnOptions because
// its cloud row uses them during start-up, which runs in order within a file.
const std::string kCloudWords = cloudFormatWords("|");

// The batch's own options; the item programs' others follow them in its table.
const OptionSpec kOwnOptions[] = {
    {"pattern", "GLOB", "",
     "items from the frames <name>_0.exr .. _3.exr that GLOB matches, not a manifest, and one unwrap item per <name> of the matches <name>_f<hertz>_0.exr; with {hz} (rec/*_f{hz}_0.exr) those alone"},
    {"out", "DIR", ".", "with --pattern: the folder of the maps"},
    {"maps", "WORDS", "each program's",
     "with --pattern: the maps; each item gets the words its program has (depth when none)"},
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

// detailsText puts the list of item programs between this text and kDetailsAfter, so it has to end
// with a colon and a line break.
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
        // An empty word is the case where a manifest line begins directly with tandrel's
        // arguments; the help shows it as (none).
        std::string word = program.word.empty() ? "(none)" : std::string(program.word);
        // Pads to eight columns so that the summaries line up: (none) gains two spaces. The max
        // keeps resize from cutting a longer word.
        word.resize(std::max<std::size_t>(word.size(), 8), ' ');
        text += "  " + word + "  " + std::string(program.summary) + "\n";
    }
    return text + std::string(kDetailsAfter);
}

// An option of the item programs that --pattern passes on: to the items of
// each program whose table has it.
struct PassedOption {
    // Copied from the first program that has the option; passedOptions then replaces the help and
    // may clear repeatable.
    OptionSpec row;
    bool single = false;  // tandrel's items take it
    bool unwrap = false;  // tandrel-unwrap's items take it
};

constexpr std::string_view kPassedToEvery = "with --pattern: passed to every item";
constexpr std::string_view kPassedToSingle = "with --pattern: passed to tandrel's items";
constexpr std::string_view kPassedToUnwrap = "with --pattern: passed to tandrel-unwrap's items";

// Every option of tandrel and tandrel-unwrap the batch has no row of its own
// for, but --sync: the batch syncs its items (see --no-sync).
std::vector<PassedOption> passedOptions() {
    std::vector<PassedOption> passed;
    // The member pointer says which flag to set, so one lambda serves both programs.
    const auto add = [&](const ProgramSpec& program, bool PassedOption::*takes) {
        for (const OptionSpec& option : program.options) {
            const auto own = [&](const OptionSpec& row) { return row.name == option.name; };
            // A row of the batch's own wins over a program's row of the same name, which keeps
            // names unique in the joined table. settingsFrom has to handle such an option itself,
            // as it does format.
            if (option.name == kSyncOption.name ||
                std::any_of(std::begin(kOwnOptions), std::end(kOwnOptions), own))
                continue;
            auto found = std::find_if(passed.begin(), passed.end(), [&](const PassedOption& p) {
                return p.row.name == option.name;
            });
            // Repeated only where every program taking it repeats it.
            if (found == passed.end()) found = passed.insert(passed.end(), {option});
            // A new entry keeps its own value here. If tandrel repeats an option and
            // tandrel-unwrap does not, true && false leaves it single for both.
            found->row.repeatable = found->row.repeatable && option.repeatable;
            (*found).*takes = true;
        }
    };
    add(kTandrelProgram, &PassedOption::single);
    add(kUnwrapProgram, &PassedOption::unwrap);
    // Runs after both add calls, since the wording depends on both flags. At least one is set by
    // then, so the last case means tandrel-unwrap alone.
    for (PassedOption& option : passed) {
        option.row.help = option.single && option.unwrap ? kPassedToEvery
                          : option.single                ? kPassedToSingle
                                                         : kPassedToUnwrap;
    }
    return passed;
}

// Built on first use, after start-up: the item programs' tables are made
// during it, in files of their own.
struct BatchTable {
    // Members are initialised in the order declared, whatever the constructor's list says: passed
    // and details are complete before the constructor's body uses them.
    std::vector<PassedOption> passed = passedOptions();
    std::vector<OptionSpec> options;
    std::string details = detailsText();
    ProgramSpec program;

    BatchTable()
        : options(std::begin(kOwnOptions), std::end(kOwnOptions)),
          program{"tandrel-batch",
                  "[OPTIONS] MANIFEST | --pattern GLOB [OPTIONS] | --summary LOG...",
                  "convert many exposures: a manifest, shards, resume, a log",
                  {},
                  {}} {
        for (const PassedOption& option : passed) options.push_back(option.row);
        // Assigned after the last push_back: a row added to options later would not appear in
        // program.options.
        program.options = options;
        program.details = details;
    }
};

const BatchTable& batchTable() {
    // A local static is built once, even with several threads calling, and lives until the program
    // ends, so callers may keep references into it.
    static const BatchTable table;
    return table;
}

// Two ways in, --pattern or a manifest, each refusing what belongs to the other; the settings
// after the branch apply to both. Checks come before any item runs, so a bad argument stops the
// batch with nothing converted.
BatchSettings settingsFrom(const ParsedCommandLine& line) {
    BatchSettings settings;
    // The option has a row only so that it can be refused here with a pointer to --jobs. That row
    // also keeps passedOptions from adding one of the same name.
    if (line.has("threads")) {
        failUsage("--threads", "a batch runs its items at once: give --jobs N instead");
    }
    if (const auto glob = line.value("pattern")) {
        if (!line.positionals.empty())
            failArgumentCount(batchTable().program, line.positionals.size());
        PatternRequest pattern;
        pattern.glob = *glob;
        pattern.outputFolder = line.value("out").value_or(".");
        pattern.frequency = line.value("frequency").value_or("20e6");
        // Called as a check: the pattern keeps the text as typed, or the default, and not a parsed
        // number.
        frequencyOption("--frequency", pattern.frequency);
        pattern.format = line.value("format").value_or("cimg");
        for (const PassedOption& option : batchTable().passed) {
            std::vector<std::string> arguments;
            // Rebuilds the words of a command line. An option with an argument, given as a and
            // then b, becomes --name a --name b; a flag adds its name alone, and an option without
            // values adds nothing.
            for (const std::string& value : line.values(option.row.name)) {
                arguments.push_back("--" + std::string(option.row.name));
                if (!option.row.argument.empty()) arguments.push_back(value);
            }
            // Not an either-or with the next test: an option both programs take goes into both
            // lists.
            if (option.single)
                pattern.singleOptions.insert(pattern.singleOptions.end(), arguments.begin(),
                                             arguments.end());
            if (option.unwrap)
                pattern.unwrapOptions.insert(pattern.unwrapOptions.end(), arguments.begin(),
                                             arguments.end());
        }
        pattern.maps = line.value("maps").value_or("");
        // For depth,zdepth the words span 0 to 5 and 6 to 12, then start is 13 and the loop ends.
        // Since start may equal the size, a trailing comma yields an empty word, which goes
        // through the same check. An empty list skips the loop.
        for (std::size_t start = 0; !pattern.maps.empty() && start <= pattern.maps.size();) {
            std::size_t end = pattern.maps.find(',', start);
            if (end == std::string::npos) end = pattern.maps.size();
            const std::string word = pattern.maps.substr(start, end - start);
            const auto has = [&](std::span<const MapName> choices) {
                return std::any_of(choices.begin(), choices.end(), [&](const MapName& map) {
                    // Drops the suffix's first character before comparing. substr(1) throws on an
                    // empty string, so each suffix in the tables needs at least one character.
                    return map.suffix.substr(1) == word;
                });
            };
            // A word known to just one of the programs is accepted, since a pattern may produce
            // items of both.
            if (!has(kConversionMapChoices) && !has(kUnwrapMapChoices)) {
                failUsage("--maps",
                          "'" + word + "' is a map of neither tandrel nor tandrel-unwrap");
            }
            start = end + 1;
        }
        // The zdepth map needs the items to know the camera, as the cloud does.
        const bool zdepth = ("," + pattern.maps + ",").find(",zdepth,") != std::string::npos;
        // Comes from the borrowed rows, so the loop above has already passed it on to the items;
        // here it only sets how many frames the pattern expects.
        if (const auto phases = line.value("phases"))
            pattern.frameCount = phasesOption("--phases", *phases).count();
        // Looked up even without --cloud, so that an unknown format word is caught here and not by
        // the items.
        const MapFormat& format = formatForWord(pattern.format, "--format");
        std::vector<std::string> cameraArguments;
        // Collected before --cloud is looked at, because two uses share the list: the cloud's
        // options and, for zdepth, the items' own arguments. With --fov 60 it holds --fov and 60.
        for (const std::string_view option : {"intrinsics", "fov", "distortion", "camera"}) {
            if (const auto value = line.value(option)) {
                cameraArguments.push_back("--" + std::string(option));
                cameraArguments.push_back(*value);
            }
        }
        if (const auto cloud = line.value("cloud")) {
            // The word as the table spells it: it names the clouds' files.
            const CloudFormat* cloudFormat = findCloudFormat(*cloud);
            // The lookup alone is not enough: it may accept a spelling other than the table's, and
            // the word is stored as typed.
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
            // Without a cloud, camera options still have a use if zdepth is among the maps. The
            // name reported is the first in the order of the loop above, already with its dashes.
            if (!cameraArguments.empty() && !zdepth) {
                failUsage(cameraArguments.front(), "is for --cloud or --maps ...,zdepth only");
            }
        }
        // Applies with or without --cloud; with both, the camera goes to the items and to the
        // cloud.
        if (zdepth) {
            for (std::vector<std::string>* options :
                 {&pattern.singleOptions, &pattern.unwrapOptions})
                options->insert(options->end(), cameraArguments.begin(), cameraArguments.end());
        }
        settings.pattern = std::move(pattern);
    } else {
        // Exactly one manifest. Reading positionals[0] below relies on this check not returning
        // when the count is wrong.
        if (line.positionals.size() != 1)
            failArgumentCount(batchTable().program, line.positionals.size());
        // Borrowed options join this list by themselves, but a new row in kOwnOptions that makes
        // sense only with --pattern has to be added here by hand.
        std::vector<std::string_view> patternOnly = {
            "out", "frequency",  "format", "cloud",        "intrinsics",
            "fov", "distortion", "camera", "z-map-format", "maps"};
        for (const PassedOption& option : batchTable().passed)
            patternOnly.push_back(option.row.name);
        for (const std::string_view option : patternOnly) {
            if (line.has(option)) failUsage("--" + std::string(option), "is for --pattern only");
        }
        settings.manifestPath = line.positionals[0];
    }
    if (const auto shard = line.value("shard")) settings.shard = parseShard(*shard);
    // The default, replaced below when --jobs is given.
    settings.jobs = availableProcessors();
    if (const auto jobs = line.value("jobs")) {
        settings.jobs = static_cast<unsigned>(integerOption("--jobs", *jobs, 1, 4096));
    }
    if (const auto timeout = line.value("timeout")) {
        settings.timeoutSeconds = numberOption("--timeout", *timeout);
        // Written as a negation so that NaN is refused too: NaN <= 0 is false and would let it
        // through.
        if (!(settings.timeoutSeconds > 0))
            failUsage("--timeout", "give a number of seconds above 0");
    }
    settings.force = line.has("force");
    settings.quiet = line.has("quiet");
    // Syncing is on unless refused, which is why passedOptions leaves out the programs' own sync
    // option.
    settings.sync = line.has("no-sync") ? SyncMode::None : SyncMode::Data;
    settings.logPath = line.value("log");
    settings.progress = line.has("progress");
    return settings;
}

int runBatchCommand(const ParsedCommandLine& line, std::ostream& err) {
    if (line.has("summary")) {
        if (line.positionals.empty()) failArgumentCount(batchTable().program, 0);
        // Goes through the joined table, so borrowed options are refused along with the batch's
        // own, and a new row is covered without a change here.
        for (const OptionSpec& option : batchTable().options) {
            if (option.name != "summary" && line.has(option.name)) {
                failUsage("--" + std::string(option.name), "is not for --summary");
            }
        }
        std::cout << summaryText(readBatchLogs(line.positionals));
        // Flushed before the stream is tested: output may sit in a buffer, and a full disk or
        // closed pipe would otherwise show only after the exit status was chosen.
        std::cout.flush();
        return std::cout ? kExitDone : kExitFailure;
    }
    return runBatch(settingsFrom(line), err);
}

}  // namespace

// The first call also builds the batch table, so it must come after start-up, when the item
// programs' tables exist.
const Command& batchCommand() {
    static const Command command{batchTable().program, runBatchCommand};
    return command;
}

}  // namespace tandrel
