// Broken and hostile frames given to the built binary. Whatever the bytes,
// tandrel either converts them into four complete maps, or exits non-zero
// with one line naming the file and writes no map; it never dies by signal.
#include "support/exr_bytes.hpp"
#include "support/exr_fixture.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <sys/stat.h>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::RawPart;
using test::TempDir;
using test::TileLevels;
using test::TileRounding;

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
        return test::runProgram(
            TANDREL_BINARY, {frame0, "good_1.exr", "good_2.exr", "good_3.exr", "out"}, dir.path());
    }

    // The same run with little memory to spare: a plain build may map at
    // most 256 MiB of address space (the DWA decoders reserve over 128 MiB
    // for a 16384-pixel row); AddressSanitizer reserves terabytes of address
    // space for itself, so there resident memory is capped. The timeout only
    // turns a hang into a failure.
    ProcessResult convertWithLittleMemory(const std::string& frame0,
                                          const std::string& frame1 = "good_1.exr") {
#if defined(__SANITIZE_ADDRESS__)
        const std::string limit =
            "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=256\"";
#else
        const std::string limit = "ulimit -v 262144";
#endif
        return test::runProgram("/usr/bin/timeout",
                                {"-s", "KILL", "120", TANDREL_BINARY, frame0, frame1, "good_2.exr",
                                 "good_3.exr", "out"},
                                dir.path(), limit);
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
            EXPECT_EQ(static_cast<std::uint64_t>(header.tellg()) + width * height * 4, bytes.size())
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
        at += std::strlen(&bytes[at]) + 1;  // name
        at += std::strlen(&bytes[at]) + 1;  // type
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
    // A real picture under a frame's name: a grey PNG is a frame format of its
    // own, read by its extension, so its bytes named .exr are no OpenEXR frame.
    ASSERT_EQ(test::runProgram(
                  TANDREL_BINARY,
                  {"good_0.exr", "good_1.exr", "good_2.exr", "good_3.exr", "png", "2e7", "png"},
                  dir.path())
                  .exitStatus,
              0);
    std::filesystem::rename(dir / "png_int.png", dir / "picture.exr");
    for (const char* file : {"missing.exr", "folder.exr", "empty.exr", "text.exr", "picture.exr"}) {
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

// Every refusal the reader makes, as the whole line the user reads.
TEST_F(BadInputTest, RefusedFramesAreNamedOnceWithAPlainReason) {
    writeFrames("good", {"--size", "8x6", "--compression", "none", "--channels", "r"});
    writeFrames("deep", {"--size", "8x6", "--deep"});
    writeFrames("subsampled", {"--size", "8x6", "--subsample"});
    test::writeDeepExr(dir / "deep_z.exr", 8, 6, {"R", "Z"});
    test::writeDeepExr(dir / "deep_only_z.exr", 8, 6, {"Z"});
    std::filesystem::create_directory(dir / "folder.exr");
    ASSERT_EQ(::mkfifo((dir / "pipe.exr").c_str(), 0600), 0);
    test::writeBytes(dir / "empty.exr", {});
    const std::string text = "R,G,B\n0.5,0.5,0.5\n";
    test::writeBytes(dir / "text.exr", {text.begin(), text.end()});
    const std::vector<char> good = test::readBytes(dir / "good_0.exr");
    test::writeBytes(dir / "cut_header.exr", {good.begin(), good.begin() + 20});
    test::writeBytes(dir / "cut_pixels.exr", {good.begin(), good.end() - 10});

    const struct {
        std::string file;
        std::string line;
    } cases[] = {
        {"missing.exr", "no such file"},
        {"folder.exr", "not a regular file (a directory); frames are read from files"},
        {"pipe.exr", "not a regular file (a FIFO); frames are read from files"},
        {"/dev/null", "not a regular file (a character device); frames are read from files"},
        {"empty.exr", "not an OpenEXR file (empty)"},
        {"text.exr", "not an OpenEXR file"},
        {"cut_header.exr", "truncated inside its header"},
        {"cut_pixels.exr", "truncated inside its pixel data"},
        {"deep_0.exr", "deep image: raw frames are flat"},
        {"deep_z.exr", "deep image: raw frames are flat"},
        {"deep_only_z.exr", "deep image: raw frames are flat"},
        {"subsampled_0.exr",
         "channel \"R\" is stored at 2x2 sampling; raw frames need one value per pixel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A FIFO must be refused, never opened and waited on.
        const ProcessResult result = convertWithLittleMemory(c.file);
        expectRejected(result, c.file);
        EXPECT_EQ(result.err, "tandrel: " + c.file + ": " + c.line + "\n");
    }
}

TEST_F(BadInputTest, ALinkToAFrameIsReadAsTheFrame) {
    writeFrames("good", {"--size", "8x6"});
    std::filesystem::create_symlink("good_0.exr", dir / "link.exr");
    const ProcessResult result = convert("link.exr");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(maps().size(), 4u);
}

// Frames stored under another channel or in another part convert into the
// maps the plain frames give, byte for byte; a part that is not there is
// named with the parts that are.
TEST_F(BadInputTest, ChannelAndPartChoicesConvertLikeThePlainFrames) {
    const auto framesAt = [](const std::string& prefix) {
        std::vector<std::string> paths;
        for (int k = 0; k < 4; ++k) paths.push_back(prefix + "_" + std::to_string(k) + ".exr");
        return paths;
    };
    for (int k = 0; k < 4; ++k) {
        test::ExrFixture frame;
        frame.width = 7;
        frame.height = 5;
        frame.originX = 3;
        frame.originY = -2;
        std::vector<float> values(35);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] =
                0.5f + 0.25f * std::sin(0.7f * float(i) + 1.5f * float(k)) + 1e-3f * float(i);
        }
        const std::vector<float> other(values.rbegin(), values.rend());
        const std::string name = "_" + std::to_string(k) + ".exr";
        frame.channels = {{"R", values}};
        test::writeExr(dir / ("plain" + name), frame);
        frame.channels = {{"R", other}, {"Y", values}};
        test::writeExr(dir / ("grey" + name), frame);
        frame.channels = {{"left.R", values}, {"right.R", other}};
        test::writeExr(dir / ("layer" + name), frame);
        test::ExrFixture preview = frame;
        preview.channels = {{"R", other}};
        frame.channels = {{"R", values}};
        frame.tiled = true;
        test::writeMultiPartExr(dir / ("parts" + name), {{"preview", preview}, {"frame", frame}});
    }
    const auto run = [&](std::vector<std::string> options, const std::string& prefix,
                         const std::string& out) {
        const std::vector<std::string> frames = framesAt(prefix);
        options.insert(options.end(), frames.begin(), frames.end());
        options.push_back(out);
        return test::runProgram(TANDREL_BINARY, options, dir.path());
    };
    ASSERT_EQ(run({}, "plain", "reference").exitStatus, 0);
    const struct {
        std::vector<std::string> options;
        std::string prefix;
    } choices[] = {
        {{"--channel", "Y"}, "grey"},
        {{"--channel=left.R", "--part", "0"}, "layer"},
        {{"--part", "1"}, "parts"},
        {{"--part=frame", "--channel", "R"}, "parts"},
    };
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.prefix + " " + choice.options[0]);
        const ProcessResult result = run(choice.options, choice.prefix, "chosen");
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> reference = test::mapFileNames("reference", "cimg");
        const std::vector<std::string> chosen = test::mapFileNames("chosen", "cimg");
        for (std::size_t m = 0; m < chosen.size(); ++m) {
            EXPECT_EQ(test::readBytes(dir / chosen[m]), test::readBytes(dir / reference[m]))
                << chosen[m];
        }
    }
    const ProcessResult missing = run({"--part", "2"}, "parts", "none");
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_EQ(missing.err,
              "tandrel: parts_0.exr: no part 2; the file has parts 0 \"preview\", 1 \"frame\"\n");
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
        {"--compression", "none"},
        {"--compression", "rle", "--type", "half"},
        {"--compression", "zips"},
        {"--compression", "zip", "--type", "uint"},
        {"--compression", "piz"},
        {"--compression", "pxr24"},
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

