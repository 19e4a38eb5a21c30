/*
 * Turns the validity options of a parsed command line into ValidityRules, where an option that is
 * not offered or not given leaves its rule empty, and a value that is not finite or a negative
 * residual bound ends in failUsage.
 */
#include "tandrel/quality/validity_options.hpp"

#include "tandrel/family/failure.hpp"

#include <cmath>
#include <string>

namespace tandrel {

namespace {

std::optional<double> finiteOption(const ParsedCommandLine& line, const OptionSpec& option) {
    // Asked before the value, so that a command offering only some of these options can use the
    // same parser.
    if (!line.offers(option.name)) return std::nullopt;
    const std::optional<std::string> text = line.value(option.name);
    if (!text) return std::nullopt;
    const std::string subject = "--" + std::string(option.name);
    const double value = numberOption(subject, *text);
    if (!std::isfinite(value)) failUsage(subject, "'" + *text + "' is not a finite number");
    return value;
}

}  // namespace

ValidityRules parseValidityOptions(const ParsedCommandLine& line) {
    ValidityRules rules;
    rules.minAmplitude = finiteOption(line, kMinAmplitudeOption);
    rules.saturation = finiteOption(line, kSaturationOption);
    rules.maxResidual = finiteOption(line, kMaxResidualOption);
    if (rules.maxResidual && *rules.maxResidual < 0.0) {
        failUsage("--max-residual", "must be 0 or more");
    }
    return rules;
}

}  // namespace tandrel
