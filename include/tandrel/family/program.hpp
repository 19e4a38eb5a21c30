// The one skeleton every program of the family runs.
#pragma once

#include "tandrel/family/options.hpp"

#include <ostream>

namespace tandrel {

// A program: its option table, and the work of a parsed command line.
struct Command {
    const ProgramSpec& program;
    // Called with a command line whose action is Run; returns the exit
    // status, or throws (a Failure names the file or option).
    int (*run)(const ParsedCommandLine& line, std::ostream& err);
};

// In this order: the image library set to throw rather than print; the
// signal cleanup of output sets installed; the command line parsed by the
// program's table; --help and --version answered on standard output; the
// work run; any exception reported as the program's one error line with the
// exit status it stands for.
int runProgram(const Command& command, int argc, char** argv);

}  // namespace tandrel
