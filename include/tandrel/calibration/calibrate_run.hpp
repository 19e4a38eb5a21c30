// tandrel-calibrate's work: a manifest of wall captures in, a calibration
// file and its fit report (a table and a plot) out, all or nothing.
#pragma once

#include "tandrel/maps/frame_formats.hpp"

#include "tandrel/calibration/calibration_fit.hpp"
#include "tandrel/geometry/camera_options.hpp"
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/family/options.hpp"

#include <optional>
#include <ostream>
#include <string>

namespace tandrel {

struct CalibrateSettings {
    std::string manifestPath;
    std::string outputPath;  // the calibration file
    std::string reportBase;  // <base>.txt and <base>.png
    // The camera: intrinsics given, a field of view, or a camera file's (an
    // existing calibration's keeps its drift terms).
    CameraOptions camera;
    std::optional<double> saturation;  // samples at or above are left out
    FrameSelection selection;
    SyncMode sync = SyncMode::None;
    FitSettings fit;
    FrameSource source;  // --phases (the frames of every line) and the raw layout
};

// The share of a capture's pixels that may be saturated before it is named.
inline constexpr double kMostSaturatedShare = 0.05;

// One manifest line: "<distance m> <whole hertz> <f0> <f1> <f2> <f3>"; blank
// lines and lines starting with '#' are skipped; frame names are relative
// to the manifest's folder unless absolute.
struct ManifestLine {
    std::size_t lineNumber = 0;
    double distance = 0;
    std::uint64_t hertz = 0;
    std::vector<std::string> frames;  // frameCount of them
};
// Each line the distance, the hertz and `frameCount` frames. Throws Failure
// (status 2) naming "<manifest>:<line>".
std::vector<ManifestLine> readWallManifest(const std::string& manifestPath,
                                           std::size_t frameCount = 4);

void calibrate(const CalibrateSettings& settings, std::string_view program, std::ostream& warnings);

}  // namespace tandrel
