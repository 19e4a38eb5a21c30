// The validity options tandrel and tandrel-unwrap share: one spelling, one
// meaning, one parser.
#pragma once

#include "tandrel/family/options.hpp"
#include "tandrel/quality/validity.hpp"

namespace tandrel {

inline constexpr OptionSpec kMinAmplitudeOption{
    "min-amplitude", "A", "", "depth is invalid (NaN) where an amplitude is below A"};
inline constexpr OptionSpec kSaturationOption{
    "saturation", "LEVEL", "", "depth is invalid (NaN) where a raw sample reaches LEVEL"};
inline constexpr OptionSpec kMaxResidualOption{
    "max-residual", "R", "",
    "depth is invalid where the frequencies' distances spread more than R (depth unit)"};

// Reads --min-amplitude and --saturation (and --max-residual where the
// program has it). Throws Failure (status 1) naming the option.
ValidityRules parseValidityOptions(const ParsedCommandLine& line);

}  // namespace tandrel
