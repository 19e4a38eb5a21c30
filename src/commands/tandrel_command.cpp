// tandrel's command line, and its run as a program.
#include "tandrel/commands/commands.hpp"
#include "tandrel/demod/conversion_line.hpp"
#include "tandrel/family/exit_status.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/family/threads.hpp"

#include <iostream>

namespace tandrel {

namespace {

int runTandrel(const ParsedCommandLine& line, std::ostream& err) {
    const TandrelCommand command = tandrelCommandFrom(line);
    if (command.action == TandrelCommand::Action::ShowUsage) {
        // The fixed usage text stays as it is; the pointer to what it does
        // not list (options, the other formats) goes to standard error.
        printUsage(std::cout);
        err << errorLine(kTandrelProgram.name, "",
                         std::to_string(line.positionals.size()) +
                             " arguments: see 'tandrel --help' for the options and every format")
            << '\n';
        return kExitUsage;
    }
    setThreadCount(readThreadsOption(line));
    for (const auto& [subject, text] : command.warnings) {
        printWarning(err, kTandrelProgram.name, subject, text, WarningAbout::Argument);
    }
    convertExposure(command.settings, err);
    return kExitDone;
}

}  // namespace

const Command kTandrelCommand{kTandrelProgram, runTandrel};

}  // namespace tandrel
