// The reader against small files written here with OpenEXR itself.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/tandrel.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace tandrel {
namespace {

using test::ExrChannel;
using test::ExrFixture;
using test::TempDir;

std::vector<float> ramp(std::size_t n, float start = 1.0f) {
    std::vector<float> values(n);
    std::iota(values.begin(), values.end(), start);
    return values;
}

struct Read {
    ChannelBuffer r, g, b, a;
    int width = -1, height = -1;
    ChannelReport report;
};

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
    fixture.originX = 100;
    fixture.originY = 50;
    fixture.channels = {{"R", ramp(15)}, {"G", ramp(15, 100)}, {"B", ramp(15, 200)},
                        {"A", ramp(15, 300)}};
    test::writeExr(dir / "f.exr", fixture);

    const Read read = readAll(dir / "f.exr");
    EXPECT_EQ(read.width, 5);
    EXPECT_EQ(read.height, 3);
    ASSERT_EQ(read.r.width(), 5);
    EXPECT_EQ(read.r(0, 0), 1.0f);  // pixel (100, 50)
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
    onePixel.originX = -7;
    onePixel.originY = 9;
    onePixel.channels = {{"R", {42.0f}}};
    test::writeExr(dir / "one.exr", onePixel);
    const Read one = readAll(dir / "one.exr");
    EXPECT_EQ(one.width, 1);
    EXPECT_EQ(one.height, 1);
    EXPECT_EQ(one.r[0], 42.0f);

    ExrFixture tiled;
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
    readRgbaChannels(dir / "f.exr", &red, nullptr, nullptr, nullptr, width, height);
    EXPECT_EQ(std::vector<float>(red.begin(), red.end()), (std::vector<float>{1, 2, 3, 4}));
}

TEST(Reader, DamagedFilesAreErrorsNamingTheFile) {
    TempDir dir;
    test::writeRedFrame(dir / "good.exr", 64, 64, ramp(64 * 64));
    const std::vector<char> bytes = test::readBytes(dir / "good.exr");
    std::vector<char> truncated(bytes.begin(), bytes.begin() + bytes.size() * 3 / 4);
    test::writeBytes(dir / "truncated.exr", truncated);
    test::writeBytes(dir / "text.exr", {'h', 'e', 'l', 'l', 'o', '\n'});

    for (const char* name : {"truncated.exr", "text.exr", "missing.exr"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        try {
            readAll(path);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace tandrel
