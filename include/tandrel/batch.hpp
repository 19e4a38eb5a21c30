// Converting many exposures: a manifest of items, shards of it, one worker
// process per item, a record per item and resuming where a run stopped.
#pragma once

#include "tandrel/output_set.hpp"

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// How the batch checks and runs the items of one program of the family.
struct ItemProgram {
    std::string_view name;  // "tandrel", "tandrel-unwrap"
    // Every file an item writes, from its arguments as the program parses
    // them. Throws Failure (status 1) for arguments the program would refuse.
    std::vector<std::string> (*outputsOf)(const std::vector<std::string>& arguments);
    // Runs one item in this process as the program's main would: warnings and
    // the error line on `err`; returns the exit status.
    int (*run)(const std::vector<std::string>& arguments, SyncMode sync, std::ostream& err);
};

const ItemProgram& conversionProgram();  // plain manifest lines
const ItemProgram& unwrapProgram();      // lines whose first field is "unwrap"

struct BatchItem {
    std::size_t index = 0;        // among the items only, from 0
    long lineNumber = 0;          // in the manifest; 0 for items of --pattern
    const ItemProgram* program = nullptr;
    std::vector<std::string> fields;     // exactly as in the manifest
    std::vector<std::string> arguments;  // what the program is given
    std::vector<std::string> outputs;    // the whole output set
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

// Items for every "<name>_0.exr" the glob matches (matches sorted bytewise):
// frames <name>_0.exr .. <name>_3.exr, maps "<outputFolder>/<name>".
ManifestReading itemsFromPattern(const std::string& glob, const std::string& outputFolder,
                                 const std::string& frequency, const std::string& format);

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
    std::string manifestPath;  // "-" reads standard input; unused with a pattern
    std::optional<std::string> pattern;
    std::string outputFolder = ".";
    std::string frequency = "20e6";
    std::string format = "cimg";
    Shard shard;
    bool force = false;
    unsigned jobs = 1;
    double timeoutSeconds = 0;  // 0: none
    SyncMode sync = SyncMode::Data;
    std::optional<std::string> logPath;
    bool progress = false;  // also when standard error is not a terminal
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
};

// One JSON Lines record, newline included. Text from the manifest keeps its
// bytes: valid UTF-8 as it is, any other byte HH as the escape \udcHH.
std::string logRecord(const BatchItem& item, const ItemOutcome& outcome);
std::string jsonString(std::string_view bytes);

struct BatchCounts {
    std::size_t total = 0;  // items of the shard
    std::size_t done = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    std::size_t finished() const { return done + skipped + failed; }
};

std::string progressLine(const BatchCounts& counts, double elapsedSeconds);
std::string summaryLine(const BatchCounts& counts, double elapsedSeconds);

}  // namespace tandrel
