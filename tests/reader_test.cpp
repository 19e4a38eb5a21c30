// The reader against small files written here with OpenEXR itself.
#include "core_pixels.hpp"
#include "tandrel/input/frame_file.hpp"
#include "zip_blocks.hpp"
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/input/frames.hpp"
#include "tandrel/family/threads.hpp"

#include <ImfFrameBuffer.h>
#include <ImfInputFile.h>
#include <gtest/gtest.h>
#include <half.h>
#include <openexr.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tandrel {
namespace {

using test::ExrChannel;
using test::ExrFixture;
using test::TempDir;

// Each value encodes its own position: with the default start, index i holds i + 1, so ramp(15)
// ends in 15. A sample that lands in the wrong place therefore shows up as a wrong number.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
    std::vector<float> values(n);
    std::iota(values.begin(), values.end(), start);
    return values;
}

// The sizes start at -1, which no real frame can have, so a reader that left them unset could not
// pass a size check by accident.
struct Read {
    ChannelBuffer r, g, b, a;
    int width = -1, height = -1;
    ChannelReport report;
};

// Asks for all four channels and the report in one call. It catches nothing, so a Failure from the
// reader passes straight through to the calling test, which the damaged-file test relies on.
Read readAll(const std::string& path) {
    Read read;
    readRgbaChannels(path, &read.r, &read.g, &read.b, &read.a, read.width, read.height,
                     &read.report);
    return read;
}

TEST(Reader, ReadsTheDataWindowNotTheDisplayWindow) {
    TempDir dir;
    ExrFixture fixture;
    fixture.width = 5;
    fixture.height = 3;
    // An origin far from (0, 0) makes the two windows distinguishable: the expected 5x3 size and
    // the buffer indices below count from this corner, not from the image's own (0, 0).
    fixture.originX = 100;
    fixture.originY = 50;
    fixture.channels = {
        {"R", ramp(15)}, {"G", ramp(15, 100)}, {"B", ramp(15, 200)}, {"A", ramp(15, 300)}};
    test::writeExr(dir / "f.exr", fixture);

    const Read read = readAll(dir / "f.exr");
    EXPECT_EQ(read.width, 5);
    EXPECT_EQ(read.height, 3);
    ASSERT_EQ(read.r.width(), 5);
    EXPECT_EQ(read.r(0, 0), 1.0f);  // pixel (100, 50)
    // Buffers are indexed (column, row) in row order: column 4 of row 2 is index 2 * 5 + 4 = 14,
    // which the ramp filled with 15. Likewise b(0, 1) is index 5, hence 200 + 5.
    EXPECT_EQ(read.r(4, 2), 15.0f);
    EXPECT_EQ(read.g(1, 0), 101.0f);
    EXPECT_EQ(read.b(0, 1), 205.0f);
    EXPECT_EQ(read.a(4, 2), 314.0f);
    EXPECT_TRUE(read.report.missing.empty());
}

TEST(Reader, HalfFloatRedArrivesAsEqualFloats) {
    TempDir dir;
    ExrFixture fixture;
    fixture.width = 4;
    // All four values are exactly representable as half, so the comparison can demand equality.
    // 65504 is the largest finite half, and the last value is the half nearest to 0.1.
    fixture.channels = {{"R", {0.5f, -2.0f, 65504.0f, 0.0999755859375f}, Imf::HALF}};
    test::writeExr(dir / "f.exr", fixture);
    const Read read = readAll(dir / "f.exr");
    EXPECT_EQ(std::vector<float>(read.r.begin(), read.r.end()),
              (std::vector<float>{0.5f, -2.0f, 65504.0f, 0.0999755859375f}));
}

TEST(Reader, LuminanceOnlyFileReadsAsZerosAndSaysSo) {
    TempDir dir;
    ExrFixture fixture;
    fixture.width = 3;
    fixture.height = 2;
    fixture.channels = {{"Y", ramp(6)}};
    test::writeExr(dir / "f.exr", fixture);
    const Read read = readAll(dir / "f.exr");
    // A maximum and a minimum that are both zero prove that every sample is zero, and the size
    // check shows that the missing channels still get full 3x2 buffers.
    for (const ChannelBuffer* buffer : {&read.r, &read.g, &read.b, &read.a}) {
        EXPECT_EQ(buffer->size(), 6u);
        EXPECT_EQ(buffer->max(), 0.0f);
        EXPECT_EQ(buffer->min(), 0.0f);
    }
    EXPECT_EQ(read.report.missing, (std::vector<std::string>{"R", "G", "B", "A"}));
    EXPECT_EQ(read.report.present, (std::vector<std::string>{"Y"}));
}

TEST(Reader, OnePixelWindowAndTiledFile) {
    TempDir dir;
    ExrFixture onePixel;
    // A negative window corner must not leak into the buffer index: the single pixel is still
    // element 0.
    onePixel.originX = -7;
    onePixel.originY = 9;
    onePixel.channels = {{"R", {42.0f}}};
    test::writeExr(dir / "one.exr", onePixel);
    const Read one = readAll(dir / "one.exr");
    EXPECT_EQ(one.width, 1);
    EXPECT_EQ(one.height, 1);
    EXPECT_EQ(one.r[0], 42.0f);

    ExrFixture tiled;
    // Nine columns split into tiles of 4, 4 and 1, and six rows into 4 and 2, so the right and
    // bottom tiles are partial. The ramp comparison at the end fails if any tile is put at the
    // wrong place or with the wrong row length.
    tiled.width = 9;  // not a multiple of the 4x4 tiles
    tiled.height = 6;
    tiled.originX = 3;
    tiled.tiled = true;
    tiled.channels = {{"R", ramp(54)}};
    test::writeExr(dir / "tiled.exr", tiled);
    const Read read = readAll(dir / "tiled.exr");
    EXPECT_EQ(std::vector<float>(read.r.begin(), read.r.end()), ramp(54));
}