// A table entry that points past the end of the file is damage: the reader
// does not rebuild the table by scanning the file for blocks.
TEST_F(BadInputTest, OffsetTableOutsideTheFileIsRejected) {
    writeFrames("good", {"--size", "8x6", "--compression", "zip"});
    std::vector<char> bytes = test::readBytes(dir / "good_0.exr");
    const std::uint64_t beyond = bytes.size() + 4096;
    std::memcpy(&bytes[headerEnd(bytes)], &beyond, sizeof beyond);
    test::writeBytes(dir / "table.exr", bytes);
    expectRejected(convert("table.exr"), "table.exr");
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
        {"damaged-uninit-1.exr", "no compression attribute, offsets outside the file"},
        {"damaged-uninit-2.exr", "no compression attribute, offsets outside the file"},
        {"damaged-uninit-3.exr", "channel list larger than the file, DWA block"},
        {"chunk-offset-outside-file.exr", "no lineOrder attribute, offsets outside the file"},
    };
    for (const auto& [file, damage] : kept) {
        SCOPED_TRACE(std::string(file) + ": " + damage);
        std::filesystem::copy_file(regressions / file, dir / "found.exr",
                                   std::filesystem::copy_options::overwrite_existing);
        expectRejected(convert("found.exr"), "found.exr");
    }
}

