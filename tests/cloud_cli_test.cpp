// The built tandrel-cloud, run as a user runs it, over real files.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/family/output_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// Runs the tandrel-cloud program on small map files and checks its status, messages and outputs.
// The fixture writes the maps with the library's writers, and run() starts the program in their
// folder; results are read back with readMap or, for text PCD clouds, with pcdRecords. Expected z
// maps come from the library's camera model through expectedZ. CloudFlagsTest adds a row of nine
// pixels with a depth edge, and shows as a short string which of them kept a point. Refusals
// compare the folder's listing before and after a run.
constexpr int kWidth = 3;
constexpr int kHeight = 2;

// Writes a map file with the core's writers (the format by its extension).
void writeMap(const std::string& path, const std::vector<float>& values, int width, int height,
              const MapInfo& info = {}) {
    OutputSet set;
    // Whatever follows the last dot chooses the format, so names here need an extension. The tests
    // use .exr where the map's name and unit must reach the program and .npy where they must not.
    const std::string extension = path.substr(path.rfind('.') + 1);
    stageMap(set, path, Image(values.data(), width, height, 1, 1), info, extension);
    set.commit();
}

// The same six depths are stored in several forms: plain, labelled as amplitude, and in
// millimetres with and without a unit. A test thus changes what the program knows of a map and not
// the scene.
struct CloudCliTest : ::testing::Test {
    TempDir dir;
    // Distances along the pixels' rays in metres, row by row; expectedZ starts from the same
    // values as depth.npy.
    const std::vector<float> radial = {1.0f, 2.0f, 3.0f, 1.5f, 2.5f, 3.5f};

    void SetUp() override {
        writeMap(dir / "depth.npy", radial, kWidth, kHeight);
        writeMap(dir / "small.npy", {1, 2}, 2, 1);
        MapInfo amplitude;
        amplitude.map = "amplitude";
        writeMap(dir / "amp.exr", radial, kWidth, kHeight, amplitude);
        MapInfo millimetres;
        millimetres.map = "depth";
        millimetres.unit = "mm";
        // 1.5 becomes 1500. The EXR below carries the unit and the NPY does not, which separates a
        // unit read from the file from one given by --input-unit.
        std::vector<float> radialMillimetres;
        for (float r : radial) radialMillimetres.push_back(r * 1000);
        writeMap(dir / "depth_mm.exr", radialMillimetres, kWidth, kHeight, millimetres);
        writeMap(dir / "depth_mm.npy", radialMillimetres, kWidth, kHeight);
        test::writeBytes(dir / "junk.cimg", {'j', 'u', 'n', 'k', '\n'});
    }

    ProcessResult run(const std::vector<std::string>& args) {
        return test::runProgram(TANDREL_CLOUD_BINARY, args, dir.path());
    }

    // The z-depth map the library computes for this camera (what the
    // program must write).
    std::vector<float> expectedZ(const CameraModel& camera, double scale) const {
        // The projection writes into buffers its caller owns, so x and y need room though only z
        // is returned. scale takes the metres of radial to the output's unit: 1.0 keeps metres,
        // 1000.0 gives millimetres.
        const RayTable rays = buildRayTable(camera, kWidth, kHeight);
        std::vector<float> x(rays.size()), y(rays.size()), z(rays.size());
        projectRadialDepth(rays, radial.data(), nullptr, scale, {x.data(), y.data(), z.data()});
        return z;
    }
};

std::vector<float> valuesOf(const Image& map) { return {map.begin(), map.end()}; }

