// tandrel-preview run as a user, over the real output files of a run.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/input/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;
using Picture = cimg_library::CImg<unsigned char>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Pixels of the NaN colour, which no colour scale contains.
int magentaPixels(const Picture& picture) {
    // Each matching pixel adds 1. Exact comparison works because PNG is lossless. The legend's
    // swatch is counted as well, so the expected totals include its 16 * 16 pixels.
    int count = 0;
    cimg_forXY(picture, x, y) {
        count +=
            picture(x, y, 0, 0) == 255 && picture(x, y, 0, 1) == 0 && picture(x, y, 0, 2) == 255;
    }
    return count;
}

// The program runs inside the temporary directory, so tests can pass bare file names and the
// picture lands there too.
ProcessResult preview(const TempDir& dir, const std::vector<std::string>& args) {
    return test::runProgram(TANDREL_PREVIEW_BINARY, args, dir.path());
}

// A map as tandrel's default format, written by the image library.
void writeCimgMap(const std::string& path, int width, int height,
                  const std::vector<float>& values) {
    // `values` must hold exactly width * height floats: a longer vector would be copied past the
    // end of the map, and a shorter one would leave pixels uninitialised. CImg stores x fastest,
    // which matches row-by-row input.
    Image map(width, height, 1, 1);
    std::copy(values.begin(), values.end(), map.data());
    map.save_cimg(path.c_str());
}

// 16x12 frames whose maps have one NaN pixel: enlarged 20 times, each panel
// shows it as a 20x20 magenta square, besides the legend's 16x16 swatch.
void writeFramesWithOneNaN(const TempDir& dir) {
    std::vector<float> samples(16 * 12, 0.5f);
    for (int k = 0; k < 4; ++k) {
        // The vector is shared by all four frames, so both special pixels are set anew on each
        // pass: NaN in frame 0 at (0, 0), and 0.9 in frame 3 at (5, 0). A NaN in one of the four
        // samples is enough to make that pixel NaN in each of the four maps.
        samples[0] = k == 0 ? kNaN : 0.5f;
        samples[5] = k == 3 ? 0.9f : 0.5f;
        std::string name = "f";  // appended: GCC 12 warns wrongly (-Wrestrict) on "f" + ...
        name += std::to_string(k) + ".exr";
        test::writeRedFrame(dir / name, 16, 12, samples);
    }
}