TEST(Reader, SkipsChannelsWithoutBuffer) {
    TempDir dir;
    test::writeRedFrame(dir / "f.exr", 2, 2, {1, 2, 3, 4});
    ChannelBuffer red;
    int width = 0, height = 0;
    // A null buffer means the channel is not wanted, and the report argument can be left out as
    // well. Red must still come through unchanged.
    readRgbaChannels(dir / "f.exr", &red, nullptr, nullptr, nullptr, width, height);
    EXPECT_EQ(std::vector<float>(red.begin(), red.end()), (std::vector<float>{1, 2, 3, 4}));
}

TEST(Reader, DamagedFilesAreErrorsNamingTheFileOnce) {
    TempDir dir;
    test::writeRedFrame(dir / "good.exr", 64, 64, ramp(64 * 64));
    const std::vector<char> bytes = test::readBytes(dir / "good.exr");
    // Keeps the first three quarters of a valid file, so the beginning still looks like OpenEXR
    // and only the tail is gone, unlike the text file, which is wrong from its first byte.
    std::vector<char> truncated(bytes.begin(), bytes.begin() + bytes.size() * 3 / 4);
    test::writeBytes(dir / "truncated.exr", truncated);
    test::writeBytes(dir / "text.exr", {'h', 'e', 'l', 'l', 'o', '\n'});

    for (const char* name : {"truncated.exr", "text.exr", "missing.exr"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        try {
            readAll(path);
            // Reached only if the reader accepted the file. ADD_FAILURE records that without
            // leaving the test, so the remaining names are still tried.
            ADD_FAILURE() << "no error";
        } catch (const Failure& e) {
            // rfind with position 0 can match only at the start, which makes this a test that the
            // message begins with the path, a colon and a space.
            EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
            EXPECT_EQ(e.exitStatus(), 2);
            EXPECT_EQ(e.subject(), path);
            // The message already opens with the path, so a reason that repeated the file name
            // would name it twice.
            EXPECT_EQ(e.reason().find(name), std::string::npos) << e.reason();
        }
    }
}

// The header checks bound each coding's expansion; a constant frame is the
// most a coder can compress, and must still read, exactly.
TEST(ReadFrame, ConstantFramesOfEveryCodingStillRead) {
    TempDir dir;
    const int width = 4096;
    const int height = 256;  // one whole chunk of the coding with the most lines
    // Walks the library's enumeration by number up to its own count, so a coding added by a newer
    // OpenEXR is tested without a change here.
    for (int coding = Imf::NO_COMPRESSION; coding < Imf::NUM_COMPRESSION_METHODS; ++coding) {
        for (const Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
            for (const bool tiled : {false, true}) {
                SCOPED_TRACE("coding " + std::to_string(coding) +
                             (type == Imf::HALF ? " half" : " float") + (tiled ? " tiled" : ""));
                ExrFixture fixture;
                fixture.width = width;
                fixture.height = height;
                fixture.compression = static_cast<Imf::Compression>(coding);
                fixture.tiled = tiled;
                // The frame is exactly one row of 16 whole tiles, as 4096 / 256 = 16, so no
                // partial tile lowers the compression.
                fixture.tileSize = 256;
                fixture.channels = {
                    {"R", std::vector<float>(std::size_t(width) * height, 0.0f), type}};
                test::writeExr(dir / "constant.exr", fixture);
                // Declared inside the loops so that a failed read cannot pass the checks below
                // with samples left from the previous combination.
                Image frame;
                EXPECT_NO_THROW(readFrame(dir / "constant.exr", {}, frame));
                EXPECT_EQ(frame.size(), std::size_t(width) * height);
                EXPECT_EQ(frame.max(), 0.0f);
                EXPECT_EQ(frame.min(), 0.0f);
            }
        }
    }
}

// The ZIP predictor undone 32 and 16 bytes at a time gives the plain running
// sum, whatever the size's remainder and wherever the lanes' halves meet.
TEST(ReadFrame, ZipPredictorIsTheRunningSumAtEveryWidth) {
    std::uint32_t state = 2027;
    for (const std::size_t size :
         {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100, 1000, 100003}) {
        std::vector<std::uint8_t> bytes(size), expected(size);
        std::uint8_t sum = 128;
        for (std::size_t i = 0; i < size; ++i) {
            state = state * 1664525u + 1013904223u;
            bytes[i] = std::uint8_t(state >> 24);
            sum = std::uint8_t(i == 0 ? bytes[0] : sum + bytes[i] - 128);
            expected[i] = sum;
        }
        for (const bool widest : {true, false}) {
            std::vector<std::uint8_t> undone = bytes;
            undoZipPredictor(undone.data(), size, widest);
            EXPECT_EQ(undone, expected) << size << " bytes, widest " << widest;
        }
    }
}

// A ZIP block's channels as the decoder finds them: line after line, each
// channel present on the line (a channel sampled every ySampling lines is on
// the lines that are multiples of it), its samples one after the other.
struct BlockLayout {
    const char* what;
    int width;
    int lines;
    std::vector<StoredSample> channels;
    std::vector<int> ySampling;  // per channel; none: every line
    std::vector<std::size_t> read;
};

std::size_t bytesOf(StoredSample type) { return type == StoredSample::half ? 2 : 4; }

// The samples read from a ZIP block's inflated bytes without undoing the
// predictor over the other channels are those of the steps one after the
// other (a plain running sum, the halves interleaved, each sample
// converted: halves by Imath), for every layout, on noise (every kind of
// half, NaNs among them) and on smooth values, by the widest loops and the
// narrow ones.
TEST(ReadFrame, ZipRunsStoreWhatTheStepsStore) {
    using S = StoredSample;
    const BlockLayout layouts[] = {
        {"one half channel, one line (ZIPS)", 641, 1, {S::half}, {}, {0}},
        {"half RGBA, the last read", 1920, 16, {S::half, S::half, S::half, S::half}, {}, {3}},
        {"half RGBA, the first read", 37, 16, {S::half, S::half, S::half, S::half}, {}, {0}},
        {"float, half, uint, the middle read", 100, 16, {S::float32, S::half, S::uint32}, {}, {1}},
        {"float RGBA, two read",
         33,
         16,
         {S::float32, S::float32, S::float32, S::float32},
         {},
         {1, 3}},
        {"uint then half, odd width, the uint read", 45, 3, {S::uint32, S::half}, {}, {0}},
        {"every channel read", 31, 2, {S::half, S::float32, S::uint32}, {}, {0, 1, 2}},
        {"channels on every other line around the one read",
         64,
         16,
         {S::half, S::half, S::float32},
         {2, 1, 2},
         {1}},
        {"more lines read than the carries kept on the stack",
         5,
         300,
         {S::half, S::float32},
         {},
         {0, 1}},
    };
    std::uint32_t state = 99;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return std::uint8_t(state >> 24);
    };
    for (const BlockLayout& layout : layouts) {
        // Where each line of each channel lies in the block, in storage order.
        struct Line {
            std::size_t offset;
            std::size_t channel;
            int line;
        };
        std::vector<Line> lines;
        std::size_t size = 0;
        for (int line = 0; line < layout.lines; ++line) {
            for (std::size_t c = 0; c < layout.channels.size(); ++c) {
                const int sampling = layout.ySampling.empty() ? 1 : layout.ySampling[c];
                if (line % sampling != 0) continue;
                lines.push_back({size, c, line});
                size += std::size_t(layout.width) * bytesOf(layout.channels[c]);
            }
        }
        for (const bool smooth : {false, true}) {
            // Noise: any inflated bytes. Smooth: halves in [1, 2) and floats
            // and uints of the same bytes, coded as the writer codes them.
            std::vector<std::uint8_t> inflated(size);
            if (smooth) {
                std::vector<std::uint8_t> stored(size);
                for (std::size_t i = 0; i < size; i += 2) {
                    stored[i] = std::uint8_t(i / 2 * 7);
                    stored[i + 1] = std::uint8_t(0x3c | (i / 2 / 97) % 4);
                }
                for (std::size_t i = 0; i < size; ++i) {
                    inflated[i % 2 == 0 ? i / 2 : (size + 1) / 2 + i / 2] = stored[i];
                }
                for (std::size_t i = size - 1; i > 0; --i) {
                    inflated[i] = std::uint8_t(inflated[i] - inflated[i - 1] + 128);
                }
            } else {
                for (std::uint8_t& byte : inflated) byte = next();
            }
            // The steps, plainly.
            std::vector<std::uint8_t> undone = inflated, stored(size);
            for (std::size_t i = 1; i < size; ++i) {
                undone[i] = std::uint8_t(undone[i - 1] + undone[i] - 128);
            }
            for (std::size_t i = 0; i < size; ++i) {
                stored[i] = undone[i % 2 == 0 ? i / 2 : (size + 1) / 2 + i / 2];
            }
            // The vector steps over the whole block, the microbenchmarks'
            // reference, agree.
            std::vector<std::uint8_t> stepped = inflated, interleaved(size);
            undoZipPredictor(stepped.data(), size);
            interleaveZipHalves(stepped.data(), size, interleaved.data());
            EXPECT_EQ(interleaved, stored) << layout.what;
            const std::size_t plane = std::size_t(layout.width) * std::size_t(layout.lines);
            std::vector<std::vector<std::uint32_t>> expected(layout.channels.size()),
                got(layout.channels.size());
            std::vector<SampleRun> runs;
            for (const std::size_t c : layout.read) {
                // Samples no run stores keep what was there.
                expected[c].assign(plane, 0xdeadbeefu);
                got[c].assign(plane, 0xdeadbeefu);
            }
            for (const Line& line : lines) {
                if (expected[line.channel].empty()) continue;
                const std::size_t first = std::size_t(line.line) * std::size_t(layout.width);
                for (std::size_t x = 0; x < std::size_t(layout.width); ++x) {
                    const std::uint8_t* bytes =
                        stored.data() + line.offset + x * bytesOf(layout.channels[line.channel]);
                    std::uint32_t bits = 0;
                    switch (layout.channels[line.channel]) {
                    case S::half: {
                        half value;
                        value.setBits(std::uint16_t(bytes[0] | bytes[1] << 8));
                        bits = std::bit_cast<std::uint32_t>(float(value));
                        break;
                    }
                    case S::float32:
                        std::memcpy(&bits, bytes, 4);
                        break;
                    case S::uint32: {
                        std::uint32_t whole = 0;
                        std::memcpy(&whole, bytes, 4);
                        bits = std::bit_cast<std::uint32_t>(float(whole));
                        break;
                    }
                    }
                    expected[line.channel][first + x] = bits;
                }
                runs.push_back({line.offset, std::size_t(layout.width),
                                layout.channels[line.channel],
                                reinterpret_cast<float*>(got[line.channel].data() + first)});
            }
            for (const bool widest : {true, false}) {
                for (const std::size_t c : layout.read) got[c].assign(plane, 0xdeadbeefu);
                storeZipRuns(inflated.data(), size, runs, widest);
                for (const std::size_t c : layout.read) {
                    const auto differ =
                        std::mismatch(got[c].begin(), got[c].end(), expected[c].begin());
                    EXPECT_TRUE(differ.first == got[c].end())
                        << layout.what << (smooth ? ", smooth" : ", noise") << ", widest " << widest
                        << ": channel " << c << ", sample " << (differ.first - got[c].begin())
                        << ": 0x" << std::hex << (differ.first == got[c].end() ? 0u : *differ.first)
                        << ", expected 0x" << (differ.first == got[c].end() ? 0u : *differ.second);
                }
            }
        }
    }
}

