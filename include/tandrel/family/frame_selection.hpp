// What to read from a frame file, and where its pixels lie: light types
// that command lines hold without the image library.
#pragma once

#include <string>

namespace tandrel {

// Which values of a frame file to read: one channel of one part.
struct FrameSelection {
    std::string channel = "R";
    std::string part;  // empty: part 0; all digits: the part's index; else its name
    bool operator==(const FrameSelection&) const = default;
};

// A data window, corners inclusive; empty when max < min.
struct Window {
    int minX = 0;
    int minY = 0;
    int maxX = -1;
    int maxY = -1;
    bool empty() const { return maxX < minX || maxY < minY; }
    int width() const { return maxX - minX + 1; }
    int height() const { return maxY - minY + 1; }
};

}  // namespace tandrel