// Each refusal: its status, one line naming what is wrong, nothing written.
TEST_F(CloudCliTest, RefusesWithOneLineAndWritesNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string linePrefix;
    };
    // Status 1 is for a command line wrong in itself, including an output that would overwrite an
    // input; 2 is for files that are missing, unreadable or do not fit. "./depth.npy" and
    // "depth.npy" are spelled differently but name one file, so comparing the text of the paths
    // would not be enough.
    const std::vector<Case> cases = {
        {"no camera", {"depth.npy", "c.ply"}, 1, "tandrel-cloud: --intrinsics: "},
        {"two cameras",
         {"--fov", "60", "--intrinsics", "9,9,1,1", "depth.npy", "c.ply"},
         1,
         "tandrel-cloud: --fov: "},
        {"three intrinsics",
         {"--intrinsics", "9,9,1", "depth.npy", "c.ply"},
         1,
         "tandrel-cloud: --intrinsics: "},
        {"focal length 0",
         {"--intrinsics", "0,9,1,1", "depth.npy", "c.ply"},
         1,
         "tandrel-cloud: --intrinsics: "},
        {"six coefficients",
         {"--fov", "60", "--distortion", "1,2,3,4,5,6", "depth.npy", "c.ply"},
         1,
         "tandrel-cloud: --distortion: "},
        {"field of view 180", {"--fov", "180", "depth.npy", "c.ply"}, 1, "tandrel-cloud: --fov: "},
        {"unit cm",
         {"--fov", "60", "--depth-unit", "cm", "depth.npy", "c.ply"},
         1,
         "tandrel-cloud: --depth-unit: "},
        {"not a cloud format", {"--fov", "60", "depth.npy", "c.xyz"}, 1, "tandrel-cloud: c.xyz: "},
        {"no z-map format",
         {"--fov", "60", "--z-map", "z.bogus", "depth.npy"},
         1,
         "tandrel-cloud: z.bogus: "},
        {"nothing to write", {"--fov", "60", "depth.npy"}, 1, "tandrel-cloud: "},
        {"three positionals", {"--fov", "60", "depth.npy", "c.ply", "d.ply"}, 1, "tandrel-cloud: "},
        {"attached map of another size",
         {"--fov", "60", "--attach", "small.npy", "depth.npy", "c.ply"},
         2,
         "tandrel-cloud: small.npy: "},
        {"validity map of another size",
         {"--fov", "60", "--valid", "small.npy", "depth.npy", "c.ply"},
         2,
         "tandrel-cloud: small.npy: "},
        {"no depth map", {"--fov", "60", "none.npy", "c.ply"}, 2, "tandrel-cloud: none.npy: "},
        // The image library's loader fails; its own message must not reach the terminal.
        {"not a map", {"--fov", "60", "junk.cimg", "c.ply"}, 2, "tandrel-cloud: junk.cimg: "},
        {"amplitude given as depth",
         {"--fov", "60", "amp.exr", "c.ply"},
         2,
         "tandrel-cloud: amp.exr: "},
        {"z-map onto the depth map",
         {"--fov", "60", "--z-map", "./depth.npy", "depth.npy"},
         1,
         "tandrel-cloud: --z-map: './depth.npy' would overwrite the input depth.npy"},
        {"z-map onto an attached map",
         {"--fov", "60", "--attach", "amp.exr", "--z-map", "amp.exr", "depth.npy", "c.ply"},
         1,
         "tandrel-cloud: --z-map: 'amp.exr' would overwrite the input amp.exr"},
        {"z-map folder a file",
         {"--fov", "60", "--z-map", "depth.npy/no/z.exr", "depth.npy", "c.ply"},
         2,
         "tandrel-cloud: depth.npy/no/z.exr: "},
    };
    // Taken after SetUp, so it holds the inputs. One listing serves the whole loop, since no case
    // may change the folder.
    const std::vector<std::string> before = dir.list();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = run(c.args);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.err.rfind(c.linePrefix, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(dir.list(), before);
    }
}

