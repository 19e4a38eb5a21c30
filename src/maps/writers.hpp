// The writer and reader of each map format, gathered by the format table.
#pragma once

#include "tandrel/map_io.hpp"

#include <cstdio>
#include <string>

namespace tandrel {

// Written by tandrel byte for byte: 32-bit floats, exactly.
void writeCimg(const Image& map, const MapInfo& info, std::FILE* out);
void writeRaw(const Image& map, const MapInfo& info, std::FILE* out);
void writeNpy(const Image& map, const MapInfo& info, std::FILE* out);
void writeExr(const Image& map, const MapInfo& info, std::FILE* out);
void writeText(const Image& map, const MapInfo& info, std::FILE* out);

// Rendered in memory by the image library, then written by tandrel.
void writeTiff(const Image& map, const MapInfo& info, std::FILE* out);
void writePfm(const Image& map, const MapInfo& info, std::FILE* out);
void writeCimgz(const Image& map, const MapInfo& info, std::FILE* out);
void writePnk(const Image& map, const MapInfo& info, std::FILE* out);
void writeInr(const Image& map, const MapInfo& info, std::FILE* out);
void writeAscii(const Image& map, const MapInfo& info, std::FILE* out);
void writeCsv(const Image& map, const MapInfo& info, std::FILE* out);
void writePng(const Image& map, const MapInfo& info, std::FILE* out);
void writePnm(const Image& map, const MapInfo& info, std::FILE* out);
void writeJpeg(const Image& map, const MapInfo& info, std::FILE* out);
void writeBmp(const Image& map, const MapInfo& info, std::FILE* out);

// Appends one value as printf("%g") prints it in the C locale.
char* formatG(char* out, float value);

}  // namespace tandrel
