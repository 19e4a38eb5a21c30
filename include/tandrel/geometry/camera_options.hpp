// The camera options the programs that need a camera share: one spelling,
// one help line, one parser each, and the camera a run resolves from them.
#pragma once

#include "tandrel/family/options.hpp"
#include "tandrel/geometry/geometry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

inline constexpr OptionSpec kIntrinsicsOption{"intrinsics", "FX,FY,CX,CY", "",
                                              "focal lengths and principal point, in pixels"};
inline constexpr OptionSpec kDistortionOption{"distortion", "K1,K2,P1,P2[,K3[,K4,K5,K6]]", "none",
                                              "lens distortion, OpenCV's model and order"};
inline constexpr OptionSpec kFieldOfViewOption{
    "fov", "DEGREES", "",
    "ideal pinhole seeing DEGREES across the width (instead of --intrinsics)"};
inline constexpr OptionSpec kCameraFileOption{
    "camera", "FILE", "",
    "the camera of a file: a tandrel calibration, OpenCV YAML or XML, ROS camera_info YAML, "
    "Open3D intrinsic JSON"};
inline constexpr OptionSpec kWriteCameraOption{
    "write-camera", "", "",
    "also write the camera as OUT_camera.yaml (ROS camera_info) and OUT_camera.json (Open3D; "
    "refused for a camera with distortion)"};

// Each throws Failure (status 1) naming the option.
Intrinsics intrinsicsOption(std::string_view text);  // four numbers, focal lengths above 0
Distortion distortionOption(std::string_view text);  // 4, 5 or 8 numbers
double fieldOfViewOption(std::string_view text);     // degrees, above 0 and below 180

// The camera as given on a command line: --fov, --intrinsics or --camera,
// at most one of them; --distortion with --fov or --intrinsics.
struct CameraOptions {
    std::optional<Intrinsics> intrinsics;
    std::optional<double> fieldOfViewDegrees;
    Distortion distortion;
    std::string filePath;  // --camera
    bool given() const { return intrinsics || fieldOfViewDegrees || !filePath.empty(); }
    bool operator==(const CameraOptions&) const = default;
};

// Reads the options the program's table offers. Throws Failure (status 1).
CameraOptions readCameraOptions(const ParsedCommandLine& line);

// Refuses (status 1) a zdepth map or --write-camera without a camera (none
// given and no calibration), and a camera nothing uses.
void checkCameraUse(const CameraOptions& options, bool zdepth, bool writeCamera, bool calibration);

}  // namespace tandrel
