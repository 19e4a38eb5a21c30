// Fitting a calibration from captures of a flat wall facing the camera at
// known distances along its axis.
#pragma once

#include "tandrel/input/calibration_file.hpp"
#include "tandrel/geometry/geometry.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tandrel {

// Fewer usable captures per frequency leave the per-pixel offsets and the
// wiggling undetermined.
inline constexpr std::size_t kFewestWallCaptures = 3;

struct WallCapture {
    double distance = 0;  // metres from the camera to the wall, along the axis
    std::uint64_t hertz = 0;
    std::vector<float> phase;            // measured wrapped phase, width * height
    std::vector<float> amplitude;        // its amplitude map: weighs the pixel in the fit
    std::vector<std::uint8_t> excluded;  // 1: a pixel left out (saturated); empty: none
    std::string problem;                 // set by the caller or the fit: why it is not used
};

struct FitSettings {
    int harmonics = 8;      // wiggling harmonics 1..harmonics of the true phase
    double maxBias = 0.02;  // metres: a capture further off the fit names its distance
    double maxTilt = 0.02;  // metres across the frame: a wall not flat or not square
    std::string subject;    // what a refusal names (the manifest)
};

// Per capture, in metres: the mean and RMS of measured minus true range
// before the correction and after it, and the plane's tilt after it.
struct CaptureFit {
    std::size_t pixels = 0;
    double biasBefore = 0, rmsBefore = 0, biasAfter = 0, rmsAfter = 0, tiltAfter = 0;
};

struct FitResult {
    std::vector<FrequencyCalibration> frequencies;  // ascending hertz
    std::vector<CaptureFit> captures;               // one per capture, in order
};

// Per frequency: the residual e = wrap(measured - true phase) of every
// pixel and capture, the harmonics fitted by least squares on e with each
// pixel's mean over its captures removed (which takes out the pixel's own
// offset), then each pixel's offset as its mean residual less the wiggling,
// the global offset as the mean of those over the pixels. Captures whose
// bias or tilt after the correction exceed the settings get a problem and
// the frequency is fitted again without them. Throws Failure (status 2,
// naming settings.subject) when a frequency has fewer than
// kFewestWallCaptures usable captures or its captures cannot determine the
// harmonics.
FitResult fitCalibration(std::vector<WallCapture>& captures, const RayTable& rays,
                         const FitSettings& settings);

}  // namespace tandrel
