// Map files: one table of formats, a writer for each and a reader for every
// format that keeps the 32-bit floats exactly.
#pragma once

#include "tandrel/maps/map_names.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/input/frames.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// What a map file says about itself where its format can (EXR attributes
// tandrel:map, tandrel:unit, tandrel:modulationFrequency, tandrel:version,
// tandrel:frameDataWindow); every other format ignores it.
struct MapInfo {
    std::string map;   // a map word of map_names.hpp
    std::string unit;  // "m", "mm", "rad", or "" for frame units
    double modulationFrequency = std::numeric_limits<double>::quiet_NaN();  // hertz; NaN: none
    Window frameDataWindow;                                                 // empty: none
    std::string calibration;  // SHA-256 hex of the calibration file applied; empty: none
};

struct LoadedMap;
struct MapSource;  // an open map file, private to the readers

// One row per format word: its writer and, for a format that keeps every
// 32-bit pattern, its reader. A new format word is a writer, a reader if it
// is exact, and a row; help texts and messages list the words from the rows.
enum class MapKind {
    Exact,    // keeps every 32-bit pattern; readMap reads it back
    Text,     // "%g" text, six significant digits
    Picture,  // whole numbers clamped to the picture's range
};

// A map file written as the map's rows are made: the header, which needs
// only the size, when it is made, then the rows in order; finish() ends the
// file. The same bytes as the format's writer gives the whole map.
class RowWriter {
  public:
    virtual ~RowWriter() = default;
    // The next `rowCount` whole rows.
    virtual void write(const float* rows, std::size_t rowCount) = 0;
    virtual void finish() {}
    // Whether writeAt can write the rows: they lie at offsets the size
    // gives, in a file the stream has a descriptor of.
    virtual bool placesRows() const { return false; }
    // Rows [first, first + rowCount) written where they lie in the file,
    // past the stream (which must be flushed first): from several threads
    // at once, in any order, in place of write. 0, or the errno of the
    // failed write.
    virtual int writeAt(const float* rows, std::size_t first, std::size_t rowCount);
};
using RowWriterMaker = std::unique_ptr<RowWriter> (*)(int width, int height, const MapInfo& info,
                                                      std::FILE* out);

struct MapFormat {
    std::string_view name;  // lower-case extension that selects it
    void (*write)(const Image& map, const MapInfo& info, std::FILE* out);
    LoadedMap (*read)(const MapSource& source);  // exact formats only
    MapKind kind;
    // The writer keeps no state outside its call, so that several maps of
    // one set may be written at once under --threads.
    bool concurrent = false;
    // The file keeps the MapInfo (so also the calibration's SHA-256).
    bool recordsInfo = false;
    // Values 0..255 only: no flags map, whose values reach 511.
    bool bytes = false;
    // Writes the file row by row; null: the format needs the whole map.
    RowWriterMaker rows = nullptr;
    constexpr bool exact() const { return kind == MapKind::Exact; }
};

// Every row, in the order help texts list them.
std::span<const MapFormat> mapFormats();
// The words of one kind, separated by `separator`.
std::string formatWords(MapKind kind, std::string_view separator = " ");
// "exact 32-bit: cimg raw ...; text: txt dlm; pictures (whole numbers): png ...",
// broken into lines of at most `width` characters, each after the first
// starting with `indent`, the last ending in a newline.
std::string formatWordsHelp(std::string_view indent, std::size_t firstColumn,
                            std::size_t width = 87);

// The extension a format word selects: the text after its last '.', if any.
std::string_view formatExtension(std::string_view formatWord);
// Matched without regard to ASCII case; the empty extension is cimg. Null
// when the format is not written.
const MapFormat* findMapFormat(std::string_view extension);
// Whether maps written in the format of `formatWord` record their MapInfo
// (false for a word that selects no format).
bool formatRecordsInfo(std::string_view formatWord);
// Throws Failure (status 1, subject `subject`) listing the formats written.
const MapFormat& formatForWord(std::string_view formatWord, std::string_view subject);
std::string supportedFormatList();
// Throws Failure (status 1, subject `subject`) when one of `maps` is the
// flags map and `formatWord` a format of 8-bit pictures.
void checkFormatHolds(std::span<const MapName* const> maps, std::string_view formatWord,
                      std::string_view subject);
