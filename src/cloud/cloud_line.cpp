// tandrel-cloud's command line: its option table and the request it gives.
#include "tandrel/geometry/camera_options.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/cloud/make_cloud.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/quality/quality_options.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel {

namespace {

// Declares what the command line accepts and turns a parsed line into the request that the run
// works from. The option table and the details text feed the program's spec, and cloudRequestFrom
// then reads the parsed values by the same option names, so a renamed option must change in both
// places. It settles the outputs first, then the camera, then the remaining options, and reports
// conflicts through failUsage. The comparison of the z-map with the inputs comes last because it
// needs every input path already filled in.
constexpr OptionSpec kOptions[] = {
    kIntrinsicsOption,
    kDistortionOption,
    kFieldOfViewOption,
    kCameraFileOption,
    {"calibration", "FILE", "", "the camera of a calibration file (as --camera FILE)"},
    kWriteCameraOption,
    {"colour", "amplitude|intensity|depth", "",
     "colour the points: the attached amplitude or intensity map in grey, or the depth in "
     "tandrel-preview's colours"},
    {"z-map", "FILE", "", "write the z-depth map to FILE, in the format of its extension"},
    {"attach", "FILE", "",
     "a map of the same size carried by each point (amplitude, sigma, flags...)", true},
    {"valid", "FILE", "", "validity map: pixels where it is 0 get no point"},
    {"sigma", "FILE", "", "the depth's sigma map: mixed pixels at depth edges are flagged flying"},
    {"flags", "FILE", "",
     "the depth's flags map: pixels with a reason of --invalid-if get no point"},
    kInvalidIfOption,
    {"size", "WxH", "", "size of maps in raw format"},
    {"ascii", "", "", "write the cloud as text (9 significant digits) instead of binary"},
    {"input-unit", "m|mm", "m", "unit of DEPTH when the file does not say (EXR maps do)"},
    {"depth-unit", "m|mm", "m", "unit of the cloud and the z-depth map"},
    {"format", "WORD", "", "format of the z-depth map (default: its extension)"},
    kSyncOption,
    kStrictOption,
    kQuietOption,
    kThreadsOption,
};

// Generated in part from the format table, so held as a string the program table can view.
const std::string kDetails =
    "DEPTH is a depth map written by tandrel or tandrel-unwrap (distance along each\n"
    "pixel's ray), in any exact map format, chosen by its extension (raw needs --size):\n"
    "  " +
    readableFormatList() +
    ".\n"
    "CLOUD is written by its extension: .ply (binary little-endian, or text with\n"
    "--ascii; only pixels that have a point) or .pcd (organised: one point per\n"
    "pixel, NaN where there is none). A pixel has no point where its depth is NaN or\n"
    "not above 0, where --valid is 0, where the lens model gives it no ray (no-ray),\n"
    "or where a reason of --invalid-if is set: in --flags, or flying where --sigma\n"
    "shows a mixed pixel between two surfaces. An attached flags map carries those\n"
    "reasons too; a map in m or mm is carried in the cloud's unit.\n"
    "--colour amplitude or intensity takes the map of that name among --attach.\n"
    "Give CLOUD, --z-map or both. Pixel (u, v) is centred at integer coordinates from\n"
    "the map's first pixel; x right, y down, z forward.\n"
    "\n"
    "Exit statuses: 0 done, 1 usage or a bad argument (nothing read or written),\n"
    "2 an input unreadable or an output unwritable, 128+n after signal n.\n"
    "\n"
    "Example:\n"
    "  tandrel-cloud --fov 70 --attach scene_amp.exr --z-map scene_z.png --depth-unit mm \\\n"
    "      scene_depth.exr scene.ply\n";

}  // namespace

// Must stay below kDetails: objects in one source file are initialised in order of definition, and
// this one refers to that string's text.
const ProgramSpec kCloudProgram{
    "tandrel-cloud",
    "[OPTIONS] DEPTH [CLOUD]",
    "put each pixel of a radial depth map on its ray: a point cloud and a z-depth map",
    kOptions,
    kDetails,
};

namespace {

constexpr const ProgramSpec& kProgram = kCloudProgram;

// Takes the option's bare name and adds the dashes for the message. The match is exact, so "MM" is
// refused.
std::string unitOption(std::string_view option, const std::string& text) {
    if (text != "m" && text != "mm") failUsage("--" + std::string(option), "must be m or mm");
    return text;
}

}  // namespace

