// OpenEXR files assembled byte by byte, for headers no writer would produce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::test {

// Level layouts of a tiled part, and how level sizes round.
enum class TileLevels : std::uint8_t { One = 0, Mipmap = 1, Ripmap = 2 };
enum class TileRounding : std::uint8_t { Down = 0, Up = 1 };

// An attribute as stored: the size field may claim more than the payload.
struct RawAttribute {
    std::string name;
    std::string type;
    std::int32_t declaredSize = 0;
    std::vector<char> payload;
};

struct RawPart {
    std::int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;  // data window, inclusive
    std::uint8_t compression = 0;                         // 0 none .. 9 dwab
    std::vector<std::string> channels = {"R"};            // FLOAT, 1x1 sampling
    bool tiled = false;
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TileLevels levels = TileLevels::One;
    TileRounding rounding = TileRounding::Down;
    bool deep = false;
    std::string name;                    // multi-part files: every part has one
    std::int32_t chunkCount = -1;        // multi-part "chunkCount"; -1: left out
    bool writeCompression = true;        // false: no "compression" attribute
    bool onlyChannelsAndWindow = false;  // no other attribute at all
    std::vector<RawAttribute> extra;     // written after the standard ones
};

// Magic, version field, the headers, then `offsets` chunk offsets per part
// (each pointing just past the table) and `padding` zero bytes. One part
// makes a single-part file; two or more a multi-part file.
std::vector<char> exrBytes(const std::vector<RawPart>& parts, std::size_t offsets,
                           std::size_t padding = 0);

}  // namespace tandrel::test
