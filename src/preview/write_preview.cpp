// tandrel-preview's work: find a set's maps, read them, draw them, write the
// picture all or nothing.
#include "tandrel/family/failure.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/preview/preview.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tandrel {

namespace {

// Ignores case, so "a.PNG" passes. The length test comes first because size() - 4 would wrap
// around for a shorter path, and the cast to unsigned char keeps negative chars out of tolower,
// where they are undefined.
bool endsWithPng(const std::string& path) {
    if (path.size() < 4) return false;
    std::string extension = path.substr(path.size() - 4);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".png";
}

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool fileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::string sizeText(const Image& image) {
    return std::to_string(image.width()) + "x" + std::to_string(image.height());
}

// The unit a map file records (EXR), or empty for the map's usual one.
std::string recordedUnit(const MapInfo& info) { return info.map.empty() ? "" : info.unit; }

// Reads the maps that exist, in kMapNames order, and skips the others. The result holds at least
// one map, which drawPreview relies on when it takes its size from maps[0].
std::vector<PreviewMap> readMapSet(const PreviewRequest& request) {
    std::vector<PreviewMap> maps;
    for (const MapName& name : kMapNames) {
        const std::string path = mapFileName(request.outputBase, name, request.format);
        if (!fileExists(path)) continue;
        LoadedMap loaded = readMap(path, request.rawSize);
        // The first map found sets the size for the rest, whichever map that is.
        if (!maps.empty() && !loaded.values.is_sameXY(maps.front().values)) {
            failFile(path, "is " + sizeText(loaded.values) + ", the set's first map " +
                               sizeText(maps.front().values));
        }
        PreviewMap map{name, std::move(loaded.values), recordedUnit(loaded.info), {}};
        // If a word is given more than one range, the last one wins.
        for (const auto& [word, range] : request.ranges) {
            if (word == name.word) map.chosenRange = range;
        }
        maps.push_back(std::move(map));
    }
    if (maps.empty()) {
        std::string others;
        for (const MapName& name : kMapNames) {
            if (name.word == kIntensityMap.word) continue;
            others += (others.empty() ? "" : ", ") + std::string(name.suffix);
        }
        // The message names the intensity file as the expected one and lists the suffixes of the
        // others.
        failFile(mapFileName(request.outputBase, kIntensityMap, request.format),
                 "no such file, nor any other map of the set (" + others + ")");
    }
    return maps;
}

}  // namespace

// The PNG bytes in memory: libpng's own file writes would report a full
// disk on standard error itself; the output set checks ours.
std::string encodePng(const Picture& picture, const std::string& path) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&buffer, &size);
    if (memory == nullptr) failFile(path, "out of memory");
    bool encoded = true;
    try {
        // The exception is caught here so that the stream is closed and the buffer freed before
        // the failure is reported.
        picture.save_png(memory);
    } catch (const cimg_library::CImgException&) {
        encoded = false;
    }
    // Closing comes before reading: buffer and size are only sure to be current after a flush or
    // close. The buffer then belongs to this function, which frees it once the bytes are copied.
    std::fclose(memory);
    std::string bytes = encoded ? std::string(buffer, size) : std::string();
    std::free(buffer);
    if (!encoded) failFile(path, "cannot encode the picture as PNG");
    return bytes;
}

void writePreview(const PreviewRequest& request) {
    // Checked first, so a wrong name is refused before any map is read.
    if (!endsWithPng(request.picturePath)) {
        failUsage(request.picturePath,
                  "the picture is written as PNG only: give a name ending in .png");
    }
    const std::vector<PreviewMap> maps = readMapSet(request);
    // The caption is the last part of the base: "out/run7" gives "run7", and a base without a
    // slash is used whole.
    const std::size_t slash = request.outputBase.rfind('/');
    const Picture picture =
        drawPreview(maps, slash == std::string::npos ? request.outputBase
                                                     : request.outputBase.substr(slash + 1));
    const std::string bytes = encodePng(picture, request.picturePath);

    // The set is opened only once the PNG is complete in memory, so a failure to read or encode
    // stages no file.
    OutputSet set(request.sync ? SyncMode::Data : SyncMode::None);
    std::FILE* out = set.add(request.picturePath);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    set.commit();
}

}  // namespace tandrel
