// The checks the map readers share; the readers themselves are declared
// beside the writers, in writers.hpp. Every reader learns the map's size
// from the file's header and checks it against the file's own size before
// it allocates anything for the values, so a header that lies costs a few
// bytes of reading, never memory.
#pragma once

#include "writers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel {

namespace map_checks {

// Refuses a declared size no map of tandrel's can have (width, height at
// least 1, at most 2^31 values), then one whose values, at `bytesPerValue`
// each, need more than `available` stored bytes times `expansion`, the most
// the format's coding can decode from one byte.
void checkDeclaredSize(const std::string& path, std::int64_t width, std::int64_t height,
                       std::uint64_t bytesPerValue, std::uint64_t available,
                       std::uint64_t expansion = 1);

// Refuses a file whose stored values are not exactly the declared ones.
void checkExactPayload(const std::string& path, std::int64_t width, std::int64_t height,
                       std::uint64_t available, const char* layout);

// Reads width x height 32-bit floats at `offset`, byte-swapped when the file's
// order is not the machine's.
Image readFloats(const FrameFile& file, std::uint64_t offset, int width, int height,
                 bool bigEndian);

// The first `limit` bytes of the file (fewer if it is shorter).
std::string readPrefix(const FrameFile& file, std::size_t limit);

// The whole file, for the text formats: its size bounds the memory.
std::string readAll(const FrameFile& file);

// A NumPy array file's header: its type ("<f4", "<u2", ...), order, shape
// and where the values begin (not checked against the file's size).
struct NpyLayout {
    std::string descr;
    bool fortranOrder = false;
    std::vector<std::int64_t> shape;
    std::uint64_t valuesAt = 0;
};
NpyLayout readNpyLayout(const FrameFile& file);

}  // namespace map_checks

}  // namespace tandrel