TEST(PreviewCli, DrawsTheFourMapsOfEveryExactFormat) {
    TempDir dir;
    writeFramesWithOneNaN(dir);
    // "cimg" passes no --format and so covers the default, "exr" uses the --format=value spelling,
    // and "raw" adds --size because such a file does not record its dimensions.
    const struct {
        const char* format;
        std::vector<std::string> previewOptions;
    } cases[] = {
        {"cimg", {}},
        {"cimgz", {"--format", "cimgz"}},
        {"npy", {"--format", "npy"}},
        {"exr", {"--format=exr"}},
        {"tif", {"--format", "tif"}},
        {"tiff", {"--format", "tiff"}},
        {"pfm", {"--format", "pfm"}},
        {"pnk", {"--format", "pnk"}},
        {"inr", {"--format", "inr"}},
        {"asc", {"--format", "asc"}},
        {"csv", {"--format", "csv"}},
        {"raw", {"--format", "raw", "--size", "16x12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // The format's name doubles as the output base, so each pass reads its own set of maps,
        // while preview.png is overwritten. A failing ASSERT ends the whole test, and later
        // formats are then not tried.
        const ProcessResult conversion = test::runProgram(
            TANDREL_BINARY, {"f0.exr", "f1.exr", "f2.exr", "f3.exr", c.format, "2e7", c.format},
            dir.path());
        ASSERT_EQ(conversion.exitStatus, 0) << conversion.err;
        std::vector<std::string> args = c.previewOptions;
        args.insert(args.end(), {c.format, "preview.png"});
        const ProcessResult result = preview(dir, args);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const Picture picture((dir / "preview.png").c_str());
        EXPECT_EQ(picture.spectrum(), 3);
        // Two panels side by side, each with a map 16 * 20 = 320 pixels wide, plus whatever
        // surrounds them.
        EXPECT_GT(picture.width(), 2 * 320);
        // 1600 + 256 = 1856. The count is exact, so a NaN lost or added by one of the formats
        // fails here.
        EXPECT_EQ(magentaPixels(picture), 4 * 20 * 20 + 16 * 16);
    }
}

// tandrel-unwrap's set: five maps, no phase; an invalid pixel has a NaN depth.
TEST(PreviewCli, DrawsAnUnwrapSet) {
    TempDir dir;
    std::vector<float> values(16 * 12, 1.0f);
    for (const char* suffix : {"_int", "_amp", "_residual", "_valid"}) {
        writeCimgMap(dir / (std::string("shot") + suffix + ".cimg"), 16, 12, values);
    }
    // Set after the other four maps are written, so the depth map alone has a NaN and the picture
    // shows 400 + 256 = 656 magenta pixels.
    values[7] = kNaN;
    writeCimgMap(dir / "shot_depth.cimg", 16, 12, values);

    const ProcessResult result = preview(dir, {"shot", "shot.png"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const Picture picture((dir / "shot.png").c_str());
    EXPECT_EQ(magentaPixels(picture), 20 * 20 + 16 * 16);
    EXPECT_GT(picture.height(), 3 * 240);  // three rows of panels
}

// The intensity panel's map starts below its title, at (12, 36), each map
// pixel drawn as 20x20; the intensity scale runs from black to white.
int intensityGrey(const Picture& picture, int mapX, int mapY) {
    // Adding 10 samples the middle of the 20x20 block, away from its edges: map pixel (2, 5) is
    // read at (62, 146). One channel is enough for a grey. The formula holds just for maps
    // enlarged 20 times.
    return picture(12 + 20 * mapX + 10, 36 + 20 * mapY + 10, 0, 1);
}

TEST(PreviewCli, ScaleFromPercentilesOrFromRange) {
    TempDir dir;
    // Left half 0.25, right half 0.75, and one pixel a thousand times brighter.
    std::vector<float> values(16 * 12);
    for (int i = 0; i < 16 * 12; ++i) values[i] = i % 16 < 8 ? 0.25f : 0.75f;
    // Index 15 is the last column of the top row. On a scale reaching up to 750, the value 0.75
    // would come out almost black, so the 255 expected below shows that this pixel does not set
    // the upper end.
    values[15] = 750.0f;
    writeCimgMap(dir / "m_int.cimg", 16, 12, values);

    ASSERT_EQ(preview(dir, {"m", "default.png"}).exitStatus, 0);
    const Picture byPercentile((dir / "default.png").c_str());
    EXPECT_EQ(intensityGrey(byPercentile, 2, 5), 0);
    EXPECT_EQ(intensityGrey(byPercentile, 12, 5), 255);

    // Covers both spellings of the option. A range for depth must be accepted even though this set
    // has no depth map.
    ASSERT_EQ(preview(dir, {"--range", "intensity=0:1", "--range=depth=1:2", "m", "ranged.png"})
                  .exitStatus,
              0);
    const Picture byRange((dir / "ranged.png").c_str());
    // 0.25 * 255 = 63.75 rounds to 64, and 0.75 * 255 = 191.25 rounds to 191.
    EXPECT_EQ(intensityGrey(byRange, 2, 5), 64);  // 0.25 of the way
    EXPECT_EQ(intensityGrey(byRange, 12, 5), 191);
}

TEST(PreviewCli, WideTallAndConstantMaps) {
    TempDir dir;
    const struct {
        const char* name;
        int width;
        int height;
        float value;
    } cases[] = {
        {"wide", 4000, 3, 1.5f},
        {"tall", 3, 4000, 2.5f},
        {"constant", 40, 30, 7.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> values(std::size_t(c.width) * c.height, c.value);
        // One pixel that differs gives the wide and tall maps a real span of values. The constant
        // case takes it back on the next line, so its minimum equals its maximum.
        values[1] = c.value + 1;
        // The std::string makes this a comparison of text; two plain C strings would be compared
        // by address.
        if (std::string(c.name) == "constant") values[1] = c.value;
        writeCimgMap(dir / (std::string(c.name) + "_int.cimg"), c.width, c.height, values);
        const ProcessResult result = preview(dir, {c.name, std::string(c.name) + ".png"});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const Picture picture((dir / (std::string(c.name) + ".png")).c_str());
        // Room for the scale's three labels beside the map, and for the title.
        EXPECT_GE(picture.height(), 12 + 24 + 64);
        // A 4000x3 map shrunk evenly to 1000 pixels across would be less than one pixel high, so
        // these lower bounds cannot be met by the scaled map alone.
        EXPECT_GE(picture.width(), 64 + 12 + 14 + 6 + 30);
        EXPECT_LE(picture.width(), 1000);
        EXPECT_LE(picture.height(), 1000);
    }
}

TEST(PreviewCli, RefusalsAreOneLineAndWriteNothing) {
    TempDir dir;
    writeCimgMap(dir / "m_int.cimg", 4, 3, std::vector<float>(12, 1.0f));
    writeCimgMap(dir / "m_amp.cimg", 5, 3, std::vector<float>(15, 1.0f));
    writeCimgMap(dir / "ok_int.cimg", 4, 3, std::vector<float>(12, 1.0f));
    // Taken once the inputs exist, so a picture or a leftover temporary file shows up as a
    // difference. Names are compared, not contents.
    const std::vector<std::string> before = dir.list();
    // Status 2 goes with map files that are missing or differ in size ("m" is 4x3 and 5x3), status
    // 1 with bad arguments. The latter cases name "ok", whose map is valid, so that the arguments
    // are what is refused.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* mentions;
    } cases[] = {
        {{"none", "p.png"}, 2, "none_int.cimg"},
        {{"m", "p.png"}, 2, "m_amp.cimg"},
        {{"ok", "p.jpg"}, 1, "p.jpg"},
        {{"ok", "p"}, 1, ".png"},
        {{"--format", "png", "ok", "p.png"}, 1, "--format"},
        {{"--format", "raw", "ok", "p.png"}, 1, "--size"},
        {{"--size", "3by2", "--format", "raw", "ok", "p.png"}, 1, "--size"},
        {{"--range", "depht=0:1", "ok", "p.png"}, 1, "depht"},
        {{"--range", "depth=3:1", "ok", "p.png"}, 1, "--range"},
        {{"--range", "depth=0:inf", "ok", "p.png"}, 1, "--range"},
        {{"--range", "depth", "ok", "p.png"}, 1, "--range"},
        {{"--colour", "ok", "p.png"}, 1, "--colour"},
        {{"ok"}, 1, "--help"},
        {{"ok", "extra", "p.png"}, 1, "--help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mentions);
        const ProcessResult result = preview(dir, c.args);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // With position 0, rfind can match at the very start and nowhere else, which makes this a
        // prefix test.
        EXPECT_EQ(result.err.rfind("tandrel-preview: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(dir.list(), before);
    }
}

TEST(PreviewCli, HelpAndVersion) {
    TempDir dir;
    for (const char* option : {"--help", "-h"}) {
        const ProcessResult help = preview(dir, {option});
        EXPECT_EQ(help.exitStatus, 0);
        EXPECT_EQ(help.err, "");
        // The help goes to standard output, and standard error stays empty.
        for (const char* word : {"--format", "--size", "--range", "--sync", "Exit status"}) {
            EXPECT_NE(help.out.find(word), std::string::npos) << word;
        }
    }
    const ProcessResult version = preview(dir, {"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // The trailing space separates this line from an error, which has a colon after the program's
    // name.
    EXPECT_EQ(version.out.rfind("tandrel-preview ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace tandrel
