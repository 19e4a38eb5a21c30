// tandrel's command line: its option table and the settings it gives.
#include "tandrel/demod/conversion_line.hpp"

#include "tandrel/demod/convert_exposure.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/quality/validity_options.hpp"

#include <ostream>

namespace tandrel {

namespace {

// Four frames and OUT make the 5, and the optional FREQ and FORMAT bring it to 7. These bounds
// hold only without --phases and --stacked; checkedFrameCount works out the others from the frame
// count.
constexpr std::size_t kFewestPositionals = 5;
constexpr std::size_t kMostPositionals = 7;

// Stands before kTandrelOptions, whose initializer calls option() on it: objects of one file are
// initialized in the order they are declared.
const MapsOptionText kMapsText{kConversionMapChoices, kConversionMaps};

const OptionSpec kTandrelOptions[] = {
    kChannelOption,       kPartOption,       kDepthUnitOption,   kMapsText.option(),
    kMinAmplitudeOption,  kSaturationOption, kNoiseModelOption,  kDenoiseOption,
    kInvalidIfOption,     kSyncOption,       kCalibrationOption, kTemperatureOption,
    kFieldOfViewOption,   kIntrinsicsOption, kDistortionOption,  kCameraFileOption,
    kWriteCameraOption,   kThreadsOption,    kPhasesOption,      kStackedOption,
    kPhaseChannelsOption, kRawSizeOption,    kRawSampleOption,   kRawStrideOption,
    kStrictOption,        kQuietOption,
};

// Kept apart from the details because its length is also passed to formatWordsHelp, so a reworded
// lead needs no second edit.
constexpr std::string_view kFormatLead =
    "  FORMAT       output format word, also the extension (default cimg); ";

const std::string kTandrelDetails =
    "Arguments:\n"
    "  F0 F1 F2 F3  the raw frames at 0, 90, 180 and 270 degrees (OpenEXR, or any frame\n"
    "               format by extension); with --phases, one frame per shift; with\n"
    "               --stacked, one file holding them all\n"
    "  OUT          prefix of the map files " +
    mapFileList("OUT", kConversionMaps) + "\n" +
    "  FREQ         modulation frequency in hertz (default 20e6)\n" + std::string(kFormatLead) +
    formatWordsHelp("               ", kFormatLead.size()) +
    "\n"
    "Exit status: 0 done, 1 usage or a bad argument (nothing read or written),\n"
    "2 an input unreadable or an output unwritable (no map changed), 128+n after signal n.\n"
    "\n"
    "Frame formats: " +
    frameFormatList() +
    " (.raw with --size and --sample).\n"
    "\n"
    "Examples:\n"
    "  tandrel --channel Y scan_0.exr scan_1.exr scan_2.exr scan_3.exr maps/scan 30e6 exr\n"
    "  tandrel --phases 0,120,240 scan_0.png scan_1.png scan_2.png maps/scan 80e6 exr\n"
    "\n"
    "A first frame whose name begins with \"--\" is given after \"--\".\n"
    "See tandrel(1) and tandrel-preview(1).\n";

}  // namespace

// Defined after the option table and the details it is built from. convertExposure takes the
// program's name for its warnings from here.
const ProgramSpec kTandrelProgram{
    "tandrel", "[OPTIONS] F0 F1 F2 F3 OUT [FREQ] [FORMAT]",
    "Converts the four raw frames of one ToF exposure into intensity, amplitude, phase and "
    "depth maps.",
    kTandrelOptions, kTandrelDetails};

namespace {

// With --phases or --stacked: the frames (N of them, or one file), then
// OUT [FREQ] [FORMAT]; a wrong count is one line naming the option.
std::size_t checkedFrameCount(const ParsedCommandLine& line, const FrameSource& source) {
    // A stacked file is one argument however many frames it holds; otherwise each shift needs its
    // own path.
    const std::size_t frames = source.stacked ? 1 : source.shifts.count();
    const std::size_t given = line.positionals.size();
    // Three shifts, as in --phases 0,120,240, allow 4 to 6 arguments, and --stacked allows 2 to 4.
    // The caller reads positionals[frames] with no check of its own, so it relies on failUsage not
    // returning.
    if (given < frames + 1 || given > frames + 3) {
        const std::string what = source.stacked
                                     ? std::string("--stacked takes FILE")
                                     : "--phases gives " + std::to_string(frames) +
                                           " shifts: " + std::to_string(frames) + " frames";
        failUsage(source.stacked ? "--stacked" : "--phases",
                  what + " then OUT [FREQ] [FORMAT], " + std::to_string(frames + 1) + " to " +
                      std::to_string(frames + 3) + " arguments; " + std::to_string(given) +
                      " given");
    }
    return frames;
}

}  // namespace

// Each value is parsed and checked here, before convertExposure opens a frame. The action becomes
// Convert only in the last step, so a command that left early can be told from a complete one.
TandrelCommand tandrelCommandFrom(const ParsedCommandLine& line) {
    TandrelCommand command;
    const std::vector<std::string>& positionals = line.positionals;
    const FrameSource source = readFrameSource(line);
    // False even when --phases names the usual four shifts, so a wrong count is then reported
    // under that option.
    const bool fixedContract = !source.phasesGiven && !source.stacked;
    // Too few, or more than the tool can place: a frequency or format the
    // caller meant is never silently dropped.
    if (fixedContract &&
        (positionals.size() < kFewestPositionals || positionals.size() > kMostPositionals)) {
        // The settings are still unfilled here, so the caller must look at the action before using
        // them.
        return command;
    }
    // Also the index of OUT: with 4 frames, OUT is at 4, FREQ at 5 and FORMAT at 6.
    const std::size_t frames = fixedContract ? 4 : checkedFrameCount(line, source);

    RunSettings& settings = command.settings;
    settings.source = source;
    // Kept in the order given, which is the order of source.shifts; convertFrames passes the two
    // on together.
    settings.framePaths.assign(positionals.begin(), positionals.begin() + long(frames));
    // For frames given at 90, 0, 180 and 270 degrees, fourPhaseOrder is 1, 0, 2, 3, so
    // inputPaths[0] takes the second path.
    if (source.shifts.fourPhase && !source.stacked) {
        // In the order of 0, 90, 180 and 270 degrees: the four-phase path.
        for (std::size_t k = 0; k < settings.inputPaths.size(); ++k)
            settings.inputPaths[k] = positionals[source.shifts.fourPhaseOrder[k]];
    } else {
        // These runs read framePaths instead, but convertExposure still hands inputPaths[0] to
        // correctionFor, so the slots must hold a real path.
        settings.inputPaths.fill(positionals[0]);
    }
    if (!source.stacked) {
        for (const std::string& path : settings.framePaths) checkFrameFormat(path, source.raw);
    }
    // Indexes start at 0 and the names at 1: with four frames, the frequency at index 5 is
    // "argument 6". Options are not counted.
    const auto argument = [](std::size_t index) { return "argument " + std::to_string(index + 1); };
    settings.outputBase = positionals[frames];
    if (positionals.size() >= frames + 2) {
        settings.modulationFrequency =
            frequencyOption(argument(frames + 1), positionals[frames + 1]);
    }
    // Equality is enough, since the count checks above let no more than frames + 3 through. A
    // format can only be given after a frequency.
    if (positionals.size() == frames + 3) {
        settings.outputFormat = positionals[frames + 2];
        // The result is dropped: the call is made to check the word under its argument's name.
        formatForWord(settings.outputFormat, argument(frames + 2));
    }
    // Four frames followed by 30e6 alone make 30e6 the output prefix. That is a legal name, so the
    // run goes on with a warning.
    if (positionals.size() == frames + 1 && parseFrequency(settings.outputBase)) {
        command.warnings.emplace_back(
            settings.outputBase,
            "the output name reads as a frequency; converting at 20 MHz into '" +
                settings.outputBase + "_*." + settings.outputFormat +
                "' (the output name comes before the frequency)");
    }
    settings.frame = readFrameOptions(line);
    settings.validity = parseValidityOptions(line);
    settings.calibration = readCalibrationOptions(line);
    settings.quality = parseQualityOptions(line, kConversionMapChoices);
    // Needs both the maps and the format settled. It names the FORMAT argument when one was given,
    // else --maps.
    checkFormatHolds(settings.quality.maps, settings.outputFormat,
                     positionals.size() == frames + 3 ? argument(frames + 2) : "--maps");
    settings.camera = readCameraOptions(line);
    settings.writeCamera = line.has(kWriteCameraOption.name);
    // A calibration counts here because runCameraFor is also given it as a source for the camera,
    // so this follows the reading of the calibration, quality and camera options.
    checkCameraUse(settings.camera, wants(settings.quality, kZDepthMap), settings.writeCamera,
                   !settings.calibration.path.empty());
    checkShiftQuality(source.shifts, settings.quality);
    command.action = TandrelCommand::Action::Convert;
    return command;
}

// Fixed text, not built from kTandrelOptions or kTandrelDetails: a change to those does not show
// here.
void printUsage(std::ostream& out) {
    out << "tandrel : convert OpenEXR ToF raw phase frames into intensity, amplitude, depth and "
           "phase maps\n"
        << "written by the tandrel developers, with the CImg and OpenEXR libraries\n"
        << "\n"
        << "This program expects 4 raw frames in the OpenEXR format.\n"
        << "Only the Red-Channel is used.\nThe files should be in the order according to the ToF "
           "phase shift of 0, 90, 180 and 270 degree.\n"
        << "Call :  <raw frame 0> <raw frame 1> <raw frame 2><raw frame 3> <outputfile> "
           "[Frequency (defaults to 20Mhz)] [output format (cimg, raw, txt; defaults to cimg)]\n"
        << "\n";
    out.flush();
}

}  // namespace tandrel
