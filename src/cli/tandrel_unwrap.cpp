// tandrel-unwrap: one scene at two or three modulation frequencies in, its
// unwrapped depth (with amplitude, intensity, residual and validity) out.
#include "tandrel/failure.hpp"
#include "tandrel/unwrap_run.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace tandrel;
    // The program reports every error itself, once, on one line.
    cimg_library::cimg::exception_mode(0);
    try {
        const UnwrapCommand command =
            parseUnwrapArguments(std::vector<std::string>(argv + 1, argv + argc));
        switch (command.action) {
        case UnwrapCommand::Action::ShowHelp:
            printHelp(std::cout, kUnwrapProgram);
            return kExitDone;
        case UnwrapCommand::Action::ShowVersion:
            printVersion(std::cout, kUnwrapProgram);
            return kExitDone;
        case UnwrapCommand::Action::Unwrap:
            break;
        }
        installSignalCleanup();
        unwrapExposures(command.settings, std::cerr);
        return kExitDone;
    } catch (const std::exception& error) {
        return reportFailure(std::cerr, kUnwrapProgram.name, error);
    }
}
