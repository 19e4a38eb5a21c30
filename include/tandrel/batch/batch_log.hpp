// tandrel-batch's logs read back: one entry per item over every shard's log,
// for `tandrel-batch --summary` and tandrel-report.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel {

struct LoggedItem {
    std::string name;      // the item's maps without map suffix and extension, or its first field
    std::string status;    // "done", "skipped", "failed"
    std::string error;     // the error line, for a failed item
    std::string depthMap;  // its depth map among its outputs, or ""
    std::optional<double> seconds, bytes, validShare, usableShare, depthP01, depthP50, depthP99,
        amplitudeMedian, saturatedShare;
    std::string depthUnit;
    std::vector<std::pair<std::string, double>> flagShares;
    std::vector<std::string> warnings;  // the lines it printed as warnings
    bool fromPattern = false;           // an exposure of --pattern, not a manifest's line
    // Nothing measured: a warning printed and no usable pixel (or a depth all 0).
    bool warnedAndEmpty() const;
};

// Every item of the logs, in the order of its first record; the last record
// of an item (the same fields) wins. A log is read whole after its size is
// checked against `mostBytes`. Throws Failure naming "LOG:LINE" for a record
// that is not one of tandrel-batch's (cut short, malformed, another
// version's), and LOG for one that cannot be read.
std::vector<LoggedItem> readBatchLogs(const std::vector<std::string>& paths,
                                      std::size_t mostBytes = std::size_t(1) << 32);

struct LogTotals {
    std::size_t items = 0, done = 0, skipped = 0, failed = 0;
    std::size_t warned = 0;  // done items with a warning
    // "exposures" when every item came from --pattern, else "items".
    std::string_view noun = "items";
    double seconds = 0;  // of the items' own work
    double bytes = 0;    // written
};
LogTotals totalsOf(const std::vector<LoggedItem>& items);
// " (N with warnings)" when any done item printed one, else "".
std::string warnedText(const LogTotals& totals);

// The data set's table, one line per item, then the totals.
std::string summaryText(const std::vector<LoggedItem>& items);

}  // namespace tandrel