// A map that cannot say its unit, read as metres, whose median depth is
// above 100: one warning, and the cloud is still written as asked.
TEST_F(CloudCliTest, WarnsOfMillimetresReadAsMetres) {
    // The median is the finite depth at rank floor((n - 1) / 2): at the
    // edge of 100 m, with the one above it, and with NaN that do not count.
    const float nan = std::nanf("");
    // Six finite depths put the median at rank 2, counted from 0: here that is 100, which is not
    // above the limit. In the next map the same rank holds 100.0001, and the program warns.
    writeMap(dir / "low_median.npy", {50, 50, 100, 200, 300, 400}, kWidth, kHeight);
    writeMap(dir / "high_median.npy", {50, 50, 100.0001f, 200, 300, 400}, kWidth, kHeight);
    // The four finite depths in order are 10, 100, 100, 200; rank 1 is 100, so there is no
    // warning.
    writeMap(dir / "at_limit.npy", {nan, 100, 100, 200, 10, nan}, kWidth, kHeight);
    // Three finite depths, so rank 1, which is 200. Were the NaN counted and sorted last, rank 2
    // would give 300, which is why the figure in the message is checked below.
    writeMap(dir / "nan_shift.npy", {nan, nan, 50, 200, 300, nan}, kWidth, kHeight);
    const struct {
        std::vector<std::string> args;
        bool warns;
    } cases[] = {
        {{"depth_mm.npy"}, true},
        {{"--input-unit", "m", "depth_mm.npy"}, false},  // said on purpose
        {{"depth_mm.exr"}, false},                       // the file says mm
        {{"depth.npy"}, false},
        {{"low_median.npy"}, false},
        {{"high_median.npy"}, true},
        {{"at_limit.npy"}, false},
        {{"nan_shift.npy"}, true},
    };
    EXPECT_NE(run({"--fov", "70", "--z-map", "z.npy", "nan_shift.npy"}).err.find("depth is 200 "),
              std::string::npos);
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--fov", "70", "--z-map", "z.npy"};
        // The file name ends each list, after any option of its own, so args.back() below is the
        // name the warning has to start with.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run(args);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err.find("likely millimetres") != std::string::npos, c.warns)
            << result.err;
        if (c.warns) {
            EXPECT_EQ(result.err.rfind("tandrel-cloud: warning: " + c.args.back() +
                                           ": read as metres, but its median depth is ",
                                       0),
                      0u)
                << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

// The unit the file says holds; --input-unit is for files that cannot say.
TEST_F(CloudCliTest, UnitsFromTheFileOrTheOption) {
    const CameraModel camera{intrinsicsFromFieldOfView(70, kWidth, kHeight), {}};
    const std::vector<float> metres = expectedZ(camera, 1.0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool warns;
    };
    // In the third case the option contradicts the file: the depths must still be read as
    // millimetres, with a warning. Read as metres they would come out a thousand times too large
    // and miss the values below.
    const std::vector<Case> cases = {
        {"millimetres, as the file says", {"depth_mm.exr"}, false},
        {"millimetres, as the option says", {"--input-unit", "mm", "depth_mm.npy"}, false},
        {"the file holds over the option", {"--input-unit", "m", "depth_mm.exr"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--fov", "70", "--sync", "--z-map", "z.exr"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run(args);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err.find("warning") != std::string::npos, c.warns) << result.err;
        // Each case writes z.exr anew. No --depth-unit is given, so the z map must be in metres
        // whatever unit the input had.
        const LoadedMap z = readMap(dir / "z.exr");
        EXPECT_EQ(z.info.map, "zdepth");
        EXPECT_EQ(z.info.unit, "m");
        const std::vector<float> values = valuesOf(z.values);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // One part in a million and not exact, because 1500 mm brought to metres may round to
            // a different float than 1.5 m does.
            EXPECT_NEAR(values[i], metres[i], 1e-6 * metres[i]);
        }
    }
}

// Coefficients in the order given, and the unit change to millimetres,
// reach the points bit for bit as the library computes them.
TEST_F(CloudCliTest, DistortionAndUnitReachTheZMap) {
    // The five coefficients all differ, so two of them swapped on the way would change the result.
    const ProcessResult result =
        run({"--intrinsics", "2.5,2.25,1.1,0.4", "--distortion", "0.1,-0.02,0.003,0.004,0.005",
             "--depth-unit", "mm", "--z-map", "z.npy", "depth.npy"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const CameraModel camera{{2.5, 2.25, 1.1, 0.4}, {{0.1, -0.02, 0.003, 0.004, 0.005, 0, 0, 0}}};
    // Exact equality also rules out NaN, which equals nothing, so each of the six pixels must have
    // a ray under this mild distortion.
    EXPECT_EQ(valuesOf(readMap(dir / "z.npy").values), expectedZ(camera, 1000.0));
}

std::string textOf(const std::string& path) {
    const std::vector<char> bytes = test::readBytes(path);
    return {bytes.begin(), bytes.end()};
}

// The records of an organised text PCD: one row of fields per pixel.
std::vector<std::vector<std::string>> pcdRecords(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::size_t at = text.find("DATA ascii\n");
    // A file without a text body gives no records, and the callers' comparisons then fail.
    if (at == std::string::npos) return records;
    at += 11;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        std::vector<std::string> fields;
        std::size_t start = at;
        // The search may find a space in a later line or none at all (npos); neither is below end,
        // so the loop stops and the last field is taken after it. "1 2 nan" gives 1 and 2 here and
        // nan below.
        for (std::size_t space; (space = text.find(' ', start)) < end; start = space + 1) {
            fields.push_back(text.substr(start, space - start));
        }
        fields.push_back(text.substr(start, end - start));
        records.push_back(fields);
        at = end + 1;
    }
    return records;
}

// A row across a depth edge: pixel 4 lies between the near and the far
// surface, a mixed pixel; pixel 1 is flagged saturated by tandrel.
struct CloudFlagsTest : CloudCliTest {
    void SetUp() override {
        // Called by name because the override replaces the base's SetUp, which would otherwise not
        // run.
        CloudCliTest::SetUp();
        MapInfo depth;
        depth.map = "depth";
        depth.unit = "m";
        writeMap(dir / "edge_depth.exr", {1, 1, 1, 1, 2, 3, 3, 3, 3}, 9, 1, depth);
        MapInfo sigma;
        sigma.map = "sigma";
        sigma.unit = "mm";  // carried, and judged, in the depth's unit
        writeMap(dir / "edge_sigma.exr", std::vector<float>(9, 10.0f), 9, 1, sigma);
        MapInfo flags;
        flags.map = "flags";
        // The 2 sits well inside the near surface, away from the edge, so the two reasons for
        // dropping a point fall on different pixels.
        writeMap(dir / "edge_flags.exr", {0, 2, 0, 0, 0, 0, 0, 0, 0}, 9, 1, flags);
        // 0.5 is no combination of whole-number flags, so the map has to be refused rather than
        // rounded.
        writeMap(dir / "half_flags.npy", {0, 0.5f, 0, 0, 0, 0, 0, 0, 0}, 9, 1);
        writeMap(dir / "short_sigma.npy", std::vector<float>(8, 0.01f), 8, 1);
    }

    // Which of the nine pixels have a point.
    std::string pointsOf(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--fov", "60", "--ascii"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"edge_depth.exr", "c.pcd"});
        const ProcessResult result = run(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        std::string points;
        // Pixels without a point still have a record, with nan coordinates, so a character's index
        // is the pixel's column. record[2] is z; losing pixel 4 reads as "oooo.oooo".
        for (const auto& record : pcdRecords(textOf(dir / "c.pcd"))) {
            points += record[2] == "nan" ? '.' : 'o';
        }
        return points;
    }
};

TEST_F(CloudFlagsTest, ReasonsOfInvalidIfLeavePixelsWithoutAPoint) {
    // Pixel 4 is dropped only when a sigma map is given, and pixel 1 only when a flags map is.
    // --invalid-if replaces the default reasons: with "saturated" alone the mixed pixel keeps its
    // point, and with "flying,no-ray" the saturated one does.
    const struct {
        std::vector<std::string> options;
        std::string points;
    } cases[] = {
        {{}, "ooooooooo"},
        {{"--sigma", "edge_sigma.exr"}, "oooo.oooo"},
        {{"--sigma", "edge_sigma.exr", "--invalid-if", "saturated"}, "ooooooooo"},
        {{"--flags", "edge_flags.exr"}, "o.ooooooo"},
        {{"--flags", "edge_flags.exr", "--sigma", "edge_sigma.exr"}, "o.oo.oooo"},
        {{"--flags", "edge_flags.exr", "--invalid-if", "flying,no-ray"}, "ooooooooo"},
        {{"--flags", "edge_flags.exr", "--sigma", "edge_sigma.exr", "--invalid-if", "none"},
         "ooooooooo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        EXPECT_EQ(pointsOf(c.options), c.points);
    }
}

// Attached maps in order, sigma in the cloud's unit, flags with the reasons
// found here added (flying from the sigma), whether or not they drop a point.
TEST_F(CloudFlagsTest, AttachedSigmaAndFlagsTravelWithThePoints) {
    const ProcessResult result = run({"--fov", "60", "--ascii", "--sigma", "edge_sigma.exr",
                                      "--invalid-if", "none", "--attach", "edge_sigma.exr",
                                      "--attach", "edge_flags.exr", "edge_depth.exr", "c.pcd"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string text = textOf(dir / "c.pcd");
    EXPECT_NE(text.find("FIELDS x y z sigma flags\nSIZE 4 4 4 4 4\nTYPE F F F F F\n"),
              std::string::npos)
        << text;
    const auto records = pcdRecords(text);
    ASSERT_EQ(records.size(), 9u);
    // Pixel 1 keeps the 2 of its file. Pixel 4 was 0 there and gains 32, the flag the program
    // itself finds at the depth step. As "none" drops no point, the records below have coordinates
    // as well.
    const std::string expectedFlags[] = {"0", "2", "0", "0", "32", "0", "0", "0", "0"};
    for (std::size_t p = 0; p < records.size(); ++p) {
        ASSERT_EQ(records[p].size(), 5u);
        // Sigma is compared as a number, since the text may hold more digits than 0.01. The flags
        // below are compared as text and must print as plain whole numbers.
        EXPECT_FLOAT_EQ(std::stof(records[p][3]), 0.01f);  // 10 mm in metres
        EXPECT_EQ(records[p][4], expectedFlags[p]) << p;
    }
}

TEST_F(CloudFlagsTest, RefusesMapsThatDoNotFit) {
    // One unknown word makes the whole list of reasons fail, and the sigma file given as flags is
    // refused by its label. Attaching the flags map twice would give the cloud two properties of
    // one name.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string linePrefix;
    } cases[] = {
        {{"--invalid-if", "flying,shiny"}, 1, "tandrel-cloud: --invalid-if: "},
        {{"--flags", "half_flags.npy"},
         2,
         "tandrel-cloud: half_flags.npy: holds 0.5 at pixel (1, 0)"},
        {{"--flags", "edge_sigma.exr"}, 2, "tandrel-cloud: edge_sigma.exr: holds the sigma map"},
        {{"--sigma", "short_sigma.npy"}, 2, "tandrel-cloud: short_sigma.npy: is 8x1 pixels"},
        {{"--attach", "edge_flags.exr", "--attach", "edge_flags.exr"},
         2,
         "tandrel-cloud: edge_flags.exr: would be the second point property named flags"},
    };
    const std::vector<std::string> before = dir.list();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linePrefix);
        std::vector<std::string> args = {"--fov", "60"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"edge_depth.exr", "c.ply"});
        const ProcessResult result = run(args);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.err.rfind(c.linePrefix, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(dir.list(), before);
    }
}

TEST_F(CloudCliTest, HelpAndVersionOnStandardOutput) {
    // Help and version must work without a camera or a depth map, both of which a conversion
    // requires.
    const ProcessResult help = run({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--intrinsics"), std::string::npos);
    EXPECT_NE(help.out.find("--z-map"), std::string::npos);
    EXPECT_EQ(help.err, "");
    const ProcessResult version = run({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_NE(version.out.find("tandrel-cloud"), std::string::npos);
}

}  // namespace
}  // namespace tandrel
