// Pixel data through OpenEXR's core C library, which checks every block it
// reads against the file and the header before decoding it.
#pragma once

#include "tandrel/input/frames.hpp"

#include "tandrel/input/frame_file.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace tandrel {

// The decoder's refusal of a part's pixel data: what is damaged, in the
// words of the reader's one line (the caller names the file).
class PixelsRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One channel to read as 32-bit floats over the whole data window; a channel
// the part does not hold reads as 0 everywhere.
struct CoreChannelRequest {
    const char* name;
    ChannelBuffer* buffer;  // already width x height, or a ring of rows
    // The buffer holds rows of the window at row (y mod its height), a
    // multiple of the rows of a block; its owner sizes it before the first
    // block is decoded (ScanlineBlocks only).
    bool ring = false;
};

// Reads the requested channels of part `partIndex` of a flat (scanline or
// tiled, full-resolution level) file. Throws PixelsRefused naming what
// is damaged when a block's offset, size or contents do not hold the pixels
// the header describes. Returns false when the blocks were only checked and
// the caller must decode them with the C++ reader (a coding the core library
// cannot decode).
bool readPixelsThroughCore(const FrameFile& file, int partIndex,
                           std::span<const CoreChannelRequest> requests);

// A scanline part whose blocks are decoded here, opened for decoding block
// by block, by several threads at once. The requests must outlive it.
class ScanlineBlocks {
  public:
    // Checks what readPixelsThroughCore checks before the blocks, and loads
    // the table of block offsets. Null when the part is not decoded by
    // scan-line blocks here (tiles, a coding left to the C++ reader).
    // Throws PixelsRefused as readPixelsThroughCore does.
    static std::unique_ptr<ScanlineBlocks> open(const FrameFile& file, int partIndex,
                                                std::span<const CoreChannelRequest> requests,
                                                unsigned workers);
    ~ScanlineBlocks();
    ScanlineBlocks(const ScanlineBlocks&) = delete;
    ScanlineBlocks& operator=(const ScanlineBlocks&) = delete;

    int linesPerBlock() const;  // block k holds rows [k, k + 1) * linesPerBlock() of the window
    std::size_t count() const;
    std::uint64_t blockBytes() const;  // the first block's decoded size

    // Decodes one block into the requests' buffers with the decoding state
    // of `worker` (below open's `workers`; one thread at a time per worker).
    // Throws PixelsRefused as readPixelsThroughCore does.
    void decode(std::size_t block, unsigned worker);

  private:
    struct State;
    explicit ScanlineBlocks(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tandrel
