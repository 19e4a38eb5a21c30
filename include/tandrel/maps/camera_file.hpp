// Camera files: the intrinsics and lens of a camera as the tools of the
// field keep them, read by content, and written for them.
//
// Read: tandrel's calibration file (OpenEXR), OpenCV FileStorage YAML
// (`%YAML:1.0`) and XML (camera_matrix, distortion_coefficients,
// image_width, image_height), ROS camera_info YAML as
// camera_calibration_parsers writes it (camera_matrix, distortion_model,
// distortion_coefficients) and as a CameraInfo message prints it (K/k, D/d,
// width, height), and Open3D's PinholeCameraIntrinsic JSON (the matrix
// column by column). Written: camera_info YAML and Open3D JSON.
#pragma once

#include "tandrel/geometry/camera_options.hpp"
#include "tandrel/geometry/geometry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel {

struct CameraFile {
    CameraModel camera;
    // The image size the camera was calibrated for, when the file holds one.
    std::optional<std::pair<int, int>> size;
    std::string_view kind;  // "OpenCV YAML", "ROS camera_info", ...
};

// The largest camera file read: a camera is a few hundred bytes of text.
inline constexpr long long kMostCameraFileBytes = 1 << 18;

// Reads any of the kinds above, told apart by content. Throws Failure
// (status 2) naming `path`: unreadable, of no known kind, a field missing,
// a matrix that is not 3x3 or not a camera's, a distortion model other than
// plumb_bob or rational_polynomial.
CameraFile readCameraFile(const std::string& path);

// A calibration's camera, with its size, of this kind.
inline constexpr std::string_view kCalibrationCameraKind = "tandrel calibration";
struct Calibration;
CameraFile cameraOfCalibration(const Calibration& calibration);

// The refusal of a camera file for maps of another size (status 2); a file
// without a size fits any.
void checkCameraFileSize(const CameraFile& file, const std::string& path, int width, int height);

// The camera as ROS's camera_info YAML (camera_calibration_parsers' layout;
// plumb_bob, or rational_polynomial when k4..k6 are not all 0); every number
// written so that it reads back to the same double.
std::string cameraInfoYaml(const CameraModel& camera, int width, int height);

// The camera as Open3D's PinholeCameraIntrinsic JSON. The file cannot hold a
// distortion: the caller refuses a camera that has one.
std::string open3dIntrinsicJson(const Intrinsics& intrinsics, int width, int height);

// The header comments of a cloud: "tandrel unit <unit>", "tandrel
// intrinsics FX FY CX CY" and, with a distortion, "tandrel distortion K1 K2
// P1 P2 K3[ K4 K5 K6]": the same text whatever file the camera came from.
std::vector<std::string> cloudComments(const CameraModel& camera, std::string_view unit);

// A double as the shortest "%.17g"-class text that reads back to it.
std::string exactNumber(double value);

// The camera of a run: its options, or a calibration's camera when the
// options give none. The file is read when the run starts, before any
// frame; the camera is settled once the maps' size is known.
class RunCamera {
  public:
    RunCamera() = default;
    // Reads --camera's file; throws Failure (status 2) naming it.
    explicit RunCamera(const CameraOptions& options);
    // A camera file already read (a calibration's), and where it came from.
    RunCamera(CameraFile file, std::string path);

    bool present() const { return present_; }
    const CameraFile* file() const { return file_ ? &*file_ : nullptr; }
    // The camera over width x height maps (their first pixel is pixel 0);
    // refuses a file of another size (status 2).
    CameraModel over(int width, int height) const;
    // The size check alone, before the frames' pixels are read.
    void checkSize(int width, int height) const;
    // Refuses a camera with a distortion for a file that cannot hold one:
    // status 1 naming --distortion, or 2 naming the camera's file.
    void refuseDistortion(std::string_view file) const;

  private:
    bool present_ = false;
    CameraOptions options_;
    std::optional<CameraFile> file_;
    std::string path_;
};

// The camera of a run's zdepth map (`zdepth`) and --write-camera: the
// options', else the calibration's (null: none); its file read now, before
// any frame, and a distortion refused for --write-camera. Not present when
// neither is asked for.
RunCamera runCameraFor(const CameraOptions& options, bool zdepth, bool writeCamera,
                       const Calibration* calibration, const std::string& calibrationPath);

// --write-camera's files beside `outputBase`, staged in `set`:
// "<outputBase>_camera.yaml" (camera_info) and "_camera.json" (Open3D; the
// caller has refused a camera with a distortion).
class OutputSet;
inline constexpr std::string_view kCameraInfoSuffix = "_camera.yaml";
inline constexpr std::string_view kOpen3dCameraSuffix = "_camera.json";
void stageCameraFiles(OutputSet& set, const std::string& outputBase, const CameraModel& camera,
                      int width, int height);

}  // namespace tandrel
