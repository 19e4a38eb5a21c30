// Every program that reads maps, run as a user runs it over the bomb
// generator's maps and OpenEXR's damaged files, with a memory cap: each is
// refused with status 2 and one line naming the file, nothing written.
#include "support/exr_fixture.hpp"
#include "support/map_bombs.hpp"
#include "support/process.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/maps/map_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tandrel {
namespace {

using test::ProcessResult;

std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Reader {
    const char* program;  // as it names itself
    const char* binary;
    // The arguments for a map at `path`: the map is the set's depth map.
    std::vector<std::string> (*arguments)(const std::string& path, const std::string& size);
};

std::vector<std::string> cloudArguments(const std::string& path, const std::string& size) {
    std::vector<std::string> args = {"--fov", "60"};
    if (!size.empty()) args.insert(args.end(), {"--size", size});
    args.insert(args.end(), {path, "cloud.ply"});
    return args;
}

// tandrel-preview reads OUTPUT_depth.<format>: the map is given under that name.
std::vector<std::string> previewArguments(const std::string& path, const std::string& size) {
    const std::string extension = path.substr(path.rfind('.') + 1);
    std::vector<std::string> args = {"--format", extension};
    if (!size.empty()) args.insert(args.end(), {"--size", size});
    args.insert(args.end(), {"set", "preview.png"});
    return args;
}

const Reader kReaders[] = {
    {"tandrel-cloud", TANDREL_CLOUD_BINARY, cloudArguments},
    {"tandrel-preview", TANDREL_PREVIEW_BINARY, previewArguments},
};

struct MapBombsCliTest : ::testing::Test {
    test::TempDir dir;

    // 64 MiB of address space: the goal is 16 MB resident, and the programs
    // map their own code and libraries besides. The timeout turns a hang into
    // a failure.
    ProcessResult run(const Reader& reader, const std::string& path, const std::string& size) {
#if defined(__SANITIZE_ADDRESS__)
        const std::string limit =
            "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=64\"";
#else
        const std::string limit = "ulimit -v 131072";
#endif
        std::vector<std::string> args = {"-s", "KILL", "60", reader.binary};
        for (const std::string& arg : reader.arguments(path, size)) args.push_back(arg);
        return test::runProgram("/usr/bin/timeout", args, dir.path(), limit);
    }

    void expectRefused(const Reader& reader, const std::string& file, const std::string& copy) {
        const std::string extension = file.substr(file.rfind('.') + 1);
        const std::string given =
            std::string(reader.program) == "tandrel-preview" ? "set_depth." + extension : file;
        std::filesystem::copy_file(copy, dir / given,
                                   std::filesystem::copy_options::overwrite_existing);
        const ProcessResult result = run(reader, given, sizeFor_);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        EXPECT_EQ(lineCount(result.err), 1u) << result.err;
        EXPECT_EQ(result.err.rfind(std::string(reader.program) + ": " + given + ": ", 0), 0u)
            << result.err;
        if (!expectedReason_.empty()) {
            EXPECT_EQ(result.err,
                      std::string(reader.program) + ": " + given + ": " + expectedReason_ + "\n");
        }
        for (const std::string& name : dir.list()) {
            EXPECT_TRUE(name != "cloud.ply" && name != "preview.png" &&
                        name.rfind(".tandrel-", 0) != 0)
                << name;
        }
        std::filesystem::remove(dir / given);
    }

    std::string sizeFor_;
    std::string expectedReason_;  // the refusal's reason in full, when known
};

TEST_F(MapBombsCliTest, EveryBadMapIsRefusedByEveryMapReader) {
    for (const test::BadMap& bad : test::badMaps()) {
        SCOPED_TRACE(bad.label);
        const std::string source = dir / ("source-" + bad.fileName);
        test::writeBytes(source, bad.bytes);
        sizeFor_ = bad.rawSize ? std::to_string(bad.rawSize->first) + "x" +
                                     std::to_string(bad.rawSize->second)
                               : "";
        for (const Reader& reader : kReaders) {
            SCOPED_TRACE(reader.program);
            expectRefused(reader, bad.fileName, source);
        }
        std::filesystem::remove(source);
    }
}

// Valid maps whose values fit their files' coding but not the memory cap:
// refused in the family's words, naming the file and the bytes asked for.
TEST_F(MapBombsCliTest, MapsLargerThanTheMemoryAreRefusedNamingTheBytes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator ends the process at the cap rather than refuse";
#endif
    const Image map(6000, 6000, 1, 1, 0.5f);
    MapInfo info;
    info.map = "depth";
    info.unit = "m";
    expectedReason_ = "not enough memory to read it (144000000 bytes)";
    for (const char* format : {"exr", "cimgz"}) {
        SCOPED_TRACE(format);
        const std::string source = dir / (std::string("source.") + format);
        {
            OutputSet set;
            stageMap(set, source, map, info, format);
            set.commit();
        }
        for (const Reader& reader : kReaders) {
            SCOPED_TRACE(reader.program);
            expectRefused(reader, std::string("large.") + format, source);
        }
        std::filesystem::remove(source);
    }
}

TEST_F(MapBombsCliTest, DamagedOpenExrFilesAreRefusedByEveryMapReader) {
    for (const auto& entry : std::filesystem::directory_iterator(TANDREL_REGRESSIONS_DIR)) {
        if (entry.path().extension() != ".exr") continue;
        SCOPED_TRACE(entry.path().filename().string());
        sizeFor_.clear();
        for (const Reader& reader : kReaders) {
            SCOPED_TRACE(reader.program);
            expectRefused(reader, entry.path().filename().string(), entry.path().string());
        }
    }
}

}  // namespace
}  // namespace tandrel
