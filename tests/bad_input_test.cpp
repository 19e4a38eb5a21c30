// Broken and hostile frames given to the built binary. Whatever the bytes,
// tandrel either converts them into four complete maps, or exits non-zero
// with one line naming the file and writes no map; it never dies by signal.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct BadInputTest : ::testing::Test {
    TempDir dir;

    // Four good 8x6 frames good_0.exr .. good_3.exr, written with `options`.
    void writeFrames(const std::string& prefix, std::vector<std::string> options) {
        options.push_back(prefix);
        const ProcessResult made = test::runProgram(SYNTH_FRAMES_BINARY, options, dir.path());
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }

    ProcessResult convert(const std::string& frame0) {
        return test::runProgram(TANDREL_BINARY,
                                {frame0, "good_1.exr", "good_2.exr", "good_3.exr", "out"},
                                dir.path());
    }

    std::vector<std::string> maps() const {
        std::vector<std::string> found;
        for (const std::string& name : dir.list()) {
            if (name.rfind("out_", 0) == 0 || name.rfind(".tandrel-", 0) == 0) {
                found.push_back(name);
            }
        }
        return found;
    }

    void removeMaps() const {
        for (const std::string& name : maps()) std::filesystem::remove(dir / name);
    }

    // Non-zero, no signal, one line naming the file, nothing written.
    void expectRejected(const ProcessResult& result, const std::string& file) {
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(lineCount(result.err), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("tandrel: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(file), std::string::npos) << result.err;
        EXPECT_EQ(maps(), std::vector<std::string>{}) << result.err;
    }

    // Either rejected as above, or exit 0 with four complete cimg maps
    // (warnings allowed, each naming the file).
    void expectRejectedOrComplete(const ProcessResult& result, const std::string& file) {
        ASSERT_EQ(result.signal, 0) << result.err;
        if (result.exitStatus != 0) {
            expectRejected(result, file);
            return;
        }
        std::istringstream lines(result.err);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_NE(line.find("warning: " + file), std::string::npos) << line;
        }
        ASSERT_EQ(maps().size(), 4u);
        for (const std::string& name : test::mapFileNames("out", "cimg")) {
            const std::vector<char> bytes = test::readBytes(dir / name);
            std::istringstream header(std::string(bytes.begin(), bytes.end()));
            std::string count, type, order;
            std::uint64_t width = 0, height = 0, depth = 0, channels = 0;
            header >> count >> type >> order >> width >> height >> depth >> channels;
            header.get();
            ASSERT_EQ(type, "float") << name;
            EXPECT_EQ(static_cast<std::uint64_t>(header.tellg()) + width * height * 4,
                      bytes.size())
                << name;
        }
        removeMaps();
    }
};

// Offset of the first byte after the header (the offset table's start):
// the first empty attribute name after the 8-byte preamble.
std::size_t headerEnd(const std::vector<char>& bytes) {
    std::size_t at = 8;
    while (at < bytes.size() && bytes[at] != '\0') {
        at += std::strlen(&bytes[at]) + 1;            // name
        at += std::strlen(&bytes[at]) + 1;            // type
        std::int32_t size = 0;
        std::memcpy(&size, &bytes[at], sizeof size);  // little-endian file, little-endian host
        at += sizeof size + static_cast<std::size_t>(size);
    }
    return at + 1;
}

void setDataWindow(std::vector<char>& bytes, std::int32_t maxX, std::int32_t maxY) {
    const std::string key("dataWindow\0box2i\0", 17);
    const auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
    ASSERT_NE(at, bytes.end());
    char* box = &*at + key.size() + 4;
    std::memcpy(box + 8, &maxX, 4);
    std::memcpy(box + 12, &maxY, 4);
}

TEST_F(BadInputTest, FilesThatAreNoFrameAreRejectedNamingThem) {
    writeFrames("good", {"--size", "8x6"});
    std::filesystem::create_directory(dir / "folder.exr");
    test::writeBytes(dir / "empty.exr", {});
    const std::string text = "R,G,B\n0.5,0.5,0.5\n";
    test::writeBytes(dir / "text.exr", {text.begin(), text.end()});
    // A real PNG, written by tandrel itself from the good frames.
    ASSERT_EQ(test::runProgram(TANDREL_BINARY,
                               {"good_0.exr", "good_1.exr", "good_2.exr", "good_3.exr", "png",
                                "2e7", "png"},
                               dir.path())
                  .exitStatus,
              0);
    for (const char* file : {"missing.exr", "folder.exr", "empty.exr", "text.exr", "png_int.png"}) {
        SCOPED_TRACE(file);
        expectRejected(convert(file), file);
    }
}

