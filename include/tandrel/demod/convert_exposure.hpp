// One conversion: the four frames of an exposure in, its four maps out.
#pragma once

#include "tandrel/demod/calibration_options.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/geometry/camera_options.hpp"
#include "tandrel/maps/frame_formats.hpp"
#include "tandrel/quality/quality_options.hpp"
#include "tandrel/quality/validity.hpp"

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace tandrel {

// What one conversion reads, computes and writes.
struct RunSettings {
    std::array<std::string, 4> inputPaths;  // frames at 0, 90, 180, 270 degrees
    // --phases, --stacked and the raw layout; with shifts other than 0, 90,
    // 180 and 270 (in any order, which inputPaths puts in that order) or
    // --stacked, the frames are framePaths (the one stacked file).
    FrameSource source;
    std::vector<std::string> framePaths;
    std::string outputBase;
    float modulationFrequency = 20000000.0f;  // hertz
    std::string outputFormat = "cimg";
    FrameOptions frame;  // --channel, --part, --depth-unit, --sync
    // --min-amplitude and --saturation: depth NaN where a pixel fails one.
    ValidityRules validity;
    CalibrationOptions calibration;  // --calibration, --temperature
    // --maps, --invalid-if, --noise-model: the flags and the valid map only
    // describe; the depth changes only as --min-amplitude and --saturation say.
    QualitySettings quality;
    // --fov, --intrinsics (--distortion), --camera: the zdepth map's camera;
    // without them the calibration's.
    CameraOptions camera;
    bool writeCamera = false;  // --write-camera
    bool operator==(const RunSettings&) const = default;
};

// Reads, computes and writes one exposure, all four maps or none; warnings
// go to `warnings`. Throws Failure naming the file on failure.
void convertExposure(const RunSettings& settings, std::ostream& warnings);

}  // namespace tandrel
