/*
 * Turns a command line into an exit status: help and version end early, otherwise the command
 * runs, and a standard exception from parsing or running becomes the status reportFailure returns.
 */
#include "tandrel/family/program.hpp"

#include "tandrel/family/exit_status.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/family/output_set.hpp"

#include <CImg.h>

#include <iostream>
#include <string>
#include <vector>

namespace tandrel {

int runProgram(const Command& command, int argc, char** argv) {
    // Every failure is reported once, on one line, by the program.
    cimg_library::cimg::exception_mode(0);
    // Must precede command.run: it reads the umask by briefly setting it to zero, which would
    // affect files other threads create meanwhile.
    installSignalCleanup();
    try {
        // Skips argv[0], so argc must be at least 1; argc 3 gives two strings.
        const ParsedCommandLine line =
            parseCommandLine(command.program, std::vector<std::string>(argv + 1, argv + argc));
        switch (line.action) {
        case ParsedCommandLine::Action::ShowHelp:
            printHelp(std::cout, command.program);
            return kExitDone;
        case ParsedCommandLine::Action::ShowVersion:
            printVersion(std::cout, command.program);
            return kExitDone;
        case ParsedCommandLine::Action::Run:
            break;
        }
        if (line.offers(kStrictOption.name) && line.has(kStrictOption.name)) {
            setStrictWarnings(true);
        }
        if (line.offers(kQuietOption.name) && line.has(kQuietOption.name)) {
            setQuietWarnings(true);
        }
        return command.run(line, std::cerr);
    } catch (const std::exception& error) {
        // Unwinding has already destroyed the command's locals, so an uncommitted OutputSet among
        // them has removed its temporaries.
        return reportFailure(std::cerr, command.program.name, error);
    }
}

}  // namespace tandrel