TEST_F(BadInputTest, FramesTheReaderCannotTakeAreRejected) {
    writeFrames("good", {"--size", "8x6"});
    writeFrames("deep", {"--size", "8x6", "--deep"});
    writeFrames("subsampled", {"--size", "8x6", "--subsample"});
    writeFrames("larger", {"--size", "8x8"});
    for (const char* file : {"deep_0.exr", "subsampled_0.exr", "larger_0.exr"}) {
        SCOPED_TRACE(file);
        expectRejected(convert(file), file);
    }
}

TEST_F(BadInputTest, TheSameFrameTwiceIsFine) {
    writeFrames("good", {"--size", "8x6"});
    const ProcessResult result = test::runProgram(
        TANDREL_BINARY, {"good_1.exr", "good_1.exr", "good_2.exr", "good_3.exr", "out"},
        dir.path());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(maps().size(), 4u);
}

// Before these were refused, such files converted "successfully" into maps
// of whatever memory the library's block buffer held.
TEST_F(BadInputTest, DataWindowFarLargerThanTheFileIsRejected) {
    for (const char* compression : {"none", "rle", "zip", "zips", "piz"}) {
        writeFrames("good", {"--size", "8x6", "--compression", compression});
        const std::vector<char> good = test::readBytes(dir / "good_0.exr");
        for (const auto& [maxX, maxY] : {std::pair{99999, 5}, std::pair{7, 99999},
                                         std::pair{46339, 46339}, std::pair{2000000000, 0}}) {
            SCOPED_TRACE(std::string(compression) + " " + std::to_string(maxX) + "x" +
                         std::to_string(maxY));
            std::vector<char> bytes = good;
            setDataWindow(bytes, maxX, maxY);
            test::writeBytes(dir / "huge.exr", bytes);
            expectRejected(convert("huge.exr"), "huge.exr");
        }
    }
}

// One column more than the blocks hold: each block decodes (or is stored)
// short of its pixels. Before the blocks were checked, the missing bytes came
// from whatever the decoder's buffer held and the run "succeeded".
TEST_F(BadInputTest, BlocksShortOfTheirPixelsAreRejected) {
    const std::vector<std::string> layouts[] = {
        {"--compression", "none"},         {"--compression", "rle", "--type", "half"},
        {"--compression", "zips"},         {"--compression", "zip", "--type", "uint"},
        {"--compression", "piz"},          {"--compression", "pxr24"},
        {"--compression", "b44", "--type", "half"},
        {"--compression", "zip", "--tiled", "4"},
    };
    for (const auto& layout : layouts) {
        std::vector<std::string> options = {"--size", "8x6", "--noise", "0.01"};
        options.insert(options.end(), layout.begin(), layout.end());
        writeFrames("good", options);
        std::vector<char> bytes = test::readBytes(dir / "good_0.exr");
        setDataWindow(bytes, 8, 5);
        SCOPED_TRACE(layout[1] + (layout.size() > 2 ? " " + layout[3] : std::string()));
        test::writeBytes(dir / "wider.exr", bytes);
        expectRejected(convert("wider.exr"), "wider.exr");
    }
}

// Inputs kept because memcheck saw the reader use memory it never wrote
// (make valgrind-inputs runs all of tests/regressions/ under memcheck).
TEST_F(BadInputTest, FramesThatReadUninitialisedMemoryAreRejected) {
    writeFrames("good", {"--size", "8x6"});
    const std::filesystem::path regressions = TANDREL_REGRESSIONS_DIR;
    const struct {
        const char* file;
        const char* damage;
    } kept[] = {
        {"damaged-uninit-1.exr", "offset table points outside the file"},
        {"damaged-uninit-2.exr", "offset table points outside the file"},
        {"damaged-uninit-3.exr", "channel list larger than the file, DWA block"},
        {"chunk-offset-outside-file.exr", "offset table points outside the file (fuzzer)"},
    };
    for (const auto& [file, damage] : kept) {
        SCOPED_TRACE(std::string(file) + ": " + damage);
        std::filesystem::copy_file(regressions / file, dir / "found.exr",
                                   std::filesystem::copy_options::overwrite_existing);
        expectRejected(convert("found.exr"), "found.exr");
    }
}