// Every half, as a block stores it, converts to the float Imath's half gives:
// zeros, subnormals, normals, infinities and each NaN's payload (F16C quiets
// a signalling one), from an odd address and with a count that leaves a
// tail off the vector lanes, by F16C and by the plain bit operations.
TEST(ReadFrame, HalfSamplesConvertAsImathConvertsThem) {
    std::vector<std::uint8_t> bytes(1 + 2 * 65536);
    for (std::uint32_t h = 0; h < 65536; ++h) {
        bytes[1 + 2 * h] = std::uint8_t(h & 0xff);
        bytes[2 + 2 * h] = std::uint8_t(h >> 8);
    }
    for (const std::size_t count : {std::size_t{65536}, std::size_t{65533}}) {
        for (const bool widest : {true, false}) {
            std::vector<float> floats(count);
            halfSamplesToFloats(bytes.data() + 1, count, floats.data(), widest);
            std::size_t mismatches = 0;
            for (std::uint32_t h = 0; h < count; ++h) {
                half value;
                value.setBits(std::uint16_t(h));
                const float expected = value;
                if (std::bit_cast<std::uint32_t>(floats[h]) !=
                        std::bit_cast<std::uint32_t>(expected) &&
                    ++mismatches <= 3) {
                    ADD_FAILURE() << "half 0x" << std::hex << h << ": 0x"
                                  << std::bit_cast<std::uint32_t>(floats[h]) << ", Imath 0x"
                                  << std::bit_cast<std::uint32_t>(expected);
                }
            }
            EXPECT_EQ(mismatches, 0u) << count << " halves, widest " << widest;
        }
    }
}

