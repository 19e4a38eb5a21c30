// Pixel data through OpenEXR's core C library, which checks every block it
// reads against the file and the header before decoding it.
#pragma once

#include "tandrel/tandrel.hpp"

#include "frame_file.hpp"

#include <span>
#include <string>

namespace tandrel {

// One channel to read as 32-bit floats over the whole data window; a channel
// the part does not hold reads as 0 everywhere.
struct CoreChannelRequest {
    const char* name;
    ChannelBuffer* buffer;  // already width x height
};

// Reads the requested channels of part `partIndex` of a flat (scanline or
// tiled, full-resolution level) file. Throws std::runtime_error naming what
// is damaged when a block's offset, size or contents do not hold the pixels
// the header describes. Returns false when the blocks were only checked and
// the caller must decode them with the C++ reader (a coding the core library
// cannot decode).
bool readPixelsThroughCore(const FrameFile& file, int partIndex,
                           std::span<const CoreChannelRequest> requests);

}  // namespace tandrel
