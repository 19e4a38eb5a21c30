// A camera's calibration: what it measures wrong at each modulation frequency
// (a global phase offset, a phase offset per pixel, the cyclic "wiggling"
// error, a drift with temperature) and its lens, in one OpenEXR file.
#pragma once

#include "tandrel/geometry.hpp"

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

// The file's fields: one list for the writer, the reader and the README.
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
// "tandrel:<hz>.<name>" below.
inline constexpr const char* kOffsetChannelPrefix = "phaseOffset.";
inline constexpr const char* kGlobalOffset = "globalOffset";  // double, rad
inline constexpr const char* kHarmonics = "harmonics";        // int K
inline constexpr const char* kCosine = "cos";                 // cos1..cosK, double, rad
inline constexpr const char* kSine = "sin";                   // sin1..sinK, double, rad
inline constexpr const char* kTemperatureCoefficient = "temperatureCoefficient";  // rad per degC
inline constexpr const char* kReferenceTemperature = "referenceTemperature";      // degC
}  // namespace calibration_field

// "tandrel:<hz>.<name>"
std::string frequencyField(std::uint64_t hertz, const std::string& name);

// The calibration of a frequency as tandrel holds its positional frequency:
// the 32-bit float of the calibration's hertz equals the run's. Null if none.
const FrequencyCalibration* findFrequency(const Calibration& calibration, float runFrequency);

// The calibration of a frequency as tandrel-unwrap holds its frequencies:
// whole hertz, equal. Null if none.
const FrequencyCalibration* findHertz(const Calibration& calibration, std::uint64_t hertz);

// What correctPhase subtracts at every pixel besides its own offset and the
// wiggling: the global offset and the temperature drift at `celsius` (no
// drift when either the term or the temperature is absent).
double constantOffset(const FrequencyCalibration& calibration, std::optional<double> celsius);

// What the correction subtracts from y = m - o to undo the wiggling, at
// y_j = -pi + 2 pi j / kWigglingTableSize for j = 0..kWigglingTableSize (the
// last equal to the first): d_j = y_j - x_j with x_j the fixed point of
// x = y_j - w(x), kWigglingIterations steps from x = y_j, all in double
// (std::cos and std::sin, harmonics summed from the first, cosine first).
std::vector<double> wigglingTable(const std::vector<double>& cosine,
                                  const std::vector<double>& sine);

// Corrects `count` wrapped phases (radians, (-pi, pi]) in place. Per pixel,
// in double from the float phase m:
//   1. o = constant + pixelOffset[i]                     (the offset a float)
//   2. y = m - o, wrapped into [-pi, pi) by whole turns
//   3. t = (y + pi) * (kWigglingTableSize / 2pi), j = floor(t) (at most
//      size - 1), d = d_j + (t - j) * (d_{j+1} - d_j)    (no wiggling: d = 0)
//   4. x = y - d, wrapped into (-pi, pi] by whole turns
//   5. rounded once to float.
// NaN stays NaN. pixelOffset may be null (no per-pixel term).
void correctPhase(float* phase, std::size_t count, double constant, const float* pixelOffset,
                  const std::vector<double>& cosine, const std::vector<double>& sine);

// correctPhase's steps with the wiggling table computed once, for a map
// corrected piece by piece (a block of pixels at a time while the
// demodulation has it in the cache, on any thread).
class PhaseCorrector {
  public:
    // pixelOffset (may be null) is the whole map's, indexed from pixel 0,
    // and must outlive the corrector.
    PhaseCorrector(double constant, const float* pixelOffset, const std::vector<double>& cosine,
                   const std::vector<double>& sine);
    // Corrects the phases of pixels firstPixel .. firstPixel + count - 1.
    void apply(float* phase, std::size_t count, std::size_t firstPixel) const;

  private:
    double constant_;
    const float* pixelOffset_;
    std::vector<double> pairs_;  // the table's (value, slope) pairs; empty: no wiggling
};

// Depth from a wrapped phase map exactly as the four-phase demodulation
// computes it (the same steps and roundings).
void depthFromPhase(const float* phase, std::size_t count, double wavelengthMetres, float* depth,
                    double depthScale);

// The calibration file. Written as one scan-line OpenEXR file (see the
// README for every field). Throws Failure naming `path` (written or read).
void writeCalibration(const Calibration& calibration, std::FILE* out);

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

}  // namespace tandrel
