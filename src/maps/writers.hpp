// The writer and reader of each map format, gathered by the format table.
#pragma once

#include "tandrel/maps/map_io.hpp"

#include "tandrel/input/frame_file.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tandrel {

// Written by tandrel byte for byte: 32-bit floats, exactly.
void writeCimg(const Image& map, const MapInfo& info, std::FILE* out);
void writeRaw(const Image& map, const MapInfo& info, std::FILE* out);
void writeNpy(const Image& map, const MapInfo& info, std::FILE* out);
void writeExr(const Image& map, const MapInfo& info, std::FILE* out);
void writeText(const Image& map, const MapInfo& info, std::FILE* out);
void writeTiff(const Image& map, const MapInfo& info, std::FILE* out);  // through libtiff
void writePfm(const Image& map, const MapInfo& info, std::FILE* out);
void writeInr(const Image& map, const MapInfo& info, std::FILE* out);
void writeAscii(const Image& map, const MapInfo& info, std::FILE* out);
void writeCsv(const Image& map, const MapInfo& info, std::FILE* out);
// These two need the whole map: the header gives the compressed size (cimgz)
// and the largest value (pnk).
void writeCimgz(const Image& map, const MapInfo& info, std::FILE* out);
void writePnk(const Image& map, const MapInfo& info, std::FILE* out);

// The same formats row by row (MapFormat::rows).
std::unique_ptr<RowWriter> cimgRows(int width, int height, const MapInfo& info, std::FILE* out);
std::unique_ptr<RowWriter> rawRows(int width, int height, const MapInfo& info, std::FILE* out);
std::unique_ptr<RowWriter> npyRows(int width, int height, const MapInfo& info, std::FILE* out);
std::unique_ptr<RowWriter> exrRows(int width, int height, const MapInfo& info, std::FILE* out);
std::unique_ptr<RowWriter> textRows(int width, int height, const MapInfo& info, std::FILE* out);
std::unique_ptr<RowWriter> tiffRows(int width, int height, const MapInfo& info, std::FILE* out);
std::unique_ptr<RowWriter> pfmRows(int width, int height, const MapInfo& info, std::FILE* out);
std::unique_ptr<RowWriter> inrRows(int width, int height, const MapInfo& info, std::FILE* out);
std::unique_ptr<RowWriter> asciiRows(int width, int height, const MapInfo& info, std::FILE* out);
std::unique_ptr<RowWriter> csvRows(int width, int height, const MapInfo& info, std::FILE* out);

// The smallest and largest of the values added, as the image library finds
// them: the first value starts both, so a leading NaN stays, and each later
// one replaces them only where it compares greater or less.
struct ValueRange {
    bool seen = false;
    float smallest = 0;
    float largest = 0;
    void add(const float* values, std::size_t count);
};

// A map's whole file from its row writer.
void writeWhole(RowWriterMaker rows, const Image& map, const MapInfo& info, std::FILE* out);

// Moves `out`, a regular file's stream, to `offset` bytes from its start;
// throws std::system_error when it cannot.
void seekStream(std::FILE* out, std::uint64_t offset);

// Takes the disk blocks for the next `bytes` bytes of a staged file at
// once, its size unchanged: written block by block, a file's blocks are
// reserved one at a time, a third of the kernel's work of a large write.
// Where the file system cannot hold them (no space, the quota spent), the
// map's writing fails here, naming the map, before any of its rows: the
// maps of a set are reserved in the order a run writing them one after
// another fills the disk, so a run that streams them all at once fails on
// the same map with the same words. Elsewhere only a hint: where it cannot
// be done (a stream on no file, a file system without it) the writes go on
// as without it and meet any failure themselves.
void reserveFileSpace(std::FILE* out, std::uint64_t bytes);

// Runs `write` on the stream of `path`, a staged file: a failure, of the
// stream or thrown, becomes the Failure "cannot write" naming `path`.
void writeChecked(std::FILE* out, const std::string& path, const std::function<void()>& write);

// Rendered in memory by the image library, then written by tandrel.
void writePng(const Image& map, const MapInfo& info, std::FILE* out);
void writePnm(const Image& map, const MapInfo& info, std::FILE* out);
void writeJpeg(const Image& map, const MapInfo& info, std::FILE* out);
void writeBmp(const Image& map, const MapInfo& info, std::FILE* out);

// An open map file and what the caller knows about it that the file cannot say.
struct MapSource {
    const FrameFile& file;
    std::optional<std::pair<int, int>> rawSize;  // raw maps only
};

using MapReader = LoadedMap (*)(const MapSource& source);

LoadedMap readCimgMap(const MapSource& source);  // cimg and cimgz alike
LoadedMap readRawMap(const MapSource& source);
LoadedMap readNpyMap(const MapSource& source);
LoadedMap readExrMapFile(const MapSource& source);
LoadedMap readTiffMap(const MapSource& source);
// A frame's TIFF: also 8, 16 or 32-bit whole numbers, signed or not.
LoadedMap readTiffFrame(const MapSource& source);
LoadedMap readPfmMap(const MapSource& source);
LoadedMap readPnkMap(const MapSource& source);
LoadedMap readInrMap(const MapSource& source);
LoadedMap readAsciiMap(const MapSource& source);
LoadedMap readCsvMap(const MapSource& source);

// Appends one value as printf("%g") prints it in the C locale.
char* formatG(char* out, float value);

}  // namespace tandrel