// Cuts of a small file, across the header, the offset table and the pixel
// data: at every byte of the uncompressed scanline file's header and table,
// at every n-th byte elsewhere.
TEST_F(BadInputTest, EveryCutOfAValidFrameIsRejected) {
    const struct {
        std::vector<std::string> layout;
        std::size_t headerStride, dataStride;
    } cases[] = {
        {{"--compression", "none", "--channels", "r"}, 1, 4},
        {{"--compression", "zip", "--tiled", "4"}, 3, 7},
    };
    std::size_t cutsRun = 0;
    for (const auto& c : cases) {
        std::vector<std::string> options = {"--size", "8x6", "--noise", "0.01"};
        options.insert(options.end(), c.layout.begin(), c.layout.end());
        writeFrames("good", options);
        const std::vector<char> good = test::readBytes(dir / "good_0.exr");
        const std::size_t tableStart = headerEnd(good);
        ASSERT_LT(tableStart, good.size());
        std::size_t failures = 0;
        for (std::size_t length = 0; length < good.size() && failures < 5; ++length) {
            const bool inData = length > tableStart + 64;
            if (length % (inData ? c.dataStride : c.headerStride) != 0) continue;
            SCOPED_TRACE(c.layout[1] + " cut at " + std::to_string(length) + " of " +
                         std::to_string(good.size()) + ", offsets from " +
                         std::to_string(tableStart));
            test::writeBytes(dir / "cut.exr",
                             {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)});
            expectRejected(convert("cut.exr"), "cut.exr");
            ++cutsRun;
            if (HasFailure()) ++failures;
        }
    }
    std::cout << "cuts run: " << cutsRun << "\n";
}

// A flipped byte may still leave a valid frame with other values, so either
// outcome is fine, as long as it is one of the two. Every byte of the first
// file's header and offset table, every n-th byte elsewhere; the flip cycles
// through the lowest bit, the highest bit and all bits.
TEST_F(BadInputTest, FlippedBytesAreRejectedOrConvertedCompletely) {
    const struct {
        std::vector<std::string> layout;
        std::size_t headerStride, dataStride;
    } cases[] = {
        {{"--compression", "none", "--channels", "r"}, 1, 5},
        {{"--compression", "zip", "--type", "half"}, 3, 7},
        {{"--compression", "rle", "--tiled", "4"}, 3, 7},
    };
    const unsigned char masks[] = {0x01, 0x80, 0xff};
    std::size_t flipsRun = 0;
    std::size_t flipsConverted = 0;
    for (const auto& [layout, headerStride, dataStride] : cases) {
        std::vector<std::string> options = {"--size", "8x6", "--noise", "0.01"};
        options.insert(options.end(), layout.begin(), layout.end());
        writeFrames("good", options);
        const std::vector<char> good = test::readBytes(dir / "good_0.exr");
        const std::size_t dataStart = headerEnd(good) + 64;
        std::size_t failures = 0;
        std::size_t tried = 0;
        for (std::size_t at = 0; at < good.size() && failures < 5; ++at) {
            if (at % (at > dataStart ? dataStride : headerStride) != 0) continue;
            const unsigned char mask = masks[tried++ % 3];
            SCOPED_TRACE(layout[1] + " byte " + std::to_string(at) + " ^ " +
                         std::to_string(mask));
            std::vector<char> bytes = good;
            bytes[at] = static_cast<char>(bytes[at] ^ mask);
            test::writeBytes(dir / "flipped.exr", bytes);
            const ProcessResult result = convert("flipped.exr");
            flipsConverted += result.exitStatus == 0;
            expectRejectedOrComplete(result, "flipped.exr");
            ++flipsRun;
            if (HasFailure()) ++failures;
        }
    }
    std::cout << "flips run: " << flipsRun << ", " << flipsConverted
              << " still valid frames (converted)\n";
}

// Inputs the fuzzer found; each once crashed, hung or misled the reader.
TEST_F(BadInputTest, FuzzerFindingsStayFixed) {
    writeFrames("good", {"--size", "8x6"});
    const std::filesystem::path regressions = TANDREL_REGRESSIONS_DIR;
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(regressions)) {
        if (entry.path().extension() != ".exr") continue;
        ++seen;
        SCOPED_TRACE(entry.path().filename().string());
        std::filesystem::copy_file(entry.path(), dir / "found.exr",
                                   std::filesystem::copy_options::overwrite_existing);
        expectRejectedOrComplete(convert("found.exr"), "found.exr");
    }
    EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace tandrel
