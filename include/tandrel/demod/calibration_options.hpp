// --calibration and --temperature, shared by the programs that read frames,
// and the correction of one exposure's phase map with them.
#pragma once

#include "tandrel/demod/phase_correction.hpp"
#include "tandrel/family/options.hpp"

#include <optional>
#include <ostream>
#include <string>

namespace tandrel {

inline constexpr OptionSpec kCalibrationOption{
    "calibration", "FILE", "",
    "correct phase offsets, wiggling and drift with this calibration (tandrel-calibrate)"};
inline constexpr OptionSpec kTemperatureOption{
    "temperature", "CELSIUS", "",
    "camera temperature for the calibration's drift term (default: the frames' tandrel:temperature)"};

struct CalibrationOptions {
    std::string path;               // empty: no calibration
    std::optional<double> celsius;  // --temperature
    bool operator==(const CalibrationOptions&) const = default;
};

// Throws Failure (status 1) naming the option; --temperature without
// --calibration is refused, as it would change nothing.
CalibrationOptions readCalibrationOptions(const ParsedCommandLine& line);

// One frequency's correction as a run applies it: the calibration read and
// matched to the run's frequency, the temperature settled.
struct PhaseCorrection {
    const FrequencyCalibration* frequency = nullptr;
    double constant = 0;  // global offset and drift, radians
};

// The temperature is --temperature, else the first frame's attribute; a
// calibration with a drift term and neither is a warning on `warnings`
// (program, subject calibration path) and no drift. Throws Failure (status
// 2) naming the calibration when it holds no such frequency.
// A float frequency as hertz in the refusal's words.
std::string frequencyText(float frequency);

// `matched` is the frequency the run's frequency matched (findFrequency,
// findHertz), null when none did; `runFrequency` names it in the refusal.
PhaseCorrection correctionFor(const LoadedCalibration& loaded, const CalibrationOptions& options,
                              const FrequencyCalibration* matched, const std::string& runFrequency,
                              const std::string& firstFramePath, std::string_view program,
                              std::ostream& warnings);

// The correction ready for the demodulation to apply (its wiggling table
// computed); it reads the calibration's offsets, which must outlive it.
PhaseCorrector correctorOf(const PhaseCorrection& correction);

}  // namespace tandrel
