// The programs a manifest line can name, as the batch checks and runs them.
#include "tandrel/convert_exposure.hpp"
#include "tandrel/batch.hpp"
#include "tandrel/failure.hpp"
#include "tandrel/map_io.hpp"
#include "tandrel/map_names.hpp"
#include "tandrel/options.hpp"
#include "tandrel/unwrap_run.hpp"

namespace tandrel {

namespace {

// --- tandrel: parsed and run in this process ---

// An item's command line: --help and --version convert nothing.
ParsedCommandLine itemCommandLine(const ProgramSpec& program,
                                  const std::vector<std::string>& arguments) {
    ParsedCommandLine line = parseCommandLine(program, arguments);
    if (line.action != ParsedCommandLine::Action::Run) {
        failUsage("", "--help and --version convert nothing");
    }
    return line;
}

TandrelCommand conversionCommand(const std::vector<std::string>& arguments) {
    TandrelCommand command = tandrelCommandFrom(itemCommandLine(kTandrelProgram, arguments));
    if (command.action == TandrelCommand::Action::ShowUsage) {
        failUsage("", std::to_string(arguments.size()) +
                          " fields: give the frames F0 F1 F2 F3, OUT and optionally FREQ and "
                          "FORMAT, options first");
    }
    return command;
}

std::vector<std::string> conversionOutputs(const std::vector<std::string>& arguments) {
    const RunSettings settings = conversionCommand(arguments).settings;
    std::vector<std::string> outputs;
    for (const MapName& map : kConversionMaps) {
        outputs.push_back(mapFileName(settings.outputBase, map, settings.outputFormat));
    }
    return outputs;
}

int runConversionItem(const std::vector<std::string>& arguments, SyncMode sync,
                      std::ostream& err) {
    try {
        TandrelCommand command = conversionCommand(arguments);
        for (const auto& [subject, text] : command.warnings) {
            printWarning(err, kTandrelProgram.name, subject, text);
        }
        // An item's own --sync holds even with the batch's --no-sync.
        if (sync == SyncMode::Data) command.settings.frame.sync = SyncMode::Data;
        convertExposure(command.settings, err);
        return kExitDone;
    } catch (const std::exception& error) {
        return reportFailure(err, kTandrelProgram.name, error);
    }
}

// --- tandrel-unwrap: parsed and run in this process as well ---

UnwrapSettings unwrapSettings(const std::vector<std::string>& arguments) {
    return unwrapSettingsFrom(itemCommandLine(kUnwrapProgram, arguments));
}

std::vector<std::string> unwrapOutputs(const std::vector<std::string>& arguments) {
    const UnwrapSettings settings = unwrapSettings(arguments);
    std::vector<std::string> outputs;
    for (const MapName& map : kUnwrapMaps) {
        outputs.push_back(mapFileName(settings.outputBase, map, settings.outputFormat));
    }
    if (settings.keepFrequencies) {
        for (std::size_t k = 0; k < settings.exposures.size(); ++k) {
            const std::string base =
                frequencyBase(settings.outputBase, settings.frequencies.hertz[k]);
            for (const MapName& map : kConversionMaps) {
                outputs.push_back(mapFileName(base, map, settings.outputFormat));
            }
        }
    }
    return outputs;
}

int runUnwrapItem(const std::vector<std::string>& arguments, SyncMode sync, std::ostream& err) {
    try {
        UnwrapSettings settings = unwrapSettings(arguments);
        if (sync == SyncMode::Data) settings.frame.sync = SyncMode::Data;
        unwrapExposures(settings, err);
        return kExitDone;
    } catch (const std::exception& error) {
        return reportFailure(err, kUnwrapProgram.name, error);
    }
}

}  // namespace

const ItemProgram& conversionProgram() {
    static const ItemProgram program{kTandrelProgram.name, conversionOutputs, runConversionItem};
    return program;
}

const ItemProgram& unwrapProgram() {
    static const ItemProgram program{kUnwrapProgram.name, unwrapOutputs, runUnwrapItem};
    return program;
}

}  // namespace tandrel
