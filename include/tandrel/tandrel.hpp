// Shared types and the three operations of one conversion run.
#pragma once

// Configuration of the image library comes from the build (cimg_display=0 and
// the cimg_use_* flags), so every translation unit sees the same templates.
#include <CImg.h>

#include <array>
#include <string>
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
    Image phase;   // radians, -pi..pi
    Image depth;   // metres
};

struct RunSettings {
    std::array<std::string, 4> inputPaths;
    std::string outputBase;
    float modulationFrequency = 20000000.0f;  // hertz
    std::string outputFormat = "cimg";
};

// What the reader found about the channels it was asked for.
struct ChannelReport {
    std::vector<std::string> missing;  // asked for, not in the file (read as 0)
    std::vector<std::string> present;  // every channel the file holds
};

// Reads channels R, G, B and A of an OpenEXR file over its data window as
// 32-bit floats. A null buffer skips that channel. Throws std::runtime_error
// naming the file on any failure; no buffer is trusted after a throw.
void readRgbaChannels(const std::string& path, ChannelBuffer* r, ChannelBuffer* g,
                      ChannelBuffer* b, ChannelBuffer* a, int& width, int& height,
                      ChannelReport* report = nullptr);

// Four-phase demodulation; frames must hold four images of equal size.
MapSet computeMaps(const RawFrameSet& frames, float modulationFrequency);

// The same maps, computed into the frames' own storage, which becomes the
// MapSet's: no memory of frame size is allocated. The frames are left empty.
MapSet computeMaps(RawFrameSet&& frames, float modulationFrequency);

// Writes the four maps as "<base>_int.<format>", "_amp", "_phase", "_depth".
void writeMaps(const MapSet& maps, const std::string& outputBase,
               const std::string& outputFormat);

}  // namespace tandrel
