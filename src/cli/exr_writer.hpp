// OpenEXR output of one map, kept apart from the image library's header.
#pragma once

#include <cstdio>

namespace tandrel {

// Writes width x height floats (row by row) as a scan-line OpenEXR file with
// one 32-bit FLOAT channel "Y", ZIP compression and the data window
// 0..width-1 x 0..height-1, to a seekable stream the caller opened and
// checks. Throws std::exception when the library or a write fails.
void writeExrFloatY(const float* values, int width, int height, std::FILE* out);

}  // namespace tandrel
