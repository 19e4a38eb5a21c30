// What a frame file holds, learnt from its headers before the pixel reader
// opens it, and the checks that keep a damaged header from costing memory.
#pragma once

#include "tandrel/input/frame_file.hpp"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace tandrel {

struct ChannelLayout {
    std::string name;
    int xSampling = 1;
    int ySampling = 1;
};

struct PartLayout {
    std::string name;  // empty when the file does not name its parts
    bool deep = false;
    // Data window corners, inclusive, as the header states them.
    int minX = 0, minY = 0, maxX = 0, maxY = 0;
    std::vector<ChannelLayout> channels;
    // The part's string, double and box attributes by name, for readers
    // that learn what a file is from them.
    std::map<std::string, std::string> strings;
    std::map<std::string, double> doubles;
    std::map<std::string, std::array<int, 4>> boxes;  // min x, min y, max x, max y
};

struct FileLayout {
    bool multiPart = false;
    std::vector<PartLayout> parts;
};

// Parses every part's header with OpenEXR's core library (strict checks,
// sizes checked against the file's) and refuses, with a Failure naming the
// file, a file that is not OpenEXR, a header cut short or damaged, and a
// data window the file cannot hold: more chunks than the file has room for
// offsets, or more pixel bytes than the file could decode into at its
// coding's largest expansion. Nothing is read beyond the headers and no
// memory of frame size is allocated.
FileLayout checkHeaders(const FrameFile& file);

}  // namespace tandrel
