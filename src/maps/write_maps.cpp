/*
 * Writes the maps of one set to files of a chosen format, either whole or some rows at a time. The
 * whole-map path runs from writeMaps through stageMaps to stageNamedMaps, which derives each
 * file's path and description, opens it in an OutputSet and hands it to the format's writer. The
 * stage functions leave the commit to their caller. StreamedMaps opens its files on construction,
 * then takes rows through write or, once placesRows has returned true, through writeAt. Its finish
 * comes after the last row and reports any failure writeAt kept.
 */
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/family/threads.hpp"

#include "writers.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tandrel {

namespace {

// Ties a map's name to the MapSet field holding its values, so that one loop can reach each field
// through a pointer to member.
struct MapSetMember {
    const MapName& name;
    Image MapSet::*values;
};
constexpr MapSetMember kMapSetMembers[] = {
    {kIntensityMap, &MapSet::intensity},
    {kAmplitudeMap, &MapSet::amplitude},
    {kPhaseMap, &MapSet::phase},
    {kDepthMap, &MapSet::depth},
};
// Stops the build when a conversion map is added without a row here, since namedMaps would
// silently leave it out. Only the counts are compared, not the words.
static_assert(std::size(kMapSetMembers) == std::size(kConversionMaps));

MapInfo mapInfoOf(const MapName& name, const MapSetInfo& info) {
    return {std::string(name.word), std::string(unitText(name, info.depthUnit)),
            info.modulationFrequency, info.frameDataWindow, info.calibration};
}

StagedMapObserver& stagedMapObserver() {
    static StagedMapObserver observer;
    return observer;
}

}  // namespace

// The observer is shared by the whole program and has no lock, so set it while no other thread is
// staging maps. An empty function turns it off.
void setStagedMapObserver(StagedMapObserver observer) { stagedMapObserver() = std::move(observer); }

// The order is that of kConversionMaps, not of the member table. The entries point into `maps`,
// which must outlive them.
std::vector<NamedMap> namedMaps(const MapSet& maps) {
    std::vector<NamedMap> named;
    for (const MapName& name : kConversionMaps) {
        for (const MapSetMember& member : kMapSetMembers) {
            if (member.name.word == name.word) named.push_back({&name, &(maps.*member.values)});
        }
    }
    return named;
}

// The mutex sits behind a pointer because a std::mutex cannot be moved, while maps_ needs movable
// elements.
struct StreamedMaps::Map {
    std::string path;
    std::FILE* out;
    std::unique_ptr<RowWriter> writer;
    // Held by the thread writing to the file: the kernel serialises the
    // writes to one file, spinning for it.
    std::unique_ptr<std::mutex> writing = std::make_unique<std::mutex>();
};

// The default for writers that cannot place rows: arriving here means the caller did not heed
// placesRows, so it is a logic error and not a failed write.
int RowWriter::writeAt(const float*, std::size_t, std::size_t) {
    throw std::logic_error("a row writer that does not place rows");
}

// An unknown format gives false, just like a known one without a row writer.
bool streamsRows(std::string_view outputFormat) {
    const MapFormat* format = findMapFormat(formatExtension(outputFormat));
    return format && format->rows;
}

StreamedMaps::StreamedMaps(OutputSet& set, std::span<const MapName* const> names,
                           const std::string& outputBase, const std::string& outputFormat,
                           const MapSetInfo& info, int width, int height) {
    for (const MapName* name : names) {
        const std::string path = mapFileName(outputBase, *name, outputFormat);
        const MapFormat& format = formatForWord(outputFormat, path);
        if (!format.rows) throw std::logic_error("no row writer for " + std::string(format.name));
        Map map{path, set.add(path), nullptr};
        writeChecked(map.out, path, [&] {
            map.writer = format.rows(width, height, mapInfoOf(*name, info), map.out);
        });
        maps_.push_back(std::move(map));
    }
}

// Defined here because destroying the elements of maps_ needs the complete Map type.
StreamedMaps::~StreamedMaps() = default;

// rows[k] holds the rows of the k-th name given to the constructor, and each call continues where
// the last one stopped.
void StreamedMaps::write(std::span<const float* const> rows, std::size_t rowCount) {
    for (std::size_t k = 0; k < maps_.size(); ++k) {
        Map& map = maps_[k];
        writeChecked(map.out, map.path, [&] { map.writer->write(rows[k], rowCount); });
    }
}

bool StreamedMaps::placesRows() {
    for (const Map& map : maps_) {
        if (!map.writer->placesRows()) return false;
    }
    // More than a query: bytes still buffered in the streams must reach the files before rows are
    // placed in them. Nothing is flushed when one of the writers cannot place rows.
    for (Map& map : maps_) writeChecked(map.out, map.path, [&] { std::fflush(map.out); });
    return true;
}