// Headers whose data window a small file cannot hold, in every layout the
// pixel reader sizes tables for: scanline and tiled, every level mode,
// multi-part with the bad header in a part that is not read, every
// compression. Each must be refused before any table or frame of that size
// is allocated.
struct HeaderCase {
    std::string label;
    std::vector<RawPart> parts;
    std::size_t offsets = 1;  // chunk offsets written per part
    std::size_t padding = 64;
};

std::vector<HeaderCase> headersAskingForTooMuch() {
    std::vector<HeaderCase> cases;
    RawPart rows;  // 1 x 2147483644 in 85 bytes: channels and data window only
    rows.minY = -1073741821;
    rows.maxY = 1073741822;
    rows.onlyChannelsAndWindow = true;
    cases.push_back({"85 bytes, 1x2147483644", {rows}, 0, 0});
    rows.onlyChannelsAndWindow = false;
    cases.push_back({"1x2147483644", {rows}, 0, 0});
    // Scanlines a chunk holds, by coding: none, rle, zips, zip, piz, pxr24,
    // b44, b44a, dwaa, dwab.
    const std::size_t linesPerChunk[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    for (std::uint8_t compression = 0; compression <= 9; ++compression) {
        const std::string coding = " coding " + std::to_string(compression);
        RawPart part;
        part.compression = compression;
        part.maxX = 0;
        part.maxY = 99999999;
        cases.push_back({"1x100000000 rows" + coding, {part}});
        part.maxX = 1 << 30;
        part.maxY = 0;
        cases.push_back({"2^30 columns" + coding, {part}});
        part.maxX = 46338;
        part.maxY = 46338;
        cases.push_back({"46339x46339" + coding, {part}});
        // Every chunk listed: only the pixels' size gives it away.
        part.maxX = (1 << 22) - 1;
        part.maxY = 127;
        const std::size_t chunks =
            (128 + linesPerChunk[compression] - 1) / linesPerChunk[compression];
        cases.push_back(
            {"2^22x128 in " + std::to_string(chunks) + " chunks" + coding, {part}, chunks});
    }
    const struct {
        TileLevels levels;
        TileRounding rounding;
        const char* name;
    } modes[] = {{TileLevels::One, TileRounding::Down, "one level"},
                 {TileLevels::Mipmap, TileRounding::Down, "mipmap down"},
                 {TileLevels::Mipmap, TileRounding::Up, "mipmap up"},
                 {TileLevels::Ripmap, TileRounding::Down, "ripmap down"},
                 {TileLevels::Ripmap, TileRounding::Up, "ripmap up"}};
    for (const auto& mode : modes) {
        RawPart part;
        part.tiled = true;
        part.levels = mode.levels;
        part.rounding = mode.rounding;
        part.compression = 4;  // piz: no expansion bound, the tile count alone
        part.tileWidth = part.tileHeight = 1;
        part.maxX = 99999;
        part.maxY = 0;
        cases.push_back({std::string("1x1 tiles over 100000x1, ") + mode.name, {part}});
        part.tileWidth = part.tileHeight = 64;
        part.maxX = part.maxY = 1 << 20;
        cases.push_back({std::string("64x64 tiles over 2^20x2^20, ") + mode.name, {part}});
    }
    RawPart frame;  // part 0, the one read: a plain 8x6 header
    frame.maxX = 7;
    frame.maxY = 5;
    frame.name = "frame";
    frame.chunkCount = 6;
    RawPart other = frame;
    other.name = "other";
    other.maxY = 99999999;
    other.chunkCount = 100000000;
    cases.push_back({"part 1 of 1x100000000 rows", {frame, other}, 6});
    other.maxY = 5;
    other.chunkCount = 2000000000;
    cases.push_back({"part 1 declaring 2000000000 chunks", {frame, other}, 6});
    other.tiled = true;
    other.tileWidth = other.tileHeight = 1;
    other.maxX = other.maxY = 46339;
    other.chunkCount = 46340 * 46340;
    cases.push_back({"part 1 of 46340x46340 1x1 tiles", {frame, other}, 6});
    return cases;
}

TEST_F(BadInputTest, HeadersAskingForMoreThanTheFileHoldsAreRefusedInLittleMemory) {
    writeFrames("good", {"--size", "8x6"});
    for (const HeaderCase& c : headersAskingForTooMuch()) {
        SCOPED_TRACE(c.label);
        test::writeBytes(dir / "huge.exr", test::exrBytes(c.parts, c.offsets, c.padding));
        // Refused by the header checks, before the pixel reader opens the
        // file; also as a later frame, after a good one was read.
        for (const ProcessResult& result : {convertWithLittleMemory("huge.exr"),
                                            convertWithLittleMemory("good_0.exr", "huge.exr")}) {
            expectRejected(result, "huge.exr");
            EXPECT_TRUE(result.err.rfind("tandrel: huge.exr: damaged header: ", 0) == 0 ||
                        result.err.rfind("tandrel: huge.exr: a data window of ", 0) == 0)
                << result.err;
        }
    }
}

// The bounds come from the file's size, not from a largest width or height.
TEST_F(BadInputTest, LargeFramesInSmallFilesStillConvertInLittleMemory) {
    const std::vector<std::vector<std::string>> layouts = {
        {"--size", "16384x2", "--compression", "none"},
        {"--size", "16384x2", "--compression", "zip", "--channels", "r"},
        {"--size", "16384x2", "--compression", "dwab"},
        {"--size", "16384x2", "--compression", "piz", "--tiled", "256x1", "--multipart"},
        {"--size", "2x16384", "--compression", "rle"},
    };
    for (const std::vector<std::string>& layout : layouts) {
        SCOPED_TRACE(layout[1] + " " + layout[3]);
        writeFrames("good", layout);
        const ProcessResult result = convertWithLittleMemory("good_0.exr");
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(maps().size(), 4u);
        removeMaps();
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
            SCOPED_TRACE(layout[1] + " byte " + std::to_string(at) + " ^ " + std::to_string(mask));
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

// The parts of a file have names of their own (OpenEXR's library refuses a
// file whose parts share one): refused whichever part is asked for.
TEST_F(BadInputTest, PartsOfOneNameAreRejected) {
    writeFrames("good", {"--size", "8x6"});
    RawPart part;
    part.maxX = 7;
    part.maxY = 5;
    part.name = "frame";
    part.chunkCount = 6;
    test::writeBytes(dir / "twins.exr", test::exrBytes({part, part}, 6, 6 * (8 + 8 * 4)));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--part", "frame"}, {"--part", "1"}}) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<std::string> arguments = options;
        for (const char* frame : {"twins.exr", "good_1.exr", "good_2.exr", "good_3.exr", "out"}) {
            arguments.push_back(frame);
        }
        const ProcessResult result = test::runProgram(TANDREL_BINARY, arguments, dir.path());
        expectRejected(result, "twins.exr");
        EXPECT_NE(result.err.find("parts 0 and 1 are both named \"frame\""), std::string::npos)
            << result.err;
    }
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
