// One conversion: the four frames of an exposure in, its four maps out.
#pragma once

#include "tandrel/tandrel_command.hpp"

#include <ostream>

namespace tandrel {

// Reads, computes and writes one exposure, all four maps or none; warnings
// go to `warnings`. Throws Failure naming the file on failure.
void convertExposure(const RunSettings& settings, std::ostream& warnings);

}  // namespace tandrel
