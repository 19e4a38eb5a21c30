// tandrel-cloud's command line, and its run as a program.
#include "tandrel/cloud/make_cloud.hpp"
#include "tandrel/commands/commands.hpp"
#include "tandrel/family/exit_status.hpp"
#include "tandrel/family/threads.hpp"

namespace tandrel {

namespace {

int runCloud(const ParsedCommandLine& line, std::ostream& err) {
    const CloudRequest request = cloudRequestFrom(line);
    setThreadCount(readThreadsOption(line));
    makeCloud(request, kCloudProgram.name, err);
    return kExitDone;
}

}  // namespace

const Command kCloudCommand{kCloudProgram, runCloud};

}  // namespace tandrel
