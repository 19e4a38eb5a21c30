// tandrel-preview over the real output files of a run.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/tandrel.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// Pixels of the NaN colour, which no colour scale contains.
int magentaPixels(const cimg_library::CImg<unsigned char>& picture) {
    int count = 0;
    cimg_forXY(picture, x, y) {
        count += picture(x, y, 0, 0) == 255 && picture(x, y, 0, 1) == 0 && picture(x, y, 0, 2) == 255;
    }
    return count;
}

TEST(Preview, DrawsTheFourMapsOfEachReadableFormat) {
    TempDir dir;
    // 16x12 maps with one NaN pixel: enlarged 20 times, each panel shows it
    // as a 20x20 magenta square, besides the legend's swatch.
    std::vector<float> samples(16 * 12, 0.5f);
    for (int k = 0; k < 4; ++k) {
        samples[0] = k == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.5f;
        samples[5] = k == 3 ? 0.9f : 0.5f;
        const char* const names[] = {"f0.exr", "f1.exr", "f2.exr", "f3.exr"};
        test::writeRedFrame(dir / names[k], 16, 12, samples);
    }
    const struct {
        const char* format;
        std::vector<std::string> previewArgs;
    } cases[] = {
        {"cimg", {"out"}},
        {"npy", {"out", "npy"}},
        {"exr", {"out", "exr"}},
        {"raw", {"--size", "16x12", "out", "raw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ASSERT_EQ(test::runProgram(TANDREL_BINARY,
                                   {"f0.exr", "f1.exr", "f2.exr", "f3.exr", "out", "2e7", c.format},
                                   dir.path())
                      .exitStatus,
                  0);
        std::vector<std::string> args = c.previewArgs;
        args.push_back("preview.png");
        const ProcessResult result = test::runProgram(PREVIEW_BINARY, args, dir.path());
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const cimg_library::CImg<unsigned char> picture((dir / "preview.png").c_str());
        EXPECT_EQ(picture.spectrum(), 3);
        EXPECT_GT(picture.width(), 2 * 320);
        EXPECT_EQ(magentaPixels(picture), 4 * 20 * 20 + 16 * 16);
    }
}

TEST(Preview, MissingMapOrSizeIsOneErrorLine) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        const char* mentions;
    } cases[] = {
        {{"none", "p.png"}, "none_int.cimg"},
        {{"none", "raw", "p.png"}, "--size"},
        {{"--size", "3by2", "none", "raw", "p.png"}, "3by2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mentions);
        const ProcessResult result = test::runProgram(PREVIEW_BINARY, c.args, dir.path());
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
        EXPECT_TRUE(dir.list().empty());
    }
}

}  // namespace
}  // namespace tandrel
