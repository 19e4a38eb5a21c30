// The camera as the field's tools read it back (ROS camera_info YAML, Open3D's
// intrinsic JSON, the lines a cloud's header carries), and a run's camera.
#include "tandrel/maps/camera_file.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/family/output_set.hpp"

#include <cerrno>
#include <cstring>

#include <charconv>

namespace tandrel {

namespace {

// plumb_bob's five coefficients unless the rational terms are used.
std::size_t coefficientCount(const Distortion& distortion) {
    const auto& k = distortion.coefficients;
    // The test is on the last three coefficients alone: a nonzero k[4] still gives 5, while a
    // nonzero k[6] gives 8, with the zeros around it written out too.
    return k[5] == 0 && k[6] == 0 && k[7] == 0 ? 5 : 8;
}

std::string numberList(std::initializer_list<double> values) {
    std::string text;
    // The separator depends on the text so far being empty, which holds only before the first
    // value, since a formatted number is never empty.
    for (double value : values) text += (text.empty() ? "" : ", ") + exactNumber(value);
    return text;
}

}  // namespace

std::string exactNumber(double value) {
    char text[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // whatever the locale: 0.1 stays "0.1". The longest such text takes 24 characters, so 32
    // always suffice and the error code needs no look. No terminator is written; the end comes
    // from result.ptr.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// One coefficient count settles the model's name, the column count and the list's length, so the
// three always agree. The camera matrix goes out row by row; the projection matrix is the same
// matrix with a fourth column of zeros, matching the identity rectification.
std::string cameraInfoYaml(const CameraModel& camera, int width, int height) {
    const Intrinsics& in = camera.intrinsics;
    const std::size_t count = coefficientCount(camera.distortion);
    std::string coefficients;
    for (std::size_t k = 0; k < count; ++k) {
        coefficients += (k == 0 ? "" : ", ") + exactNumber(camera.distortion.coefficients[k]);
    }
    return "image_width: " + std::to_string(width) + "\nimage_height: " + std::to_string(height) +
           "\ncamera_name: tandrel\ncamera_matrix:\n  rows: 3\n  cols: 3\n  data: [" +
           numberList({in.fx, 0, in.cx, 0, in.fy, in.cy, 0, 0, 1}) +
           "]\ndistortion_model: " + (count == 5 ? "plumb_bob" : "rational_polynomial") +
           "\ndistortion_coefficients:\n  rows: 1\n  cols: " + std::to_string(count) +
           "\n  data: [" + coefficients +
           "]\nrectification_matrix:\n  rows: 3\n  cols: 3\n  data: [1, 0, 0, 0, 1, 0, 0, 0, 1]\n"
           "projection_matrix:\n  rows: 3\n  cols: 4\n  data: [" +
           numberList({in.fx, 0, in.cx, 0, 0, in.fy, in.cy, 0, 0, 0, 1, 0}) + "]\n";
}

// The matrix is listed column by column, unlike the YAML's: cx and cy come seventh and eighth
// here, but third and sixth there. Swapping the orders would transpose the matrix without making
// the file malformed.
std::string open3dIntrinsicJson(const Intrinsics& in, int width, int height) {
    return "{\n\t\"height\" : " + std::to_string(height) + ",\n\t\"intrinsic_matrix\" : [" +
           numberList({in.fx, 0, 0, 0, in.fy, 0, in.cx, in.cy, 1}) +
           "],\n\t\"width\" : " + std::to_string(width) + "\n}\n";
}

std::vector<std::string> cloudComments(const CameraModel& camera, std::string_view unit) {
    const Intrinsics& in = camera.intrinsics;
    std::vector<std::string> comments{"tandrel unit " + std::string(unit),
                                      "tandrel intrinsics " + exactNumber(in.fx) + " " +
                                          exactNumber(in.fy) + " " + exactNumber(in.cx) + " " +
                                          exactNumber(in.cy)};
    // An undistorted camera gets no distortion line at all, rather than a line of zeros.
    if (!camera.distortion.none()) {
        std::string line = "tandrel distortion";
        const std::size_t count = coefficientCount(camera.distortion);
        for (std::size_t k = 0; k < count; ++k) {
            line += ' ';
            line += exactNumber(camera.distortion.coefficients[k]);
        }
        comments.push_back(std::move(line));
    }
    return comments;
}

RunCamera::RunCamera(const CameraOptions& options) : present_(options.given()), options_(options) {
    // With a file path, the file's camera takes precedence in over() and refuseDistortion();
    // otherwise file_ stays empty and both work from the options.
    if (!options.filePath.empty()) {
        file_ = readCameraFile(options.filePath);
        path_ = options.filePath;
    }
}

// The path is kept for the messages of checkSize() and refuseDistortion(), which name it as the
// source of the camera.
RunCamera::RunCamera(CameraFile file, std::string path)
    : present_(true), file_(std::move(file)), path_(std::move(path)) {}

void RunCamera::checkSize(int width, int height) const {
    if (file_) checkCameraFileSize(*file_, path_, width, height);
}

// Picks the camera in order: the file's, then explicit intrinsics, then those derived from the
// field of view and the image size. Without a file, one of the last two must be set, since the
// field of view is dereferenced unchecked; a default-constructed RunCamera must not get here.
CameraModel RunCamera::over(int width, int height) const {
    checkSize(width, height);
    if (file_) return file_->camera;
    CameraModel camera;
    camera.intrinsics = options_.intrinsics ? *options_.intrinsics
                                            : intrinsicsFromFieldOfView(
                                                  *options_.fieldOfViewDegrees, width, height);
    camera.distortion = options_.distortion;
    return camera;
}

void RunCamera::refuseDistortion(std::string_view file) const {
    const std::string reason =
        "a camera with a lens distortion, which " + std::string(file) + " cannot hold";
    // The complaint goes to whichever source supplied the distortion: the file by its path, or the
    // option by its name.
    if (file_ && !file_->camera.distortion.none()) failFile(path_, "holds " + reason);
    if (!file_ && !options_.distortion.none()) failUsage("--distortion", "gives " + reason);
}

RunCamera runCameraFor(const CameraOptions& options, bool zdepth, bool writeCamera,
                       const Calibration* calibration, const std::string& calibrationPath) {
    if (!zdepth && !writeCamera) return {};
    // The command line has made sure there is one or the other.
    RunCamera camera = options.given() || !calibration
                           ? RunCamera(options)
                           : RunCamera(cameraOfCalibration(*calibration), calibrationPath);
    if (writeCamera) camera.refuseDistortion("--write-camera's Open3D file");
    return camera;
}

void stageCameraFiles(OutputSet& set, const std::string& outputBase, const CameraModel& camera,
                      int width, int height) {
    // Each file's path is the base with the suffix appended directly. The set supplies the open
    // stream, and nothing is closed here. Since stdio buffers, a full count does not yet mean the
    // bytes are on disk; a late failure can first show when the stream is flushed or closed.
    const auto stage = [&](std::string_view suffix, const std::string& text) {
        const std::string path = outputBase + std::string(suffix);
        if (std::fwrite(text.data(), 1, text.size(), set.add(path)) != text.size()) {
            failFile(path, std::strerror(errno));
        }
    };
    stage(kCameraInfoSuffix, cameraInfoYaml(camera, width, height));
    // Only the intrinsics are passed, so a distortion would be dropped silently here;
    // runCameraFor() refuses such a camera beforehand when the camera files are asked for.
    stage(kOpen3dCameraSuffix, open3dIntrinsicJson(camera.intrinsics, width, height));
}

}  // namespace tandrel
