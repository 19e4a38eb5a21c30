// tandrel-calibrate's command line, and its run as a program.
#include "tandrel/calibration/calibrate_run.hpp"
#include "tandrel/geometry/camera_options.hpp"
#include "tandrel/commands/commands.hpp"
#include "tandrel/family/exit_status.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/quality/validity_options.hpp"

#include <cmath>
#include <filesystem>

namespace tandrel {

namespace {

// The third field is help text, not a value the parser fills in: for report it holds a phrase.
// When an option is missing, settingsFrom keeps the value already in CalibrateSettings, so a new
// default has to be changed there as well as here.
constexpr OptionSpec kOptions[] = {
    kFieldOfViewOption,
    kIntrinsicsOption,
    kDistortionOption,
    kCameraFileOption,
    {"harmonics", "K", "8", "wiggling harmonics of the phase fitted, 0 to 16"},
    {"max-bias", "METRES", "0.02", "leave out a wall whose mean error after the fit is larger"},
    {"max-tilt", "METRES", "0.02", "leave out a wall whose error tilts by more across the frame"},
    {"report", "BASE", "OUT without .exr, then _report",
     "write the fit report as BASE.txt and BASE.png"},
    kSaturationOption,
    kChannelOption,
    kPartOption,
    kSyncOption,
    kStrictOption,
    kQuietOption,
    kPhasesOption,
    kRawSizeOption,
    kRawSampleOption,
    kRawStrideOption,
};

constexpr ProgramSpec kProgram{
    "tandrel-calibrate",
    "[OPTIONS] MANIFEST OUT",
    "fit a camera's calibration (phase offsets, wiggling) from captures of a flat wall at known distances",
    kOptions,
    "MANIFEST lists one wall capture per line: \"<distance m> <whole hertz> <f0> <f1>\n"
    "<f2> <f3>\" (with --phases, one frame per shift), the wall flat and square to the\n"
    "camera at that distance along its axis; frame names are relative to the manifest's\n"
    "folder. OUT is the calibration\n"
    "file (OpenEXR) that --calibration of tandrel, tandrel-unwrap and tandrel-batch\n"
    "items reads. Captures that are saturated, not flat or at a distance that does\n"
    "not fit are named on standard error and in the report, and left out.\n"
    "\n"
    "Exit statuses: 0 done, 1 usage or a bad argument (nothing read or written),\n"
    "2 an input unreadable or unusable, or an output unwritable, 128+n after signal n.\n"
    "\n"
    "Example:\n"
    "  tandrel-calibrate --fov 60 --channel Y walls/walls.txt camera.exr\n",
};

// An absent option returns the fallback unchecked. The negated test !(value > 0) refuses NaN along
// with 0 and negative numbers, since every comparison with NaN is false; isfinite then refuses
// infinity.
double positiveOption(const ParsedCommandLine& line, std::string_view name, double fallback) {
    const std::optional<std::string> text = line.value(name);
    if (!text) return fallback;
    const std::string subject = "--" + std::string(name);
    const double value = numberOption(subject, *text);
    if (!(value > 0) || !std::isfinite(value)) failUsage(subject, "must be a number above 0");
    return value;
}

// Settles and checks the whole command line before runCalibrate hands it to calibrate, so a bad
// argument found here stops the run before any fitting starts.
CalibrateSettings settingsFrom(const ParsedCommandLine& line) {
    // Has to come first, as the next lines index both positionals.
    if (line.positionals.size() != 2) failArgumentCount(kProgram, line.positionals.size());
    CalibrateSettings settings;
    settings.manifestPath = line.positionals[0];
    settings.outputPath = line.positionals[1];
    std::string base = settings.outputPath;
    // With OUT "walls/camera.exr" the base becomes "walls/camera" and the report
    // "walls/camera_report.txt" and ".png". The size test leaves a bare ".exr" whole instead of
    // cutting it to nothing.
    if (base.size() > 4 && base.ends_with(".exr")) base.resize(base.size() - 4);
    settings.reportBase = line.value("report").value_or(base + "_report");
    // Only an explicit empty --report gets here, since the fallback ends in "_report".
    if (settings.reportBase.empty()) failUsage("--report", "needs a name");

    settings.source = readFrameSource(line);
    settings.camera = readCameraOptions(line);
    if (!settings.camera.given()) {
        failUsage("--fov",
                  "no camera: give --fov DEGREES, --intrinsics FX,FY,CX,CY or --camera FILE");
    }
    if (const auto text = line.value("harmonics")) {
        // The bounds make the narrowing to int lossless. The help text in kOptions spells the
        // upper bound out as 16, so it must follow kMostHarmonics.
        settings.fit.harmonics = int(integerOption("--harmonics", *text, 0, kMostHarmonics));
    }
    // The field's own initial value is passed as the fallback, so a missing option leaves it as it
    // was.
    settings.fit.maxBias = positiveOption(line, "max-bias", settings.fit.maxBias);
    settings.fit.maxTilt = positiveOption(line, "max-tilt", settings.fit.maxTilt);
    settings.saturation = parseValidityOptions(line).saturation;
    if (const auto channel = line.value(kChannelOption.name)) {
        // An option given empty is an error, while a missing one leaves the selection untouched.
        if (channel->empty()) failUsage("--channel", "needs a channel name, such as R or Y");
        settings.selection.channel = *channel;
    }
    if (const auto part = line.value(kPartOption.name)) {
        if (part->empty()) failUsage("--part", "needs a part index from 0, or a part name");
        settings.selection.part = *part;
    }
    if (line.has(kSyncOption.name)) settings.sync = SyncMode::Data;
    // Listed only now because the report names depend on --report. For example, a manifest
    // "walls.txt" with "--report walls" would have the text report written over it, and the loop
    // below refuses that.
    const std::string outputs[] = {settings.outputPath, settings.reportBase + ".txt",
                                   settings.reportBase + ".png"};
    for (const std::string& output : outputs) {
        if (std::filesystem::path(output) == std::filesystem::path(settings.manifestPath)) {
            failUsage(output, "would overwrite the manifest");
        }
    }
    return settings;
}

int runCalibrate(const ParsedCommandLine& line, std::ostream& err) {
    calibrate(settingsFrom(line), kProgram.name, err);
    return kExitDone;
}

}  // namespace

const Command kCalibrateCommand{kProgram, runCalibrate};

}  // namespace tandrel
