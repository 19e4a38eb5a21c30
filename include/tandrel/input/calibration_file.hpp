// A camera's calibration: what it measures wrong at each modulation frequency
// (a global phase offset, a phase offset per pixel, the cyclic "wiggling"
// error, a drift with temperature) and its lens, in one OpenEXR file.
#pragma once

#include "tandrel/geometry/geometry.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

// The newest layout this build reads and the one it writes.
inline constexpr int kCalibrationVersion = 1;
// The wiggling series has at most this many harmonics of the phase.
inline constexpr int kMostHarmonics = 16;
// The wiggling is undone through a table of one turn: kWigglingTableSize
// points, each the fixed point of kWigglingIterations steps.
inline constexpr std::size_t kWigglingTableSize = 4096;
inline constexpr int kWigglingIterations = 16;

// The phase drifts linearly with temperature: (T - reference) * perDegree.
struct TemperatureTerm {
    double radiansPerDegree = 0;
    double referenceCelsius = 0;
};

// One modulation frequency's errors, all in radians of phase. The camera
// measures phase(true) + globalOffset + pixelOffset[p] + wiggling(true) +
// temperature drift, wrapped, where wiggling(x) = sum over k = 1..K of
// cosine[k-1] cos(k x) + sine[k-1] sin(k x).
struct FrequencyCalibration {
    std::uint64_t hertz = 0;  // whole hertz
    double globalOffset = 0;
    std::vector<float> pixelOffset;  // width * height, row by row
    std::vector<double> cosine;      // K values
    std::vector<double> sine;        // K values
    std::optional<TemperatureTerm> temperature;
};

struct Calibration {
    int width = 0;
    int height = 0;
    CameraModel camera;
    std::vector<FrequencyCalibration> frequencies;  // ascending hertz, each once
};

// The file's fields: one list for the writer, the reader and docs/calibration.md.
namespace calibration_field {
inline constexpr const char* kVersion = "tandrel:calibrationVersion";  // int
// Camera, doubles: focal lengths and principal point in pixels, then
// OpenCV's distortion coefficients in their order.
inline constexpr const char* kIntrinsics[4] = {"tandrel:fx", "tandrel:fy", "tandrel:cx",
                                               "tandrel:cy"};
inline constexpr const char* kDistortion[8] = {"tandrel:k1", "tandrel:k2", "tandrel:p1",
                                               "tandrel:p2", "tandrel:k3", "tandrel:k4",
                                               "tandrel:k5", "tandrel:k6"};
// Per frequency <hz> (whole hertz in decimal): the channel
// "phaseOffset.<hz>" (float, radians) and the attributes
// Why a calibration's values cannot be used, or empty: a global offset
// beyond a turn (+-2 pi), a wiggling that is not a contraction (the sum over
// k of k (|cos_k| + |sin_k|) at or above 1, so that the correction cannot
// undo it), a focal length at or below 0, a principal point more than the
// image's width or height outside it, a lens model without a ray at the
// image's centre pixel. The reader refuses such a file, the fit such a fit.
std::string calibrationValueProblem(const Calibration& calibration);

// "tandrel:<hz>.<name>" below.
inline constexpr const char* kOffsetChannelPrefix = "phaseOffset.";
inline constexpr const char* kGlobalOffset = "globalOffset";  // double, rad
inline constexpr const char* kHarmonics = "harmonics";        // int K
inline constexpr const char* kCosine = "cos";                 // cos1..cosK, double, rad
inline constexpr const char* kSine = "sin";                   // sin1..sinK, double, rad
inline constexpr const char* kTemperatureCoefficient = "temperatureCoefficient";  // rad per degC
inline constexpr const char* kReferenceTemperature = "referenceTemperature";      // degC
}  // namespace calibration_field

// Why a calibration's values cannot be used, or empty: a global offset
// beyond a turn (+-2 pi), a wiggling that is not a contraction (the sum over
// k of k (|cos_k| + |sin_k|) at or above 1, so that the correction cannot
// undo it), a focal length at or below 0, a principal point more than the
// image's width or height outside it, a lens model without a ray at the
// image's centre pixel. The reader refuses such a file, the fit such a fit.
std::string calibrationValueProblem(const Calibration& calibration);

// "tandrel:<hz>.<name>"
std::string frequencyField(std::uint64_t hertz, const std::string& name);

struct LoadedCalibration {
    Calibration calibration;
    std::string sha256;  // of the file's bytes, lower-case hex; empty if not asked for
};

// Checks the headers before anything of frame size is allocated, then reads
// every field; refuses a newer version, a file without frequencies, fields
// missing or out of range, with one Failure (status 2) naming the file.
// The SHA-256 is taken only `withHash` (a run whose maps record it): at
// full HD it costs as much as the rest of the reading.
LoadedCalibration readCalibration(const std::string& path, bool withHash = true);

// The refusal of a calibration for frames of another size (status 2).
void checkCalibrationSize(const LoadedCalibration& loaded, const std::string& calibrationPath,
                          int width, int height);

// A frame's "tandrel:temperature" attribute (float, degrees C) if it has
// one. The file's headers are checked first; throws Failure naming it.
std::optional<double> readFrameTemperature(const std::string& framePath);

}  // namespace tandrel