// ZIP blocks are decoded by tandrel's own routine (the library's only for a
// block it does not take): half and float, odd sizes (an odd number of bytes in
// a block), scanlines and tiles, noise and smooth ramps, each channel read bit
// for bit as OpenEXR's C++ reader reads it.
TEST(ReadFrame, ZipBlocksReadAsOpenExrReadsThem) {
    TempDir dir;
    const int width = 37, height = 45;
    const std::size_t count = std::size_t(width) * height;
    std::vector<float> noise(count), smooth(count), whole(count);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        noise[i] = float(state >> 8) / float(1 << 24) * 200.0f - 100.0f;
        smooth[i] = 0.25f * float(i % std::size_t(width)) + 3.0f;
        whole[i] = float(state >> 20);
    }
    for (const Imf::Compression coding : {Imf::ZIP_COMPRESSION, Imf::ZIPS_COMPRESSION}) {
        for (const bool tiled : {false, true}) {
            SCOPED_TRACE(std::string(coding == Imf::ZIP_COMPRESSION ? "zip" : "zips") +
                         (tiled ? " tiled" : ""));
            ExrFixture fixture;
            fixture.width = width;
            fixture.height = height;
            fixture.compression = coding;
            fixture.tiled = tiled;
            fixture.tileSize = 16;
            fixture.channels = {{"A", whole, Imf::FLOAT},
                                {"B", smooth, Imf::HALF},
                                {"G", noise, Imf::FLOAT},
                                {"R", noise, Imf::HALF}};
            const std::string path = dir / "zip.exr";
            test::writeExr(path, fixture);
            Imf::InputFile input(path.c_str());
            Imf::FrameBuffer buffer;
            const std::size_t channels = fixture.channels.size();
            std::vector<std::vector<float>> expected(channels, std::vector<float>(count));
            for (std::size_t c = 0; c < channels; ++c) {
                buffer.insert(fixture.channels[c].name,
                              Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(expected[c].data()),
                                         sizeof(float), sizeof(float) * std::size_t(width)));
            }
            input.setFrameBuffer(buffer);
            input.readPixels(0, height - 1);
            for (std::size_t c = 0; c < channels; ++c) {
                Image frame;
                FrameSelection selection;
                selection.channel = fixture.channels[c].name;
                readFrame(path, selection, frame);
                ASSERT_EQ(frame.size(), count);
                EXPECT_EQ(std::memcmp(frame.data(), expected[c].data(), count * sizeof(float)), 0)
                    << "channel " << fixture.channels[c].name;
            }
        }
    }
}

// A ZIP block stored in more bytes than its pixels: OpenEXR's C++ reader
// takes its first bytes as stored pixels, its core library inflates it, so
// the file would give two frames. Refused, in a short last block as in a
// full one.
TEST(ReadFrame, ACodedBlockLongerThanItsPixelsIsRefused) {
    TempDir dir;
    const int width = 2;
    for (const int height : {17, 16}) {
        SCOPED_TRACE(height);
        ExrFixture fixture;
        fixture.width = width;
        fixture.height = height;
        fixture.compression = Imf::ZIP_COMPRESSION;
        fixture.channels = {{"R", ramp(std::size_t(width) * height, 0.5f), Imf::FLOAT}};
        const std::string path = dir / "long.exr";
        test::writeExr(path, fixture);
        // The last block's pixels in ZIP's coding (halves interleaved, then
        // differences), deflated and padded past their size.
        const std::size_t lines = std::size_t(height - (height - 1) / 16 * 16);
        std::vector<float> last(lines * width);
        for (std::size_t i = 0; i < last.size(); ++i) last[i] = float(i) + 100.0f;
        const auto* raw = reinterpret_cast<const unsigned char*>(last.data());
        const std::size_t size = last.size() * sizeof(float);
        std::vector<unsigned char> coded(size);
        for (std::size_t i = 0; i < size; ++i) {
            coded[i % 2 == 0 ? i / 2 : (size + 1) / 2 + i / 2] = raw[i];
        }
        for (std::size_t i = size - 1; i > 0; --i)
            coded[i] = (coded[i] - coded[i - 1] + 384) & 0xff;
        uLongf packedSize = compressBound(uLong(size));
        std::vector<unsigned char> packed(packedSize);
        ASSERT_EQ(compress(packed.data(), &packedSize, coded.data(), uLong(size)), Z_OK);
        packed.resize(std::max<std::size_t>(packedSize, size) + 1, 0);
        // The last block ends the file: its line number, its size, its bytes.
        exr_context_t context = nullptr;
        ASSERT_EQ(exr_start_read(&context, path.c_str(), nullptr), EXR_ERR_SUCCESS);
        exr_chunk_info_t chunk{};
        ASSERT_EQ(exr_read_scanline_chunk_info(context, 0, (height - 1) / 16 * 16, &chunk),
                  EXR_ERR_SUCCESS);
        exr_finish(&context);
        std::vector<char> bytes = test::readBytes(path);
        ASSERT_EQ(chunk.data_offset + chunk.packed_size, bytes.size());
        bytes.resize(chunk.data_offset - 4);
        const auto newSize = std::int32_t(packed.size());
        const char* sizeBytes = reinterpret_cast<const char*>(&newSize);
        bytes.insert(bytes.end(), sizeBytes, sizeBytes + 4);
        bytes.insert(bytes.end(), packed.begin(), packed.end());
        test::writeBytes(path, bytes);
        Image frame;
        try {
            readFrame(path, FrameSelection{}, frame);
            ADD_FAILURE() << "read";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.subject(), path);
            // The short block is refused here, a full one by the core
            // library's check of the block's leader.
            const std::string packedBytes = std::to_string(packed.size());
            const std::string expected =
                height == 17 ? "a coded block holds " + packedBytes + " bytes, more than its " +
                                   std::to_string(size) + " bytes of pixels"
                             : "packed data size says " + packedBytes + ", must be between 0 and " +
                                   std::to_string(size);
            EXPECT_EQ(failure.reason().rfind("damaged pixel data: ", 0), 0u) << failure.reason();
            EXPECT_NE(failure.reason().find(expected), std::string::npos) << failure.reason();
        }
    }
}

