// libFuzzer target: arbitrary bytes as a map file of every exact format,
// through readMap, the one entry point every program that reads maps uses.
//
// The first byte picks the format (its row among the readable ones); for
// raw maps the next two give the width, the height following from the
// file's size. The rest goes to an in-memory file that a link named with
// the format's extension points at, so that readMap opens it by name as it
// opens a map given on a command line.
#include "fuzz_support.hpp"
#include "tandrel/maps/map_io.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Target {
    int descriptor = -1;
    std::string folder;
    std::vector<std::string> paths;  // one link per readable format
    std::vector<std::string_view> names;
};

Target& target() {
    static Target made = [] {
        Target t;
        t.descriptor = tandrel::fuzz::makeMemoryFile("tandrel-fuzz-map");
        char folder[] = "/tmp/tandrel-map-fuzz-XXXXXX";
        if (!::mkdtemp(folder)) {
            std::perror("tandrel map fuzzer");
            std::abort();
        }
        t.folder = folder;
        const std::string source =
            "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(t.descriptor);
        for (const tandrel::MapFormat& format : tandrel::mapFormats()) {
            if (!format.read) continue;
            const std::string path = t.folder + "/map." + std::string(format.name);
            if (::symlink(source.c_str(), path.c_str()) != 0) {
                std::perror("symlink");
                std::abort();
            }
            t.paths.push_back(path);
            t.names.push_back(format.name);
        }
        return t;
    }();
    return made;
}

bool store(const std::uint8_t* data, std::size_t size) {
    return tandrel::fuzz::storeBytes(target().descriptor, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    Target& t = target();
    const std::size_t choice = data[0] % t.paths.size();
    std::optional<std::pair<int, int>> rawSize;
    if (t.names[choice] == "raw") {
        const int width = 1 + (data[1] | (data[2] << 8)) % 4096;
        const int height = std::max<int>(1, int((size - 3) / 4 / std::size_t(width)));
        rawSize = std::make_pair(width, height);
    }
    if (!store(data + 3, size - 3)) std::abort();
    try {
        const tandrel::LoadedMap map = tandrel::readMap(t.paths[choice], rawSize);
        // A map read is whole: every value of its declared size is there.
        if (map.values.width() <= 0 || map.values.height() <= 0 || map.values.depth() != 1 ||
            map.values.spectrum() != 1) {
            std::abort();
        }
        volatile float sum = 0;
        for (const float value : map.values) sum = sum + value;
    } catch (const std::exception&) {
        // a clean, reported refusal
    }
    return 0;
}
