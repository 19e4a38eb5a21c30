// The programs a manifest line can name, as the batch checks and runs them.
#include "convert_exposure.hpp"
#include "tandrel/batch.hpp"
#include "tandrel/failure.hpp"
#include "tandrel/map_io.hpp"
#include "tandrel/map_names.hpp"
#include "tandrel/options.hpp"

#include <cmath>
#include <filesystem>
#include <iostream>

#include <unistd.h>

namespace tandrel {

namespace {

// --- tandrel: parsed and run in this process ---

TandrelCommand conversionCommand(const std::vector<std::string>& arguments) {
    TandrelCommand command = parseTandrelArguments(arguments);
    switch (command.action) {
    case TandrelCommand::Action::Convert:
        return command;
    case TandrelCommand::Action::ShowUsage:
        failUsage("", std::to_string(arguments.size()) +
                          " fields: give the frames F0 F1 F2 F3, OUT and optionally FREQ and "
                          "FORMAT, options first");
    case TandrelCommand::Action::ShowHelp:
    case TandrelCommand::Action::ShowVersion:
        break;
    }
    failUsage("", "--help and --version convert nothing");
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
        if (sync == SyncMode::Data) command.settings.sync = SyncMode::Data;
        convertExposure(command.settings, err);
        return kExitDone;
    } catch (const std::exception& error) {
        return reportFailure(err, kTandrelProgram.name, error);
    }
}

// --- tandrel-unwrap: checked here, run as its own program ---
//
// The options tandrel-unwrap takes; the batch needs them to find the
// positional arguments (11 or 16) and the format of the outputs.
constexpr OptionSpec kUnwrapOptions[] = {
    kFormatOption,
    kSyncOption,
    kChannelOption,
    kPartOption,
    kDepthUnitOption,
    {"min-amplitude", "A", "", ""},
    {"saturation", "S", "", ""},
    {"max-residual", "D", "", ""},
    {"keep-frequencies", "", "", ""},
};
constexpr ProgramSpec kUnwrapProgram{"tandrel-unwrap", "", "", kUnwrapOptions, ""};
constexpr std::size_t kFramesPerFrequency = 4;

std::vector<std::string> unwrapOutputs(const std::vector<std::string>& arguments) {
    const ParsedCommandLine line = parseCommandLine(kUnwrapProgram, arguments);
    if (line.action != ParsedCommandLine::Action::Run) {
        failUsage("", "--help and --version convert nothing");
    }
    const std::vector<std::string>& positionals = line.positionals;
    if (positionals.size() != 11 && positionals.size() != 16) failArgumentCount(kUnwrapProgram, positionals.size());
    const std::string format = line.value("format").value_or("cimg");
    formatForWord(format, "--format");
    std::vector<float> frequencies;
    for (std::size_t k = 0; k + 1 < positionals.size(); k += kFramesPerFrequency + 1) {
        frequencies.push_back(frequencyOption("frequency " + std::to_string(k / 5 + 1), positionals[k]));
    }
    const std::string& base = positionals.back();
    std::vector<std::string> outputs;
    for (const MapName& map : kUnwrapMaps) outputs.push_back(mapFileName(base, map, format));
    if (line.has("keep-frequencies")) {
        for (const float hertz : frequencies) {
            const std::string frequencyBase =
                base + "_f" + std::to_string(std::llround(static_cast<double>(hertz)));
            for (const MapName& map : kConversionMaps) {
                outputs.push_back(mapFileName(frequencyBase, map, format));
            }
        }
    }
    return outputs;
}

// tandrel-unwrap is the program installed beside this one.
int runUnwrapItem(const std::vector<std::string>& arguments, SyncMode sync, std::ostream& err) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string program = (self.parent_path() / kUnwrapProgram.name).string();
    std::vector<std::string> words{std::string(kUnwrapProgram.name)};
    if (sync == SyncMode::Data) words.emplace_back("--sync");
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    err.flush();
    ::execv(program.c_str(), argv.data());
    err << errorLine("tandrel-batch", program, "cannot be started: " + std::string(std::strerror(errno)))
        << "\n";
    return kExitFailure;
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
