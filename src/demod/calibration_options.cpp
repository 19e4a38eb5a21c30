/*
 * Reads --calibration and --temperature, and turns a loaded calibration into the phase correction
 * for one run. readCalibrationOptions checks the command line; correctionFor then takes those
 * options with the frequency entry its caller matched, settles the temperature and computes the
 * constant offset; correctorOf passes the result on in the form applied to pixels. The correction
 * points at the matched entry instead of copying it, so that entry must outlive it.
 */
#include "tandrel/demod/calibration_options.hpp"

#include "tandrel/family/failure.hpp"

#include <cmath>
#include <sstream>

namespace tandrel {

// Nine significant digits are enough to tell any two floats apart. 20 MHz prints as "20000000",
// while 1 GHz needs ten digits and becomes "1e+09".
std::string frequencyText(float frequency) {
    std::ostringstream text;
    text.precision(9);
    text << static_cast<double>(frequency);
    return text.str();
}

CalibrationOptions readCalibrationOptions(const ParsedCommandLine& line) {
    CalibrationOptions options;
    // A program whose option table lacks --calibration gets empty options, without asking for
    // values it never declared.
    if (!line.offers(kCalibrationOption.name)) return options;
    if (const std::optional<std::string> path = line.value(kCalibrationOption.name)) {
        if (path->empty()) failUsage("--calibration", "needs a file name");
        options.path = *path;
    }
    if (const std::optional<std::string> text = line.value(kTemperatureOption.name)) {
        const double celsius = numberOption("--temperature", *text);
        if (!std::isfinite(celsius))
            failUsage("--temperature", "'" + *text + "' is not a finite number");
        // Relies on the path having been read above.
        if (options.path.empty()) failUsage("--temperature", "has no effect without --calibration");
        options.celsius = celsius;
    }
    return options;
}

PhaseCorrection correctionFor(const LoadedCalibration& loaded, const CalibrationOptions& options,
                              const FrequencyCalibration* matched, const std::string& runFrequency,
                              const std::string& firstFramePath, std::string_view program,
                              std::ostream& warnings) {
    PhaseCorrection correction;
    correction.frequency = matched;
    // A null match means the file has no entry for this frequency. The failure must not return,
    // since the entry is dereferenced below.
    if (!correction.frequency) {
        std::string held;
        for (const FrequencyCalibration& frequency : loaded.calibration.frequencies) {
            held += (held.empty() ? "" : ", ") + std::to_string(frequency.hertz);
        }
        failFile(options.path,
                 "no calibration for " + runFrequency + " Hz (it holds " + held + " Hz)");
    }
    std::optional<double> celsius = options.celsius;
    // A temperature from the command line wins; the first frame is consulted only if the entry has
    // a temperature term and none was given. If neither supplies one, the run goes on with a
    // warning.
    if (correction.frequency->temperature && !celsius) {
        celsius = readFrameTemperature(firstFramePath);
        if (!celsius) {
            printWarning(warnings, program, options.path,
                         "the calibration has a temperature term and no temperature was given "
                         "(--temperature or the frames' tandrel:temperature): no drift corrected");
        }
    }
    correction.constant = constantOffset(*correction.frequency, celsius);
    // The file's global offset is within a turn; with the drift at this
    // temperature the correction keeps its range (and its precision) while
    // the sum stays within two.
    constexpr double kTwoTurns = 12.566370614359172;
    // Written as a negation so that a NaN offset fails too. An offset of -12.5 rad passes and 12.6
    // does not.
    if (!(std::fabs(correction.constant) <= kTwoTurns)) {
        std::ostringstream text;
        text << "the offset at " << runFrequency << " Hz with the temperature drift at " << *celsius
             << " degrees C is " << correction.constant << " rad, beyond two turns (+-4 pi)";
        failFile(options.path, text.str());
    }
    return correction;
}

// Needs a correction from correctionFor, which never returns one with a null frequency.
PhaseCorrector correctorOf(const PhaseCorrection& correction) {
    const FrequencyCalibration& frequency = *correction.frequency;
    return PhaseCorrector(correction.constant, frequency.pixelOffset.data(), frequency.cosine,
                          frequency.sine);
}

}  // namespace tandrel
