// Writing a calibration file.
#pragma once

#include "tandrel/input/calibration_file.hpp"

#include <cstdio>

namespace tandrel {

// The calibration file. Written as one scan-line OpenEXR file (see
// docs/calibration.md for every field). Throws Failure naming `path` (written or read).
void writeCalibration(const Calibration& calibration, std::FILE* out);

}  // namespace tandrel
