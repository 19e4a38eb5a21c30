// The phase correction of a calibration: offsets, wiggling and drift taken
// out of a wrapped phase before its depth.
#pragma once

#include "tandrel/input/calibration_file.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace tandrel {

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

}  // namespace tandrel
