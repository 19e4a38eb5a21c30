// tandrel-report's command line, and its run as a program.
#include "tandrel/commands/commands.hpp"
#include "tandrel/family/exit_status.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/report/report.hpp"

#include <string>
#include <vector>

namespace tandrel {

namespace {

// The limits 8 and 512 appear again in runReport's integerOption call, which is what enforces
// them; the two must agree.
constexpr OptionSpec kOptions[] = {
    {"thumbnail-width", "PIXELS", "64", "width of each depth thumbnail (8 to 512)"},
    {"eager", "", "",
     "load every thumbnail with the page, for pages to print or screenshot (default: as rows "
     "come near the view)"},
    kSyncOption,
    kStrictOption,
    kQuietOption,
};

constexpr ProgramSpec kProgram{
    "tandrel-report",
    "[OPTIONS] LOG... OUT.html",
    "one page to look at a data set: tandrel-batch's logs, a depth thumbnail per item",
    kOptions,
    "LOG is a log of tandrel-batch (--log), one per shard; the last record of an item\n"
    "wins. OUT.html shows the totals, the failures grouped by reason, histograms of\n"
    "the usable share (the valid share in logs without it) and the median depth, and\n"
    "a table of every item sortable by any figure (click a heading), outliers first:\n"
    "failed items, then by how far the valid share, median depth or median amplitude\n"
    "lies from the data set's median. Beside it, the folder OUT_files/ holds a\n"
    "false-colour thumbnail of each item's depth map (read from the map the log names;\n"
    "raw and picture formats get none), loaded by the page when its row comes into\n"
    "view (with --eager, all with the page). Page and folder need no network.\n"
    "\n"
    "Exit statuses: 0 done, 1 usage or a bad argument (nothing read or written),\n"
    "2 a log unreadable or an output unwritable, 128+n after signal n.\n"
    "\n"
    "Example:\n"
    "  tandrel-report log/shard-*.jsonl report.html\n",
};

// Fills the request from the command line in full before writeReport starts, so an argument
// refused here leaves no page or folder begun.
int runReport(const ParsedCommandLine& line, std::ostream& err) {
    // At least one log and the page are needed; this also guards end() - 1 and back() below, which
    // need a non-empty list.
    if (line.positionals.size() < 2) failArgumentCount(kProgram, line.positionals.size());
    ReportRequest request;
    // All but the last positional are logs: "a.jsonl b.jsonl out.html" gives two logs and the page
    // out.html. Their order is kept, which matters where the last record of an item wins.
    request.logs.assign(line.positionals.begin(), line.positionals.end() - 1);
    request.pagePath = line.positionals.back();
    // Catches a forgotten page name: with only logs on the line, the last log would otherwise be
    // taken as the page to write.
    if (!request.pagePath.ends_with(".html")) {
        failUsage(request.pagePath, "the page is HTML: give a name ending in .html");
    }
    if (const auto width = line.value("thumbnail-width")) {
        request.thumbnailWidth =
            static_cast<int>(integerOption("--thumbnail-width", *width, 8, 512));
    }
    // Both are plain switches, so their presence alone sets them.
    request.sync = line.has("sync");
    request.eager = line.has("eager");
    writeReport(request, kProgram.name, err);
    return kExitDone;
}

}  // namespace

const Command kReportCommand{kProgram, runReport};

}  // namespace tandrel
