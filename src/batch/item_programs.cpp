// The programs a manifest line can name, as the batch checks and runs them.
#include "tandrel/demod/conversion_line.hpp"
#include "tandrel/batch/batch.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/cloud/make_cloud.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/quality/quality_options.hpp"
#include "tandrel/unwrap/unwrap_run.hpp"

#include <memory>

namespace tandrel {

namespace {

// --- tandrel: parsed and run in this process ---

// An item's command line: --help and --version convert nothing.
ParsedCommandLine itemCommandLine(const ProgramSpec& program,
                                  const std::vector<std::string>& arguments) {
    // All three prepare functions parse through here, so a bad line shows up while the item is
    // prepared, before its run is called.
    ParsedCommandLine line = parseCommandLine(program, arguments);
    if (line.action != ParsedCommandLine::Action::Run) {
        failUsage("", "--help and --version convert nothing");
    }
    return line;
}

// An item's own --strict holds in the worker that runs it.
void applyStrict(PreparedItem& item, const ProgramSpec& program,
                 const std::vector<std::string>& arguments) {
    // The arguments are parsed a second time because the callers have already turned their first
    // result into settings.
    if (!parseCommandLine(program, arguments).has(kStrictOption.name)) return;
    // Wraps the existing run, so item.run must be set before this is called. The capture moves the
    // old function out before the new one is assigned, so the wrapper calls the original and not
    // itself.
    item.run = [run = std::move(item.run)](SyncMode sync, std::ostream& err) {
        setStrictWarnings(true);
        return run(sync, err);
    };
}

TandrelCommand conversionCommand(const std::vector<std::string>& arguments) {
    TandrelCommand command = tandrelCommandFrom(itemCommandLine(kTandrelProgram, arguments));
    if (command.action == TandrelCommand::Action::ShowUsage) {
        // The count covers every argument, options too: three arguments give a message that starts
        // with "3 fields".
        failUsage("", std::to_string(arguments.size()) +
                          " fields: give the frames F0 F1 F2 F3, OUT and optionally FREQ and "
                          "FORMAT, options first");
    }
    return command;
}

PreparedItem prepareConversion(const std::vector<std::string>& arguments) {
    // Shared ownership lets the settings outlive this function: the run below holds them until the
    // item is dropped. Copies of that run share the same settings, including a change made to
    // sync.
    auto command = std::make_shared<TandrelCommand>(conversionCommand(arguments));
    PreparedItem item;
    // The names are worked out here without writing anything, so the outputs are known before the
    // item runs. They depend on the quality settings, which decide the maps listed.
    for (const MapName* map : mapsWritten(command->settings.quality, kConversionMaps)) {
        item.outputs.push_back(
            mapFileName(command->settings.outputBase, *map, command->settings.outputFormat));
    }
    item.run = [command](SyncMode sync, std::ostream& err) {
        try {
            // Warnings found while parsing wait until the run, so that they go to the stream given
            // for this item.
            for (const auto& [subject, text] : command->warnings) {
                printWarning(err, kTandrelProgram.name, subject, text, WarningAbout::Argument);
            }
            // An item's own --sync holds even with the batch's --no-sync.
            if (sync == SyncMode::Data) command->settings.frame.sync = SyncMode::Data;
            convertExposure(command->settings, err);
            return kExitDone;
        } catch (const std::exception& error) {
            // A failure becomes an exit code here, so the exception does not pass into the caller
            // of run.
            return reportFailure(err, kTandrelProgram.name, error);
        }
    };
    applyStrict(item, kTandrelProgram, arguments);
    return item;
}

// --- tandrel-unwrap: parsed and run in this process as well ---

PreparedItem prepareUnwrap(const std::vector<std::string>& arguments) {
    auto settings = std::make_shared<UnwrapSettings>(
        unwrapSettingsFrom(itemCommandLine(kUnwrapProgram, arguments)));
    PreparedItem item;
    for (const MapName* map : mapsWritten(settings->quality, kUnwrapMaps)) {
        item.outputs.push_back(mapFileName(settings->outputBase, *map, settings->outputFormat));
    }
    // Each exposure adds a full set of conversion maps under a base name of its own, made from its
    // frequency. The quality settings do not filter these as they do the list above. Exposures and
    // frequencies are paired by index, so there must be a frequency for every exposure.
    if (settings->keepFrequencies) {
        for (std::size_t k = 0; k < settings->exposures.size(); ++k) {
            const std::string base =
                frequencyBase(settings->outputBase, settings->frequencies.hertz[k]);
            for (const MapName& map : kConversionMaps) {
                item.outputs.push_back(mapFileName(base, map, settings->outputFormat));
            }
        }
    }
    item.run = [settings](SyncMode sync, std::ostream& err) {
        try {
            // The batch can only raise the item's setting to Data; any other mode leaves what the
            // item asked for.
            if (sync == SyncMode::Data) settings->frame.sync = SyncMode::Data;
            unwrapExposures(*settings, err);
            return kExitDone;
        } catch (const std::exception& error) {
            return reportFailure(err, kUnwrapProgram.name, error);
        }
    };
    applyStrict(item, kUnwrapProgram, arguments);
    return item;
}

// --- tandrel-cloud: its own grammar, run in this process ---

PreparedItem prepareCloud(const std::vector<std::string>& arguments) {
    auto request =
        std::make_shared<CloudRequest>(cloudRequestFrom(itemCommandLine(kCloudProgram, arguments)));
    PreparedItem item;
    // The paths are used as given, not built from a base name and suffixes. An empty path means
    // that output was not requested, so it is not listed.
    if (!request->cloudPath.empty()) item.outputs.push_back(request->cloudPath);
    if (!request->zMapPath.empty()) item.outputs.push_back(request->zMapPath);
    item.run = [request](SyncMode sync, std::ostream& err) {
        try {
            if (sync == SyncMode::Data) request->sync = SyncMode::Data;
            makeCloud(*request, kCloudProgram.name, err);
            return kExitDone;
        } catch (const std::exception& error) {
            return reportFailure(err, kCloudProgram.name, error);
        }
    };
    applyStrict(item, kCloudProgram, arguments);
    return item;
}

// The one table of item programs: tandrel's lines have no word.
constexpr ItemProgram kItemPrograms[] = {
    {"", "tandrel", "tandrel's arguments (options included)", prepareConversion},
    {"unwrap", "tandrel-unwrap", "\"unwrap\" then tandrel-unwrap's arguments", prepareUnwrap},
    {"cloud", "tandrel-cloud", "\"cloud\" then tandrel-cloud's arguments", prepareCloud},
};

}  // namespace

// The table has static storage, so the span and the pointers and references returned below stay
// valid for the whole run of the program.
std::span<const ItemProgram> itemPrograms() { return kItemPrograms; }

// The match is exact and case-sensitive. An empty word finds the conversion program, while an
// unknown one gives null, which callers must check.
const ItemProgram* findItemProgram(std::string_view word) {
    for (const ItemProgram& program : kItemPrograms) {
        if (program.word == word) return &program;
    }
    return nullptr;
}

// Relies on the conversion entry staying first in the table.
const ItemProgram& conversionProgram() { return kItemPrograms[0]; }
// Dereferenced unchecked because the table holds this word; changing the word there means changing
// it here as well, and likewise for cloud below.
const ItemProgram& unwrapProgram() { return *findItemProgram("unwrap"); }
const ItemProgram& cloudProgram() { return *findItemProgram("cloud"); }

std::string itemProgramWords() {
    std::string words;
    for (const ItemProgram& program : kItemPrograms) {
        // The conversion entry has no word to show, and skipping it avoids an empty place in the
        // list. With the present table the result is "unwrap, cloud".
        if (program.word.empty()) continue;
        if (!words.empty()) words += ", ";
        words += program.word;
    }
    return words;
}

}  // namespace tandrel
