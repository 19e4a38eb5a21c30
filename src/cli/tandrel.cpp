// tandrel: four raw ToF phase frames in, intensity/amplitude/phase/depth maps out.
#include "convert_exposure.hpp"
#include "tandrel/failure.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace tandrel;
    try {
        // Parsing happens inside the try, so an exception from a bad argument also becomes an exit
        // status through reportFailure. argv[0] is skipped.
        const TandrelCommand command =
            parseTandrelArguments(std::vector<std::string>(argv + 1, argv + argc));
        switch (command.action) {
        case TandrelCommand::Action::ShowUsage:
            printUsage(std::cout);
            return kExitUsage;
        case TandrelCommand::Action::ShowHelp:
            printHelp(std::cout, kTandrelProgram);
            return kExitDone;
        case TandrelCommand::Action::ShowVersion:
            printVersion(std::cout, kTandrelProgram);
            return kExitDone;
        // Leaves the switch, not main: conversion is the one action that continues below, so the
        // parser's warnings are printed for it alone.
        case TandrelCommand::Action::Convert:
            break;
        }
        for (const auto& [subject, text] : command.warnings) {
            printWarning(std::cerr, kTandrelProgram.name, subject, text);
        }
        // Comes before the conversion so that an interrupt during writing already finds the
        // cleanup in place.
        installSignalCleanup();
        convertExposure(command.settings, std::cerr);
        return kExitDone;
    } catch (const std::exception& error) {
        return reportFailure(std::cerr, kTandrelProgram.name, error);
    }
}