// The words of the formats readMap reads, ", "-separated.
inline std::string readableFormatList() { return formatWords(MapKind::Exact, ", "); }

// Writes `map` into a new file of `set` under `path`, in the format of
// `formatWord`. Throws Failure naming path.
void stageMap(OutputSet& set, const std::string& path, const Image& map, const MapInfo& info,
              std::string_view formatWord);
// The writing half of stageMap, into a stream `set.add(path)` gave.
void writeStagedMap(std::FILE* out, const std::string& path, const Image& map, const MapInfo& info,
                    const MapFormat& format);

// What the maps of one conversion say about themselves.
struct MapSetInfo {
    double modulationFrequency;
    Window frameDataWindow;
    std::string depthUnit = "m";  // or "mm"
    std::string calibration;      // SHA-256 hex of the calibration applied, if any
};

// What a depth in metres is multiplied by for `depthUnit` ("m" or "mm").
inline double depthScaleFor(std::string_view depthUnit) { return depthUnit == "mm" ? 1000.0 : 1.0; }

// One map of a program's list (map_names.hpp) with its values.
struct NamedMap {
    const MapName* name;
    const Image* values;
};

// Adds each map to `set` as "<base><suffix>.<format>", its unit and word
// from its row of the map table.
void stageNamedMaps(OutputSet& set, std::span<const NamedMap> maps, const std::string& outputBase,
                    const std::string& outputFormat, const MapSetInfo& info);

// Shown each map stageNamedMaps stages, before it is written, when set: for
// a caller that needs values its files do not hold exactly (a picture holds
// rounded ones). An empty function sets none.
using StagedMapObserver =
    std::function<void(const MapName& name, const Image& values, const MapInfo& info)>;
void setStagedMapObserver(StagedMapObserver observer);

// tandrel's maps (kConversionMaps) in a MapSet, each with its values: the
// one table that says which member holds which map.
std::vector<NamedMap> namedMaps(const MapSet& maps);

// The maps of a set written as their rows are made, into temporaries of
// `set` (which its commit renames): the files stageNamedMaps writes from the
// whole maps, byte for byte. For a format with a row writer only
// (streamsRows). Throws Failure naming the file.
bool streamsRows(std::string_view outputFormat);
class StreamedMaps {
  public:
    StreamedMaps(OutputSet& set, std::span<const MapName* const> names,
                 const std::string& outputBase, const std::string& outputFormat,
                 const MapSetInfo& info, int width, int height);
    ~StreamedMaps();
    StreamedMaps(const StreamedMaps&) = delete;
    StreamedMaps& operator=(const StreamedMaps&) = delete;
    // The next `rowCount` rows of each map: rows[k] those of names[k].
    void write(std::span<const float* const> rows, std::size_t rowCount);
    // Whether every map's rows can be placed (RowWriter::placesRows); when
    // so, the headers are flushed and writeAt may be used in place of write.
    bool placesRows();
    // Rows [first, first + rowCount) of each map, written where they lie:
    // from several threads at once, in any order. A failure is kept, not
    // thrown, and the rows of every map still written, so that finish()
    // reports the failure a run writing the maps one after another, from
    // their first row, meets first.
    void writeAt(std::span<const float* const> rows, std::size_t first, std::size_t rowCount);
    // Ends every file; the set's commit follows.
    void finish();

  private:
    struct Map;
    struct PlacedFailure {
        std::size_t map, row;
        int error;
    };
    std::vector<Map> maps_;
    std::mutex placedFailureLock_;
    std::optional<PlacedFailure> placedFailure_;
};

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

// Reads a map in any exact format (readableFormatList), chosen by the file's
// extension; raw needs the size. Every reader checks the size its header
// declares against the file's size before it allocates for the values, and
// an OpenEXR map goes through the frame reader's header checks. Throws
// Failure naming path: status 1 for a format never read or a raw map
// without its size (nothing is opened), 2 for a file that cannot be read.
LoadedMap readMap(const std::string& path, std::optional<std::pair<int, int>> rawSize = {});

}  // namespace tandrel
