// tandrel-unwrap's command line, and its run as a program.
#include "tandrel/commands/commands.hpp"
#include "tandrel/family/exit_status.hpp"
#include "tandrel/family/threads.hpp"
#include "tandrel/unwrap/unwrap_run.hpp"

namespace tandrel {

namespace {

// A failed argument check leaves before the thread count is set or a frame is unwrapped; the
// thread count in turn must be set before the work that uses it.
int runUnwrap(const ParsedCommandLine& line, std::ostream& err) {
    const UnwrapSettings settings = unwrapSettingsFrom(line);
    setThreadCount(readThreadsOption(line));
    unwrapExposures(settings, err);
    return kExitDone;
}

}  // namespace

// Stays below kUnwrapProgram, from which it is initialised at start-up.
const Command kUnwrapCommand{kUnwrapProgram, runUnwrap};

}  // namespace tandrel
