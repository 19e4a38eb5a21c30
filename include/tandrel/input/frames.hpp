// Shared types, and reading the frames of one exposure.
#pragma once

// Configuration of the image library comes from the build (cimg_display=0 and
// the cimg_use_* flags), so every translation unit sees the same templates.
#include <CImg.h>

#include "tandrel/family/frame_selection.hpp"

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// One single-channel picture: width x height 32-bit floats, row by row.
using Image = cimg_library::CImg<float>;

// Exactly four frames; image k is the red channel of the frame at k*90 degrees.
using RawFrameSet = cimg_library::CImgList<float>;

// One channel as the reader delivers it: width() is the row length.
using ChannelBuffer = cimg_library::CImg<float>;

struct MapSet {
    Image intensity;
    Image amplitude;
    Image phase;  // radians, -pi..pi
    Image depth;  // metres
};

// What the reader found about the channels it was asked for.
struct ChannelReport {
    std::vector<std::string> missing;  // asked for, not in the file (read as 0)
    std::vector<std::string> present;  // every channel the file holds
};

// Reads channels R, G, B and A of an OpenEXR file over its data window as
// 32-bit floats. A null buffer skips that channel. Throws std::runtime_error
// naming the file on any failure; no buffer is trusted after a throw.
void readRgbaChannels(const std::string& path, ChannelBuffer* r, ChannelBuffer* g, ChannelBuffer* b,
                      ChannelBuffer* a, int& width, int& height, ChannelReport* report = nullptr);

struct FrameInfo {
    Window dataWindow;
    bool channelFound = true;           // false: the frame was filled with 0
    std::vector<std::string> channels;  // every channel of the part read
};

// Reads the selected channel of an OpenEXR frame over its data window into
// `frame` as 32-bit floats. Throws Failure (status 2) naming the file.
FrameInfo readFrame(const std::string& path, const FrameSelection& selection, Image& frame);

// Reads the channels `channels` of one part of an OpenEXR file into
// `images` (one each). Throws Failure (status 2) naming the file, also for
// a channel the part lacks.
FrameInfo readFrameChannels(const std::string& path, const FrameSelection& selection,
                            std::span<const std::string> channels, std::span<Image> images);

// The frames of one exposure (0, 90, 180, 270 degrees, or any shifts), of
// equal size.
struct Exposure {
    RawFrameSet frames;
    Window dataWindow;  // the first frame's
    // A streamed read's four rings, one block (on one huge page where the
    // programs' allocator puts large blocks): the frames are views into it.
    std::shared_ptr<float[]> rings;
};

// What frame k of `paths` said (`info`), looked at in frame order: the
// first sets the exposure's window; a later one of another size is refused
// (Failure naming it), one at another origin or without the selected
// channel warned about.
void checkFrame(std::size_t k, std::span<const std::string> paths, const FrameSelection& selection,
                std::string_view program, std::ostream& warnings, const FrameInfo& info,
                Exposure& exposure);

// Reads the four frames; warns on `warnings` as `program` about a missing
// channel and about frames whose data windows have different origins.
// Throws Failure naming the file that cannot be read or that differs in size.
Exposure readExposure(const std::array<std::string, 4>& paths, const FrameSelection& selection,
                      std::string_view program, std::ostream& warnings);

// Work on rows [first, end) of the four frames, all of whose samples are
// read; it may change those rows (and only those), and runs on any of the
// run's threads, at once with other rows' work.
using RowsDone = std::function<void(RawFrameSet& frames, std::size_t first, std::size_t end)>;

// Refuses, with a Failure, frames of a size the run cannot use.
using SizeCheck = std::function<void(int width, int height)>;

// readExposure that hands every row of the frames to `rowsDone` once, as
// soon as that row of all four frames is decoded (with several threads,
// while other rows are still being decoded), and before it returns. The
// warnings and failures are readExposure's; `checkSize`, when given, is
// called with the frames' size before any row is handed over, after the
// frames' own refusals.
Exposure readExposureInRows(const std::array<std::string, 4>& paths,
                            const FrameSelection& selection, std::string_view program,
                            std::ostream& warnings, const RowsDone& rowsDone,
                            const SizeCheck& checkSize = {});

// What a streamed read does with the rows besides `rowsDone`: `begin` once
// with the 0° frame's data window, before any row; then each group of rows
// once `rowsDone` has made it: to `anyOrder` where begin returned true and
// it is set, on the thread that made the group, several groups at once and
// in any order; else to `inOrder`, in row order, one group at a time.
struct RowStream {
    std::function<bool(const Window& dataWindow)> begin;
    RowsDone inOrder;
    RowsDone anyOrder;
};

// readExposureInRows holding a band of rows of each frame rather than the
// whole frames: exposure.frames hold row y of the window at row
// (y mod their height). False, with nothing said, where the frames cannot
// be read so (what readExposureInRows reads whole: tiles, codings the C++
// reader decodes, frames of different sizes or without the channel; and,
// for several threads, frames of at most 64 MiB together whose groups go in
// order, whose maps are written faster whole and at once) or where anything
// but `begin` (a Failure), `inOrder` or `anyOrder` failed: the caller then
// reads them again whole, which says why. When only those failed, the
// frames are still read to their end and the first failure is rethrown
// after the frames' warnings (with `anyOrder`, the first in time).
// A test hook: with `always`, frames of any size are streamed on several
// threads, in order too (the default: only those of more than 64 MiB
// together, or whose groups may go in any order).
void streamSmallFramesOnThreads(bool always);

bool readExposureStreamed(const std::array<std::string, 4>& paths, const FrameSelection& selection,
                          std::string_view program, std::ostream& warnings,
                          const RowsDone& rowsDone, const RowStream& stream,
                          const SizeCheck& checkSize, Exposure& exposure);

}  // namespace tandrel
