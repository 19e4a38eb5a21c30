/*
 * Turns the camera options of a command line into a CameraOptions and refuses contradictory ones.
 * readCameraOptions counts the camera sources before parsing, so at most one is read, and takes
 * the distortion last because its checks depend on that source. checkCameraUse then holds the
 * result against the outputs asked for.
 */
#include "tandrel/geometry/camera_options.hpp"

#include "tandrel/family/failure.hpp"

#include <vector>

namespace tandrel {

Intrinsics intrinsicsOption(std::string_view text) {
    constexpr std::size_t kCounts[] = {4};
    const std::vector<double> values = numberListOption("--intrinsics", text, kCounts);
    // Negated so that a NaN is refused too; the centre, values[2] and values[3], may be any
    // number.
    if (!(values[0] > 0 && values[1] > 0)) {
        failUsage("--intrinsics", "focal lengths must be above 0");
    }
    return {values[0], values[1], values[2], values[3]};
}

Distortion distortionOption(std::string_view text) {
    constexpr std::size_t kCounts[] = {4, 5, 8};
    // Values fill k1, k2, p1, p2, k3, k4, k5, k6 in that order; a shorter list leaves the rest as
    // a new Distortion has them.
    return distortionFromList(numberListOption("--distortion", text, kCounts));
}

double fieldOfViewOption(std::string_view text) {
    const double degrees = numberOption("--fov", text);
    // The focal length is width / (2 tan(half the angle)): 90 degrees over 1000 pixels gives 500.
    // At 0 it would divide by zero, and towards 180 it shrinks to nothing.
    if (!(degrees > 0 && degrees < 180)) {
        failUsage("--fov", "must be above 0 and below 180 degrees");
    }
    return degrees;
}

CameraOptions readCameraOptions(const ParsedCommandLine& line) {
    CameraOptions options;
    // An option the command does not offer counts as not given, and has() is not asked about it.
    const auto given = [&](const OptionSpec& option) {
        return line.offers(option.name) && line.has(option.name);
    };
    const int count = int(given(kFieldOfViewOption)) + int(given(kIntrinsicsOption)) +
                      int(given(kCameraFileOption));
    if (count > 1) {
        failUsage(given(kCameraFileOption) ? "--camera" : "--fov",
                  "give the camera once: --fov, --intrinsics or --camera");
    }
    if (given(kIntrinsicsOption)) {
        options.intrinsics = intrinsicsOption(*line.value(kIntrinsicsOption.name));
    }
    if (given(kFieldOfViewOption)) {
        options.fieldOfViewDegrees = fieldOfViewOption(*line.value(kFieldOfViewOption.name));
    }
    if (given(kCameraFileOption)) {
        options.filePath = *line.value(kCameraFileOption.name);
        if (options.filePath.empty()) failUsage("--camera", "needs a file name");
    }
    if (given(kDistortionOption)) {
        // Tested before the count, which is 1 with --camera and would let the distortion through.
        if (!options.filePath.empty()) {
            failUsage("--distortion", "the camera and its lens come from --camera");
        }
        if (count == 0) failUsage("--distortion", "goes with --intrinsics or --fov");
        options.distortion = distortionOption(*line.value(kDistortionOption.name));
    }
    return options;
}

void checkCameraUse(const CameraOptions& options, bool zdepth, bool writeCamera, bool calibration) {
    constexpr std::string_view kGive = "give --fov, --intrinsics, --camera or --calibration";
    if (zdepth && !options.given() && !calibration) {
        failUsage("--maps", "the zdepth map needs a camera: " + std::string(kGive));
    }
    if (writeCamera && !options.given() && !calibration) {
        failUsage("--write-camera", "no camera to write: " + std::string(kGive));
    }
    if (options.given() && !zdepth && !writeCamera) {
        failUsage(options.fieldOfViewDegrees ? "--fov"
                  : options.intrinsics       ? "--intrinsics"
                                             : "--camera",
                  "the camera is used only by the zdepth map (--maps ...,zdepth) and "
                  "--write-camera");
    }
    // An all-zero --distortion passes, since none() looks at the values.
    if (writeCamera && !options.distortion.none()) {
        failUsage("--distortion", "--write-camera's Open3D file cannot hold a lens distortion");
    }
}

}  // namespace tandrel
