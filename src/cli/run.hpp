#pragma once

#include "arguments.hpp"

#include <ostream>

namespace tandrel {

// Reads, computes and writes one exposure; warnings (a frame without a red
// channel) go to `warnings`. Throws std::exception naming the file on failure.
void runConversion(const RunSettings& settings, std::ostream& warnings);

}  // namespace tandrel
