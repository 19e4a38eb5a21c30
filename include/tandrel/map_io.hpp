// Map files: one table of formats, a writer for each and a reader for every
// format that keeps the 32-bit floats exactly.
#pragma once

#include "tandrel/map_names.hpp"
#include "tandrel/output_set.hpp"
#include "tandrel/tandrel.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tandrel {

// What a map file says about itself where its format can (EXR attributes
// tandrel:map, tandrel:unit, tandrel:modulationFrequency, tandrel:version,
// tandrel:frameDataWindow); every other format ignores it.
struct MapInfo {
    std::string map;   // a map word of map_names.hpp
    std::string unit;  // "m", "mm", "rad", or "" for frame units
    double modulationFrequency = std::numeric_limits<double>::quiet_NaN();  // hertz; NaN: none
    Window frameDataWindow;  // empty: none
};

struct MapFormat {
    std::string_view name;  // lower-case extension that selects it
    void (*write)(const Image& map, const MapInfo& info, std::FILE* out);
    bool exact;             // the reader gets back the same 32-bit patterns
};

// The extension a format word selects: the text after its last '.', if any.
std::string_view formatExtension(std::string_view formatWord);
// Matched without regard to ASCII case; the empty extension is cimg. Null
// when the format is not written.
const MapFormat* findMapFormat(std::string_view extension);
// Throws Failure (status 1, subject `subject`) listing the formats written.
const MapFormat& formatForWord(std::string_view formatWord, std::string_view subject);
std::string supportedFormatList();

// Writes `map` into a new file of `set` under `path`, in the format of
// `formatWord`. Throws Failure naming path.
void stageMap(OutputSet& set, const std::string& path, const Image& map, const MapInfo& info,
              std::string_view formatWord);

// What the maps of one conversion say about themselves.
struct MapSetInfo {
    double modulationFrequency;
    Window frameDataWindow;
    std::string depthUnit = "m";  // or "mm"
};

// One map of a program's list (map_names.hpp) with its values.
struct NamedMap {
    const MapName* name;
    const Image* values;
};

// Adds each map to `set` as "<base><suffix>.<format>", its unit and word
// from its row of the map table.
void stageNamedMaps(OutputSet& set, std::span<const NamedMap> maps, const std::string& outputBase,
                    const std::string& outputFormat, const MapSetInfo& info);

// Writes tandrel's maps (kConversionMaps) as "<base>_int.<format>", "_amp",
// "_phase", "_depth", all four or none.
void writeMaps(const MapSet& maps, const std::string& outputBase, const std::string& outputFormat,
               const MapSetInfo& info, SyncMode sync);
// The same four maps added to a larger set.
void stageMaps(OutputSet& set, const MapSet& maps, const std::string& outputBase,
               const std::string& outputFormat, const MapSetInfo& info);

struct LoadedMap {
    Image values;
    MapInfo info;  // what the file says; empty fields where it says nothing
};

// Reads a map in any exact format, chosen by the file's extension (cimg,
// cimgz, raw, npy, exr, tif, tiff, pfm, pnk, inr, asc, csv); raw needs the
// size. Throws Failure naming path.
LoadedMap readMap(const std::string& path, std::optional<std::pair<int, int>> rawSize = {});

}  // namespace tandrel
