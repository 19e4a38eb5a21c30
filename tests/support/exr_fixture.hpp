// Small OpenEXR files written by the tests themselves.
#pragma once

#include <ImfCompression.h>
#include <ImfPixelType.h>

#include <string>
#include <utility>
#include <vector>

namespace tandrel::test {

struct ExrChannel {
    std::string name;
    std::vector<float> values;  // width * height, row by row
    Imf::PixelType type = Imf::FLOAT;
};

struct ExrFixture {
    int width = 1;
    int height = 1;
    int originX = 0;  // data window origin
    int originY = 0;
    std::vector<ExrChannel> channels;
    bool tiled = false;
    int tileSize = 4;
    Imf::Compression compression = Imf::NO_COMPRESSION;
};

// Writes the fixture as a scanline (or tiled) file.
void writeExr(const std::string& path, const ExrFixture& fixture);

// A frame whose "R" channel holds `red` (width * height values).
void writeRedFrame(const std::string& path, int width, int height, const std::vector<float>& red);

// A multi-part file, one part per fixture, named as given.
void writeMultiPartExr(const std::string& path,
                       const std::vector<std::pair<std::string, ExrFixture>>& parts);

// A deep scanline file, one FLOAT sample per pixel in each named channel
// (value: the pixel's index), uncompressed.
void writeDeepExr(const std::string& path, int width, int height,
                  const std::vector<std::string>& channels);

std::vector<char> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<char>& bytes);

}  // namespace tandrel::test
