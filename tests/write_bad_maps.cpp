// Writes the bomb generator's maps into a folder, one file per case, for
// the scripts that measure and memcheck the programs that read maps. Each
// file is named "<case number>-<its file name>"; raw maps also get a line
// "<file> <W>x<H>" in sizes.txt.
#include "support/exr_fixture.hpp"
#include "support/map_bombs.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write-bad-maps FOLDER\n");
        return 1;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    std::ofstream sizes(folder / "sizes.txt");
    int number = 0;
    for (const tandrel::test::BadMap& bad : tandrel::test::badMaps()) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%02d-", ++number);
        const std::string name = prefix + bad.fileName;
        tandrel::test::writeBytes((folder / name).string(), bad.bytes);
        if (bad.rawSize)
            sizes << name << ' ' << bad.rawSize->first << 'x' << bad.rawSize->second << '\n';
    }
    std::printf("%d maps in %s\n", number, folder.c_str());
    return 0;
}
