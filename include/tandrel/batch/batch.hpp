// Converting many exposures: a manifest of items, shards of it, one worker
// process per item, a record per item and resuming where a run stopped.
#pragma once

#include "tandrel/family/output_set.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// An item parsed once, by the batch process: the files it writes and the
// work a worker (a fork of the batch) runs with the settings already parsed.
struct PreparedItem {
    std::vector<std::string> outputs;
    // Runs the item in this process as the program's main would: warnings and
    // the error line on `err`; returns the exit status.
    std::function<int(SyncMode sync, std::ostream& err)> run;
};

// A program of the family a manifest line can name by its first field.
struct ItemProgram {
    std::string_view word;     // first field of the line; empty: tandrel's own lines
    std::string_view name;     // "tandrel", "tandrel-unwrap", "tandrel-cloud"
    std::string_view summary;  // for the help text and the docs
    // Parses the item's arguments as the program would. Throws Failure
    // (status 1) for arguments the program would refuse; reads no file.
    PreparedItem (*prepare)(const std::vector<std::string>& arguments);
};

// Every item program, tandrel's first; help, docs and the manifest read it.
std::span<const ItemProgram> itemPrograms();
// The program whose word is `word`, or null (tandrel's for the empty word).
const ItemProgram* findItemProgram(std::string_view word);
const ItemProgram& conversionProgram();  // plain manifest lines
const ItemProgram& unwrapProgram();      // lines whose first field is "unwrap"
const ItemProgram& cloudProgram();       // lines whose first field is "cloud"
// "unwrap, cloud": the words a line may begin with.
std::string itemProgramWords();

struct BatchItem {
    std::size_t index = 0;  // among the items only, from 0
    long lineNumber = 0;    // in the manifest; 0 for items of --pattern
    const ItemProgram* program = nullptr;
    std::vector<std::string> fields;                  // exactly as in the manifest
    std::vector<std::string> arguments;               // what the program is given
    std::vector<std::string> outputs;                 // the whole output set
    std::function<int(SyncMode, std::ostream&)> run;  // empty for a refused item
    // Not empty: the item is recorded as failed with this reason, never run
    // (a pattern match that cannot be converted as it is named).
    std::string refusal;
};

struct ManifestProblem {
    long lineNumber = 0;  // 0: not tied to a line
    std::string subject;  // what the reason is about, when not the line
    std::string reason;
};

struct ManifestReading {
    std::vector<BatchItem> items;
    std::vector<ManifestProblem> problems;  // in line order
};

// Splits manifest text into items and checks every line as its program's
// arguments and that no output file belongs to two items.
ManifestReading readManifest(std::string_view text);

// What names a pattern's item: its first frame ("<name>_0.<extension>", or
// the first frequency's), else its first argument.
std::string patternSubject(const BatchItem& item);

// What --pattern turns into items.
struct PatternRequest {
    std::string glob;  // may hold {hz} once, in the place of the hertz
    std::string outputFolder = ".";
    std::string frequency = "20e6";  // of single exposures
    std::string format = "cimg";
    // Not empty: each item also writes <out>/<name>.<cloudFormat> from its
    // depth map, with these tandrel-cloud options (--fov/--intrinsics ...).
    std::string cloudFormat;
    std::vector<std::string> cloudOptions;
    std::string zMapFormat;  // not empty: also <out>/<name>_zdepth.<zMapFormat>
    // --phases: the frames of an exposure, <name>_0 .. _<frameCount - 1>.
    std::size_t frameCount = 4;
    // Options for each tandrel item and for each tandrel-unwrap item.
    std::vector<std::string> singleOptions;
    std::vector<std::string> unwrapOptions;
    // --maps as given: each item gets the words its program has (a
    // tandrel-unwrap item no phase, a tandrel item no residual), depth when
    // none; empty: each program's default maps.
    std::string maps;
};

// Items for every "<name>_0.exr" the glob matches (matches sorted bytewise):
// frames <name>_0.exr .. <name>_3.exr (.. _<frameCount - 1>), maps
// "<outputFolder>/<name>"; a glob that ends in "_0.<ext>" of another frame
// format (png, npy, tif, raw ...) takes frames of that extension. With
// {hz} in the glob, only the files "<name>_f<hertz>_<k>.exr": those of one
// name make one unwrap item, as the matches "<name>_f<hertz>_0.exr" of a
// plain glob do after its single exposures. A group that cannot be converted
// (one frequency, a frame missing) becomes one refused item.
ManifestReading itemsFromPattern(const PatternRequest& request);
ManifestReading itemsFromPattern(const std::string& glob, const std::string& outputFolder,
                                 const std::string& frequency, const std::string& format);

// The folders every output of `items` and the log go into, created now:
// before an item runs. Throws Failure (status 2) naming the folder.
void createOutputFolders(const std::vector<const BatchItem*>& items,
                         const std::optional<std::string>& logPath);

// Output files that two items would write, reported at the later item.
void reportSharedOutputs(ManifestReading& reading);

struct Shard {
    long index = 0;
    long count = 1;
};

// "I/N" with 0 <= I < N. Throws Failure (status 1) naming --shard.
Shard parseShard(std::string_view text);
// Item j belongs to shard j mod N.
inline bool inShard(std::size_t itemIndex, const Shard& shard) {
    return static_cast<long>(itemIndex % static_cast<std::size_t>(shard.count)) == shard.index;
}

// The CPUs this process may run on.
unsigned availableProcessors();

struct BatchSettings {
    std::string manifestPath;               // "-" reads standard input; unused with a pattern
    std::optional<PatternRequest> pattern;  // items from a glob, not a manifest
    Shard shard;
    bool force = false;
    unsigned jobs = 1;
    double timeoutSeconds = 0;  // 0: none
    SyncMode sync = SyncMode::Data;
    std::optional<std::string> logPath;
    bool progress = false;  // also when standard error is not a terminal
    bool quiet = false;     // no warning lines or progress printed (logged still)
};

// Runs the items of the shard; returns the exit status. Throws Failure for a
// manifest or log that cannot be read or opened.
int runBatch(const BatchSettings& settings, std::ostream& err);

// --- parts of the record and the progress line, pure ---

enum class ItemStatus { Done, Skipped, Failed };

struct ItemOutcome {
    ItemStatus status = ItemStatus::Done;
    std::optional<int> exitStatus;  // none when nothing ran
    std::string errorLine;          // as printed, already escaped
    double seconds = 0;
    std::optional<long> peakMemoryBytes;
    std::optional<long> bytes;  // of the output set, when done
    // The item's figures as figuresJson wrote them; empty: all null.
    std::string figures;
    // Every warning line the item printed, as printed (already escaped).
    std::vector<std::string> warnings;
};

// The warning lines ("program: warning: ...") of an item's output.
std::vector<std::string> warningLines(std::string_view output);

// One JSON Lines record, newline included. Text from the manifest keeps its
// bytes: valid UTF-8 as it is, any other byte HH as the escape \udcHH.
std::string logRecord(const BatchItem& item, const ItemOutcome& outcome);
std::string jsonString(std::string_view bytes);

struct BatchCounts {
    std::size_t total = 0;  // items of the shard
    std::size_t done = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    std::size_t warned = 0;  // of the done items: those that printed a warning
    // What an item is: a manifest's lines are "items", a pattern's "exposures".
    std::string_view noun = "items";
    std::size_t finished() const { return done + skipped + failed; }
};

std::string progressLine(const BatchCounts& counts, double elapsedSeconds);
std::string summaryLine(const BatchCounts& counts, double elapsedSeconds);

}  // namespace tandrel