CloudRequest cloudRequestFrom(const ParsedCommandLine& parsed) {
    const auto& positionals = parsed.positionals;
    if (positionals.empty() || positionals.size() > 2) {
        failArgumentCount(kProgram, positionals.size());
    }
    CloudRequest request;
    request.depthPath = positionals[0];
    if (positionals.size() == 2) {
        request.cloudPath = positionals[1];
        // Tested here so that a wrong extension is reported before the depth map is read; the run
        // looks the writer up again by the same path.
        if (!cloudFormatOfPath(request.cloudPath)) {
            failUsage(request.cloudPath,
                      "not a cloud format: name it " + cloudFormatWords(" or ", "."));
        }
    }
    // A missing option and an empty value both become "", which from here on means that no z-map
    // is wanted.
    request.zMapPath = parsed.value("z-map").value_or("");
    if (request.cloudPath.empty() && request.zMapPath.empty()) {
        failUsage("", "nothing to write: give CLOUD, --z-map FILE or both (see --help)");
    }
    if (!request.zMapPath.empty()) {
        const std::string extension = std::filesystem::path(request.zMapPath).extension().string();
        // --format wins over the name. Without it "scene_z.png" gives "png", and a name with no
        // extension gives an empty word.
        request.zMapFormat =
            parsed.value("format").value_or(extension.empty() ? "" : extension.substr(1));
        // Called only to check the word, as no result is kept. The second argument is what a
        // message blames: the option if it was given, otherwise the path that supplied the
        // extension.
        formatForWord(request.zMapFormat, parsed.has("format") ? "--format" : request.zMapPath);
    }

    request.camera = readCameraOptions(parsed);
    if (const auto path = parsed.value("calibration")) {
        // --distortion is tested beside given() so that a calibration refuses it even when it is
        // the only other camera option.
        if (request.camera.given() || parsed.has("distortion")) {
            failUsage("--calibration",
                      "the camera comes from the calibration: no --intrinsics, --fov, --camera or "
                      "--distortion");
        }
        if (path->empty()) failUsage("--calibration", "needs a file name");
        // Sharing the camera's filePath also puts the calibration among the inputs compared with
        // the z-map below.
        request.camera.filePath = *path;
    } else if (!request.camera.given()) {
        failUsage("--intrinsics",
                  "no camera: give --intrinsics FX,FY,CX,CY, --fov DEGREES or --camera FILE");
    }
    request.writeCamera = parsed.has(kWriteCameraOption.name);
    // This sees only the distortion already held in the request. The run asks again through
    // refuseDistortion once it has built the camera, which covers one that comes from a file.
    if (request.writeCamera && !request.camera.distortion.none()) {
        failUsage("--distortion", "--write-camera's Open3D file cannot hold a lens distortion");
    }
    if (const auto colour = parsed.value("colour")) {
        // Only the word is checked here. Whether an amplitude or intensity map is really attached
        // is known once the run has read and named the attached maps; depth needs no attachment.
        if (*colour != kAmplitudeMap.word && *colour != kIntensityMap.word &&
            *colour != kDepthMap.word) {
            failUsage("--colour", "'" + *colour + "' is not amplitude, intensity or depth");
        }
        request.colour = *colour;
    }
    // Applies to the depth map alone: the run reads the other maps with the depth map's own size.
    if (const auto text = parsed.value("size")) request.rawSize = sizeOption("--size", *text);
    request.attachPaths = parsed.values("attach");
    request.validityPath = parsed.value("valid").value_or("");
    request.sigmaPath = parsed.value("sigma").value_or("");
    request.flagsPath = parsed.value("flags").value_or("");
    request.invalidIf = parseQualityOptions(parsed, {}).invalidIf;
    request.encoding = parsed.has("ascii") ? CloudEncoding::Ascii : CloudEncoding::Binary;
    // Left unset when not given, unlike the output unit, which defaults to m. The run needs the
    // difference: unset means the file's unit, or else metres with a warning if the median depth
    // looks like millimetres, while an explicit unit silences that warning.
    if (const auto text = parsed.value("input-unit")) {
        request.inputUnit = unitOption("input-unit", *text);
    }
    request.outputUnit = unitOption("depth-unit", parsed.value("depth-unit").value_or("m"));
    request.sync = parsed.has("sync") ? SyncMode::Data : SyncMode::None;
    // The z-map is renamed onto its name, which must not be the name of a
    // file the run reads, however the folder is spelt.
    if (!request.zMapPath.empty()) {
        // Compares the last name as text and only the folders on disk, because the z-map itself
        // need not exist yet. "z.exr" and "./z.exr" match: an empty parent is replaced by ".", as
        // an empty path names no folder. With the error code, a folder that cannot be examined
        // counts as different instead of throwing.
        const auto sameEntry = [](const std::filesystem::path& a, const std::filesystem::path& b) {
            std::error_code error;
            return a.filename() == b.filename() &&
                   std::filesystem::equivalent(a.parent_path().empty() ? "." : a.parent_path(),
                                               b.parent_path().empty() ? "." : b.parent_path(),
                                               error);
        };
        // Paths of options not given are empty here and are skipped in the loop. A new option that
        // names an input file must be added to this list to be protected too.
        std::vector<std::string> inputs = {request.depthPath, request.validityPath,
                                           request.sigmaPath, request.flagsPath,
                                           request.camera.filePath};
        inputs.insert(inputs.end(), request.attachPaths.begin(), request.attachPaths.end());
        for (const std::string& input : inputs) {
            if (!input.empty() && sameEntry(request.zMapPath, input)) {
                failUsage("--z-map",
                          "'" + request.zMapPath + "' would overwrite the input " + input);
            }
        }
    }
    return request;
}

}  // namespace tandrel