// Values that survive no conversion by accident: negative, fractional, large.
std::vector<float> frameValues(std::size_t n, float scale) {
    std::vector<float> values(n);
    // The quadratic term makes the steps uneven, so a shifted read does not look like a constant
    // offset. With scale 0.37 the first value is -7.25 * 0.37 = -2.6825.
    for (std::size_t i = 0; i < n; ++i)
        values[i] = (float(i) - 7.25f) * scale + 1e-3f * float(i * i);
    return values;
}

// The size comparisons come first and short-circuit, so memcmp runs only on images of equal
// length. They also keep a 9x5 frame from matching a 5x9 one with the same samples.
bool sameBits(const Image& a, const Image& b) {
    return a.width() == b.width() && a.height() == b.height() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Raw sensor frames are grey and often stored under Y or a layer name, or in
// one part of several: each choice reads exactly what the default reads from
// the same values stored as R in a plain file.
TEST(ReadFrame, ChannelAndPartChoicesReadTheValuesTheDefaultReads) {
    TempDir dir;
    const std::vector<float> values = frameValues(9 * 5, 0.37f);
    // A decoy that differs from values at every index: the gap is (i - 7.25) * 3.37, and a whole i
    // cannot make that zero. Picking the wrong channel or part therefore cannot pass.
    const std::vector<float> other = frameValues(9 * 5, -3.0f);
    ExrFixture plain;
    plain.width = 9;
    plain.height = 5;
    plain.originX = -2;
    plain.originY = 3;
    plain.channels = {{"R", values}};
    test::writeExr(dir / "plain.exr", plain);
    Image reference;
    const FrameInfo referenceInfo = readFrame(dir / "plain.exr", {}, reference);
    // A missing channel reads as zeros, so without this check the reference itself could be blank
    // and the comparisons below would prove nothing.
    ASSERT_TRUE(referenceInfo.channelFound);

    // Copies plain and replaces only the channels and the tiling, so each file shares its size and
    // origin and can be compared with the one reference.
    const auto with = [&](std::vector<ExrChannel> channels, bool tiled = false) {
        ExrFixture fixture = plain;
        fixture.channels = std::move(channels);
        fixture.tiled = tiled;
        return fixture;
    };
    test::writeExr(dir / "grey.exr", with({{"Y", values}, {"R", other}}));
    test::writeExr(dir / "layers.exr",
                   with({{"left.R", values}, {"right.R", other}, {"phase.Y", values}}));
    test::writeExr(dir / "half.exr", with({{"R", other}, {"Y", values, Imf::HALF}}));
    // The order here sets the part numbers: preview is 0, frame is 1, tiled is 2. Part 0 holds the
    // decoy under R, so a reader that ignored the part choice would be caught.
    test::writeMultiPartExr(dir / "parts.exr", {{"preview", with({{"R", other}})},
                                                {"frame", with({{"R", values}})},
                                                {"tiled", with({{"phase.Y", values}}, true)}});

    // Each selection is a channel and a part, and an empty part leaves the part unchosen. Parts
    // are picked both by number and by name, and "0" must also work on a file that has a single
    // part.
    const struct {
        const char* file;
        FrameSelection selection;
    } cases[] = {
        {"grey.exr", {"Y", ""}},
        {"layers.exr", {"left.R", ""}},
        {"layers.exr", {"phase.Y", "0"}},
        {"parts.exr", {"R", "1"}},
        {"parts.exr", {"R", "frame"}},
        {"parts.exr", {"phase.Y", "2"}},
        {"parts.exr", {"phase.Y", "tiled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " --channel " + c.selection.channel + " --part " +
                     c.selection.part);
        Image frame;
        const FrameInfo info = readFrame(dir / c.file, c.selection, frame);
        EXPECT_TRUE(info.channelFound);
        EXPECT_TRUE(sameBits(frame, reference));
        EXPECT_EQ(info.dataWindow.minX, -2);
        EXPECT_EQ(info.dataWindow.minY, 3);
        // Window corners are inclusive, so the last column is -2 + 9 - 1 = 6 and the last row 3 +
        // 5 - 1 = 7.
        EXPECT_EQ(info.dataWindow.maxX, 6);
        EXPECT_EQ(info.dataWindow.maxY, 7);
    }

    // A half channel arrives as the equal floats, not the default's values.
    Image half;
    readFrame(dir / "half.exr", {"Y", ""}, half);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Most of these values have no exact half, so the expected number is the source rounded
        // through half and widened again. The leading :: is needed because the local image named
        // half hides the type.
        EXPECT_EQ(half[i], float(::half(values[i])));
    }
}

TEST(ReadFrame, AMissingChannelReadsAsZerosAndListsTheChannelsPresent) {
    TempDir dir;
    ExrFixture fixture;
    fixture.width = 3;
    fixture.height = 2;
    // "left.R" must not satisfy a request for "R": the name has to match whole, layer prefix
    // included.
    fixture.channels = {{"left.R", ramp(6)}, {"Y", ramp(6)}};
    test::writeExr(dir / "f.exr", fixture);
    Image frame;
    const FrameInfo info = readFrame(dir / "f.exr", {"R", ""}, frame);
    EXPECT_FALSE(info.channelFound);
    // The list comes back in byte order of the names, not in the order they were given above;
    // uppercase "Y" sorts before lowercase "left.R".
    EXPECT_EQ(info.channels, (std::vector<std::string>{"Y", "left.R"}));
    ASSERT_EQ(frame.size(), 6u);
    EXPECT_EQ(frame.min(), 0.0f);
    EXPECT_EQ(frame.max(), 0.0f);
}

TEST(ReadFrame, APartThatIsNotThereIsAnErrorNamingThePartsPresent) {
    TempDir dir;
    ExrFixture fixture;
    fixture.channels = {{"R", {1.0f}}};
    test::writeMultiPartExr(dir / "parts.exr", {{"preview", fixture}, {"frame", fixture}});
    test::writeExr(dir / "single.exr", fixture);
    // The cases cover a number one past the end, a name that differs only in case, a number too
    // large for 64 bits, which must be reported as typed and not wrap to a valid index, and a
    // single-part file, whose message has its own wording.
    const struct {
        const char* file;
        const char* part;
        const char* reason;
    } cases[] = {
        {"parts.exr", "2", "no part 2; the file has parts 0 \"preview\", 1 \"frame\""},
        {"parts.exr", "Frame", "no part Frame; the file has parts 0 \"preview\", 1 \"frame\""},
        {"parts.exr", "99999999999999999999",
         "no part 99999999999999999999; the file has parts 0 \"preview\", 1 \"frame\""},
        {"single.exr", "1", "no part 1; the file has one part: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        Image frame;
        try {
            readFrame(dir / c.file, {"R", c.part}, frame);
            ADD_FAILURE() << "no error";
        } catch (const Failure& e) {
            EXPECT_EQ(e.exitStatus(), 2);
            EXPECT_EQ(e.subject(), dir / c.file);
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
}

struct Exposures : ::testing::Test {
    TempDir dir;
    std::array<std::string, 4> paths;

    // The reading's test hooks and thread count as every other test finds them.
    void TearDown() override {
        holdFirstWorkers(0);
        setThreadCount(1);
        streamSmallFramesOnThreads(false);
    }

    // The subject of the Failure a streamed read of `paths` ends in.
    std::string streamedFailureSubject(const RowStream& stream) const {
        std::ostringstream warnings;
        Exposure exposure;
        try {
            readExposureStreamed(paths, {}, "tandrel", warnings, {}, stream, {}, exposure);
        } catch (const Failure& e) {
            return e.subject();
        }
        ADD_FAILURE() << "no error";
        return {};
    }

    // Four frames a_0.exr .. a_3.exr; frame k uses layout[k] (size, origin, channel).
    void write(const std::array<ExrFixture, 4>& layout) {
        for (std::size_t k = 0; k < 4; ++k) {
            paths[k] = dir / ("a_" + std::to_string(k) + ".exr");
            test::writeExr(paths[k], layout[k]);
        }
    }
    static ExrFixture frame(int width, int height, int originX = 0, int originY = 0,
                            const std::string& channel = "R") {
        ExrFixture fixture;
        fixture.width = width;
        fixture.height = height;
        fixture.originX = originX;
        fixture.originY = originY;
        fixture.channels = {{channel, ramp(std::size_t(width) * std::size_t(height))}};
        return fixture;
    }
    // Four frames of one coding, each its own ramp.
    static std::array<ExrFixture, 4> ramps(int width, int height, Imf::Compression compression) {
        std::array<ExrFixture, 4> layout;
        for (std::size_t k = 0; k < 4; ++k) {
            layout[k] = frame(width, height);
            layout[k].channels[0].values =
                ramp(std::size_t(width) * std::size_t(height), float(k) * 1000.0f);
            layout[k].compression = compression;
        }
        return layout;
    }
};

TEST_F(Exposures, AFrameOfAnotherSizeIsNamedWithTheFirstFrameAsReference) {
    // Frames 2 and 3 both disagree with frame 0, one in width and one in height. The error must
    // name frame 2, the earlier one, and quote frame 0 as the reference.
    write({frame(16, 8), frame(16, 8), frame(17, 8), frame(16, 9)});
    std::ostringstream warnings;
    try {
        readExposure(paths, {}, "tandrel", warnings);
        ADD_FAILURE() << "no error";
    } catch (const Failure& e) {
        EXPECT_EQ(e.exitStatus(), 2);
        EXPECT_EQ(e.subject(), paths[2]);
        EXPECT_EQ(e.reason(), "17x8, but the 0° frame " + paths[0] + " is 16x8");
    }
}

TEST_F(Exposures, OtherOriginsAndMissingChannelsArePairedWithAWarning) {
    // Frame 2 differs only in origin and frame 3 only in channel name, so each should cause one
    // warning of its own. All four are 4x3, which keeps the size error out of the way.
    write({frame(4, 3, 10, 20), frame(4, 3, 10, 20), frame(4, 3, -1, 0), frame(4, 3, 10, 20, "Y")});
    std::ostringstream warnings;
    const Exposure exposure = readExposure(paths, {}, "tandrel", warnings);
    // Matching the whole text also proves that frames 0 and 1 cause no warning and that the
    // warnings follow frame order. Frame 2's window ends at (-1 + 4 - 1, 0 + 3 - 1) = (2, 2).
    EXPECT_EQ(warnings.str(),
              "tandrel: warning: " + paths[2] +
                  ": data window (-1, 0)-(2, 2) differs from the 0° frame's (10, 20)-(13, 22); "
                  "pixels are paired by position in the window\n"
                  "tandrel: warning: " +
                  paths[3] +
                  ": no channel \"R\", read as zeros (channels: Y; choose one with --channel)\n");
    // The exposure reports the 0° frame's window, unaffected by the different origin of frame 2.
    EXPECT_EQ(exposure.dataWindow.minX, 10);
    EXPECT_EQ(exposure.dataWindow.maxY, 22);
    ASSERT_EQ(exposure.frames.size(), 4u);
    // Frame 2 keeps its samples in their own order: pairing by position means nothing is shifted
    // or cropped to make the windows overlap.
    EXPECT_EQ(std::vector<float>(exposure.frames[2].begin(), exposure.frames[2].end()), ramp(12));
    EXPECT_EQ(exposure.frames[3].max(), 0.0f);
}

TEST_F(Exposures, EveryRowGroupIsReadWhicheverThreadsComeFirst) {
    // Wide enough that the memory budget lets one of sixteen threads
    // decode: the one that takes the place, not worker 0, which may come
    // last. Read before with every thread on time, and with all but the
    // last held until it has taken every item.
    // Uncompressed too: one block per row, which threads take in bands
    // read ahead.
    for (const Imf::Compression compression : {Imf::ZIP_COMPRESSION, Imf::NO_COMPRESSION}) {
        SCOPED_TRACE(compression);
        const std::array<ExrFixture, 4> layout = ramps(4096, 48, compression);
        write(layout);
        std::ostringstream warnings;
        setThreadCount(1);
        const Exposure one = readExposure(paths, {}, "tandrel", warnings);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(std::vector<float>(one.frames[k].begin(), one.frames[k].end()),
                      layout[k].channels[0].values);
        }
        setThreadCount(16);
        for (const unsigned held : {0u, 15u}) {
            SCOPED_TRACE(held);
            holdFirstWorkers(held);
            const Exposure many = readExposure(paths, {}, "tandrel", warnings);
            for (std::size_t k = 0; k < 4; ++k)
                EXPECT_TRUE(sameBits(one.frames[k], many.frames[k])) << k;
        }
        holdFirstWorkers(0);
    }
}

// The row groups leave a read to the whole-frame reader only for what it
// refuses again in its own words (a Failure, here made once, by the size
// check or by the rows' receiver): the exposure is then read whole. Any
// other exception is the read's error, even one a second try would not meet.
TEST_F(Exposures, OnlyRefusalsFallBackToTheWholeRead) {
    const std::array<ExrFixture, 4> layout = ramps(256, 40, Imf::ZIP_COMPRESSION);
    write(layout);
    std::ostringstream warnings;
    for (const bool inRows : {false, true}) {
        for (const bool refusal : {true, false}) {
            SCOPED_TRACE(std::string(inRows ? "rows" : "size check") +
                         (refusal ? ", refusal" : ", fault"));
            int calls = 0;
            const auto failOnce = [&] {
                if (++calls > 1) return;
                if (refusal) failFile(paths[0], "refused once");
                throw std::logic_error("a fault of the code");
            };
            RowsDone rowsDone;
            SizeCheck checkSize;
            if (inRows) {
                rowsDone = [&](RawFrameSet&, std::size_t, std::size_t) { failOnce(); };
            } else {
                checkSize = [&](int, int) { failOnce(); };
            }
            try {
                const Exposure exposure =
                    readExposureInRows(paths, {}, "tandrel", warnings, rowsDone, checkSize);
                EXPECT_TRUE(refusal) << "the fault was hidden";
                EXPECT_GT(calls, 1);
                for (std::size_t k = 0; k < 4; ++k) {
                    EXPECT_EQ(
                        std::vector<float>(exposure.frames[k].begin(), exposure.frames[k].end()),
                        layout[k].channels[0].values);
                }
            } catch (const std::logic_error& e) {
                EXPECT_FALSE(refusal);
                EXPECT_STREQ(e.what(), "a fault of the code");
                EXPECT_EQ(calls, 1);
            }
        }
    }
}

// A streamed read hands every group of rows on once, in row order, from a
// ring of rows that holds the values a whole read gives, whichever threads
// come first; a failure of the rows' receiver ends the handing on and is
// rethrown; frames that cannot be streamed are refused with nothing handed on.
TEST_F(Exposures, StreamedRowsComeInOrderWithTheValuesOfAWholeRead) {
    streamSmallFramesOnThreads(true);
    std::ostringstream warnings;
    for (const Imf::Compression compression : {Imf::ZIP_COMPRESSION, Imf::NO_COMPRESSION}) {
        const std::array<ExrFixture, 4> layout = ramps(4096, 80, compression);
        write(layout);
        for (const auto& [threads, held] : {std::pair{1u, 0u}, {16u, 0u}, {16u, 15u}}) {
            SCOPED_TRACE(std::to_string(int(compression)) + " " + std::to_string(threads) + " " +
                         std::to_string(held));
            setThreadCount(threads);
            holdFirstWorkers(held);
            std::array<std::vector<float>, 4> whole;
            std::size_t next = 0;
            int began = 0;
            RowStream stream;
            stream.begin = [&](const Window& window) {
                ++began;
                EXPECT_EQ(window.width(), 4096);
                return false;
            };
            stream.inOrder = [&](RawFrameSet& frames, std::size_t first, std::size_t end) {
                EXPECT_EQ(first, next);
                next = end;
                const std::size_t width = std::size_t(frames[0].width());
                const std::size_t at = (first % std::size_t(frames[0].height())) * width;
                for (std::size_t k = 0; k < 4; ++k) {
                    whole[k].insert(whole[k].end(), frames[k].data() + at,
                                    frames[k].data() + at + (end - first) * width);
                }
            };
            Exposure exposure;
            ASSERT_TRUE(
                readExposureStreamed(paths, {}, "tandrel", warnings, {}, stream, {}, exposure));
            EXPECT_EQ(began, 1);
            EXPECT_EQ(next, 80u);
            if (threads == 1) {
                EXPECT_LT(exposure.frames[0].height(), 80);  // a ring
            }
            for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(whole[k], layout[k].channels[0].values);
        }
        holdFirstWorkers(0);
    }
    setThreadCount(1);
    RowStream failing;
    failing.begin = [](const Window&) { return false; };
    std::size_t handed = 0;
    failing.inOrder = [&](RawFrameSet&, std::size_t, std::size_t) {
        ++handed;
        failFile("out_int.raw", "cannot write: No space left on device");
    };
    EXPECT_EQ(streamedFailureSubject(failing), "out_int.raw");
    EXPECT_EQ(handed, 1u);
    std::array<ExrFixture, 4> tiled;
    for (std::size_t k = 0; k < 4; ++k) {
        tiled[k] = frame(64, 32);
        tiled[k].tiled = true;
    }
    write(tiled);
    handed = 0;
    Exposure exposure;
    EXPECT_FALSE(readExposureStreamed(paths, {}, "tandrel", warnings, {}, failing, {}, exposure));
    EXPECT_EQ(handed, 0u);
}

// Where the receiver takes groups in any order, each group of rows comes
// once, on the thread that made it, with the values of a whole read, and no
// group in order; a receiver that cannot take them so (begin false) gets
// them in order. The first failure is rethrown once every group is read.
TEST_F(Exposures, StreamedRowsInAnyOrderComeOnceEachWithTheValuesOfAWholeRead) {
    // Frames this small go whole on threads unless their groups may go in
    // any order, or a test asks.
    streamSmallFramesOnThreads(true);
    std::ostringstream warnings;
    const std::size_t width = 1024, height = 1200;
    const std::array<ExrFixture, 4> layout = ramps(int(width), int(height), Imf::ZIP_COMPRESSION);
    write(layout);
    for (const bool placed : {true, false}) {
        for (const auto& [threads, held] : {std::pair{1u, 0u}, {4u, 0u}, {16u, 15u}}) {
            SCOPED_TRACE(std::to_string(placed) + " " + std::to_string(threads) + " " +
                         std::to_string(held));
            setThreadCount(threads);
            holdFirstWorkers(held);
            std::array<std::vector<float>, 4> whole;
            for (std::vector<float>& frame : whole) frame.assign(width * height, -1.0f);
            std::vector<int> times(height, 0);
            std::mutex lock;
            std::size_t inOrder = 0, next = 0;
            RowStream stream;
            stream.begin = [&](const Window&) { return placed; };
            const auto take = [&](RawFrameSet& frames, std::size_t first, std::size_t end) {
                // The first group's place is not made again before it is taken.
                if (first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const std::size_t at = (first % std::size_t(frames[0].height())) * width;
                const std::lock_guard<std::mutex> guard(lock);
                for (std::size_t row = first; row < end; ++row) ++times[row];
                for (std::size_t k = 0; k < 4; ++k) {
                    std::copy_n(frames[k].data() + at, (end - first) * width,
                                whole[k].begin() + std::ptrdiff_t(first * width));
                }
            };
            stream.anyOrder = take;
            stream.inOrder = [&](RawFrameSet& frames, std::size_t first, std::size_t end) {
                EXPECT_EQ(first, next);
                next = end;
                ++inOrder;
                take(frames, first, end);
            };
            Exposure exposure;
            ASSERT_TRUE(
                readExposureStreamed(paths, {}, "tandrel", warnings, {}, stream, {}, exposure));
            EXPECT_EQ(times, std::vector<int>(height, 1));
            EXPECT_EQ(inOrder == 0, placed);
            if (threads < 16) {
                EXPECT_LT(std::size_t(exposure.frames[0].height()), height);
            }
            for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(whole[k], layout[k].channels[0].values);
        }
    }
    holdFirstWorkers(0);
    setThreadCount(4);
    RowStream failing;
    failing.begin = [](const Window&) { return true; };
    std::atomic<std::size_t> handed{0};
    failing.anyOrder = [&](RawFrameSet&, std::size_t, std::size_t) {
        ++handed;
        failFile("out_int.raw", "cannot write: No space left on device");
    };
    EXPECT_EQ(streamedFailureSubject(failing), "out_int.raw");
    EXPECT_GT(handed.load(), 1u);
}

// Small reads are served from a large read made before: any read of two
// files read in turn gives the bytes of the file, a read at or past the
// end what the system's read gives, and a file cut short after it was
// opened the bytes still there.
TEST(FrameFile, ReadsAheadAndGivesTheFilesBytes) {
    TempDir dir;
    std::vector<char> first(3 * kReadAheadBytes + 123), second(5000);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = char(i * 7 + i / 251);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = char(i * 13 + 5);
    test::writeBytes(dir / "first", first);
    test::writeBytes(dir / "second", second);
    const FrameFile a(dir / "first"), b(dir / "second");
    const struct {
        const FrameFile* file;
        std::uint64_t offset, count;
    } reads[] = {
        {&a, 0, 8},
        {&b, 0, 100},
        {&a, 8, 7000},  // within the window of the first read
        {&b, 4990, 10},
        {&a, kReadAheadBytes - 4, 8},                      // across the window's end
        {&a, 100, 50},                                     // behind the window
        {&a, 2 * kReadAheadBytes, kReadAheadBytes + 123},  // large: read as asked
        {&a, first.size() - 3, 8},                         // past the end: short
        {&b, second.size(), 4},
        {&b, 0, second.size()},
    };
    for (const std::uint64_t band : {kReadAheadBytes, std::uint64_t{4096}}) {
        FrameFile::readAheadOnThisThread(band);
        for (const auto& read : reads) {
            const std::vector<char>& bytes = read.file == &a ? first : second;
            std::vector<char> got(read.count, 0);
            const std::int64_t count = read.file->readAt(got.data(), read.count, read.offset);
            const std::uint64_t there =
                read.offset >= bytes.size()
                    ? 0
                    : std::min<std::uint64_t>(read.count, bytes.size() - read.offset);
            ASSERT_EQ(count, std::int64_t(there)) << read.offset << "+" << read.count;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(there),
                                   bytes.begin() + std::ptrdiff_t(read.offset)))
                << read.offset << "+" << read.count;
        }
    }
    FrameFile::readAheadOnThisThread(kReadAheadBytes);
    const FrameFile cut(dir / "first");
    std::filesystem::resize_file(dir / "first", 1000);
    std::vector<char> got(100, 0);
    EXPECT_EQ(cut.readAt(got.data(), 100, 950), 50);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 50, first.begin() + 950));
    EXPECT_EQ(cut.readAt(got.data(), 8, 2000), 0);
}

}  // namespace
}  // namespace tandrel