void StreamedMaps::writeAt(std::span<const float* const> rows, std::size_t first,
                           std::size_t rowCount) {
    // Each map's rows once, first to the files no other thread is writing
    // to, then waiting for the first of those left.
    std::vector<std::size_t> left(maps_.size());
    for (std::size_t k = 0; k < left.size(); ++k) left[k] = k;
    while (!left.empty()) {
        // The test itself takes the lock, and the search stops at the first success, so one lock
        // at most is held. With map 0 busy and maps 1 and 2 free, the order is 1, 2, then 0.
        auto chosen = std::find_if(left.begin(), left.end(),
                                   [&](std::size_t k) { return maps_[k].writing->try_lock(); });
        if (chosen == left.end()) {
            chosen = left.begin();
            maps_[*chosen].writing->lock();
        }
        const std::size_t k = *chosen;
        left.erase(chosen);
        const int error = maps_[k].writer->writeAt(rows[k], first, rowCount);
        maps_[k].writing->unlock();
        if (error == 0) continue;
        // A failure is kept, not thrown, and the remaining maps still get their rows. The lowest
        // map wins, then the lowest row, whichever thread failed first: map 0 at row 512 replaces
        // map 1 at row 0.
        const std::lock_guard<std::mutex> guard(placedFailureLock_);
        if (!placedFailure_ ||
            std::pair(k, first) < std::pair(placedFailure_->map, placedFailure_->row))
            placedFailure_ = PlacedFailure{k, first, error};
    }
}

void StreamedMaps::finish() {
    // Read without the lock, so every writeAt call must have returned by now.
    if (placedFailure_) {
        failFile(maps_[placedFailure_->map].path,
                 std::string("cannot write: ") + std::strerror(placedFailure_->error));
    }
    for (Map& map : maps_) writeChecked(map.out, map.path, [&] { map.writer->finish(); });
}

void stageNamedMaps(OutputSet& set, std::span<const NamedMap> maps, const std::string& outputBase,
                    const std::string& outputFormat, const MapSetInfo& info) {
    std::vector<std::string> paths;
    std::vector<MapInfo> infos;
    for (const NamedMap& map : maps) {
        paths.push_back(mapFileName(outputBase, *map.name, outputFormat));
        infos.push_back(mapInfoOf(*map.name, info));
    }
    // The code below uses paths[0], so an empty list ends here with nothing staged.
    if (maps.empty()) return;
    std::vector<const MapName*> names;
    for (const NamedMap& map : maps) names.push_back(map.name);
    checkFormatHolds(names, outputFormat, paths[0]);
    // Observers see each map in order on the calling thread, before any file is added to the set.
    if (const StagedMapObserver& observer = stagedMapObserver()) {
        for (std::size_t k = 0; k < maps.size(); ++k) {
            observer(*maps[k].name, *maps[k].values, infos[k]);
        }
    }
    const MapFormat& format = formatForWord(outputFormat, paths[0]);
    if (threadCount() == 1 || maps.size() == 1 || !format.concurrent) {
        for (std::size_t k = 0; k < maps.size(); ++k) {
            writeStagedMap(set.add(paths[k]), paths[k], *maps[k].values, infos[k], format);
        }
        return;
    }
    // The maps' files are written at once, each on its own thread: most of
    // a large map's writing is the kernel copying it into the page cache.
    // The temporaries are created first, in order; when one cannot be, the
    // maps before it are still written, so that the failure reported is the
    // one a single thread meets first.
    std::vector<std::FILE*> streams;
    std::exception_ptr addFailure;
    for (const std::string& path : paths) {
        try {
            streams.push_back(set.add(path));
        } catch (...) {
            addFailure = std::current_exception();
            break;
        }
    }
    // Runs over the streams, not the paths: if the third of four files cannot be added, maps 0 and
    // 1 are written and then the kept exception is rethrown.
    forEachInOrder(streams.size(), [&](std::size_t k, unsigned) {
        writeStagedMap(streams[k], paths[k], *maps[k].values, infos[k], format);
    });
    if (addFailure) std::rethrow_exception(addFailure);
}

void stageMaps(OutputSet& set, const MapSet& maps, const std::string& outputBase,
               const std::string& outputFormat, const MapSetInfo& info) {
    stageNamedMaps(set, namedMaps(maps), outputBase, outputFormat, info);
}

void writeMaps(const MapSet& maps, const std::string& outputBase, const std::string& outputFormat,
               const MapSetInfo& info, SyncMode sync) {
    OutputSet set(sync);
    stageMaps(set, maps, outputBase, outputFormat, info);
    // Reached only when every map was staged, as an exception above skips the commit.
    set.commit();
}

}  // namespace tandrel
