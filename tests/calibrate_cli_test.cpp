// tandrel-calibrate and --calibration run as a user runs them, over walls
// and a step scene written by synth-walls with known errors.
#include "tandrel/input/calibration_file.hpp"
#include "tandrel/family/constants.hpp"
#include "tandrel/maps/map_io.hpp"

#include "support/exr_fixture.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include <cmath>
#include <fstream>
#include <numbers>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// These must agree with the --size given to synth-walls in SetUp, since depthRmsError sizes its
// buffer for the true ranges from them.
constexpr int kWidth = 32, kHeight = 24;

// The names follow the frame order 0 to 3: "steps_20000000" gives steps_20000000_0.exr up to
// steps_20000000_3.exr.
std::vector<std::string> frames(const std::string& base) {
    std::vector<std::string> names;
    for (int k = 0; k < 4; ++k) names.push_back(base + "_" + std::to_string(k) + ".exr");
    return names;
}

// The head is taken by value and extended, so a caller's list stays unchanged. Nested calls build
// a command line from left to right: options, then frames, then output base, frequency and format.
std::vector<std::string> joined(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Each test gets a new fixture object and so its own directory, in which one test can rewrite
// walls.txt without touching another. Programs run with that directory as their working directory,
// which is why the messages quote bare relative names.
class CalibrateCli : public ::testing::Test {
  protected:
    // A fatal assertion here keeps the test body from running, so no test goes on without its
    // scene.
    void SetUp() override {
        // The scene has a drift of 1 mm per degree and frames marked with 35 degrees. Besides the
        // wall frames and walls.txt, it supplies the step frames, their true ranges and truth.exr,
        // the calibration holding the errors that were put in.
        const ProcessResult written =
            test::runProgram(SYNTH_WALLS_BINARY,
                             {"--size", "32x24", "--frequencies", "20000000,80000000,100000000",
                              "--drift", "0.001", "--temperature", "35", "."},
                             dir.path());
        ASSERT_EQ(written.exitStatus, 0) << written.err;
    }

    ProcessResult calibrate(const std::vector<std::string>& args) {
        return test::runProgram(TANDREL_CALIBRATE_BINARY, args, dir.path());
    }

    // The result is the root mean square difference in metres between a depth map and the true
    // step ranges. A single NaN depth makes it NaN, and then both EXPECT_LT and EXPECT_GT fail, so
    // holes in a map cannot pass unnoticed.
    double depthRmsError(const std::string& depthMap) {
        const LoadedMap depth = readMap(dir / depthMap);
        std::vector<float> truth(kWidth * kHeight);
        // The true ranges are raw floats with no header, in the same pixel order as the map's
        // values.
        std::ifstream(dir / "steps_range.raw", std::ios::binary)
            .read(reinterpret_cast<char*>(truth.data()),
                  std::streamsize(truth.size() * sizeof(float)));
        double squares = 0;
        for (std::size_t p = 0; p < truth.size(); ++p) {
            const double error = double(depth.values.data()[p]) - truth[p];
            squares += error * error;
        }
        return std::sqrt(squares / double(truth.size()));
    }

    TempDir dir;
};

TEST_F(CalibrateCli, FitsTheWallsAndCorrectsTheSteps) {
    const ProcessResult fitted =
        calibrate({"--fov", "60", "--channel", "Y", "walls.txt", "camera.exr"});
    ASSERT_EQ(fitted.exitStatus, 0) << fitted.err;
    // Walls that fit well must bring no warning, so stderr has to be empty, not merely the exit
    // status zero.
    EXPECT_EQ(fitted.err, "");
    // Without --report the report names come from the output: camera.exr gives camera_report.txt
    // and camera_report.png.
    for (const char* name : {"camera.exr", "camera_report.txt", "camera_report.png"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    EXPECT_TRUE(dir.temporaries().empty());

    const std::vector<std::string> steps = frames("steps_20000000");
    // This run without a calibration is the yardstick: it shows that the step frames really carry
    // an error for the calibration to remove.
    ProcessResult plain = test::runProgram(
        TANDREL_BINARY, joined({"--channel", "Y"}, joined(steps, {"plain", "20e6", "exr"})),
        dir.path());
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    // The camera's drift is not in walls at one temperature: the frames'
    // temperature is applied only through a calibration that has the term.
    ProcessResult corrected =
        test::runProgram(TANDREL_BINARY,
                         joined({"--channel", "Y", "--calibration", "camera.exr"},
                                joined(steps, {"fixed", "20e6", "exr"})),
                         dir.path());
    ASSERT_EQ(corrected.exitStatus, 0) << corrected.err;
    // The two bounds belong together. More than 2 cm before and less than 1 mm after means a gain
    // of at least twenty times; the second bound alone would also pass on a scene without errors.
    EXPECT_GT(depthRmsError("plain_depth.exr"), 0.02);
    EXPECT_LT(depthRmsError("fixed_depth.exr"), 0.001);

    const LoadedMap map = readMap(dir / "fixed_depth.exr");
    // A map records the SHA-256 of the calibration file applied to it, and an empty string when
    // there was none, so a map can be traced to its calibration.
    EXPECT_EQ(map.info.calibration, readCalibration(dir / "camera.exr").sha256);
    EXPECT_EQ(readMap(dir / "plain_depth.exr").info.calibration, "");

    // Here the one camera.exr must serve two other frequencies, 80 and 100 MHz, in a single run.
    // Each frequency stands directly before its own four frames, and the output base comes last.
    ProcessResult unwrapped =
        test::runProgram(TANDREL_UNWRAP_BINARY,
                         joined(joined({"--format", "exr", "--channel", "Y", "--invalid-if", "none",
                                        "--calibration", "camera.exr", "80000000"},
                                       frames("steps_80000000")),
                                joined(joined({"100000000"}, frames("steps_100000000")), {"pair"})),
                         dir.path());
    ASSERT_EQ(unwrapped.exitStatus, 0) << unwrapped.err;
    EXPECT_LT(depthRmsError("pair_depth.exr"), 0.001);
}

// Far walls are noisy (the amplitude falls with the square of the range):
// weighed by their amplitude, they no longer swamp each pixel's offset.
TEST_F(CalibrateCli, NoisyFarWallsDoNotSwampThePixelOffsets) {
    // This scene has its own directory, because the fixture's already holds a walls.txt and a
    // truth.exr from the quieter scene.
    const TempDir noisy;
    const ProcessResult written =
        test::runProgram(SYNTH_WALLS_BINARY,
                         {"--size", "32x24", "--walls", "30", "--noise", "2", "."}, noisy.path());
    ASSERT_EQ(written.exitStatus, 0) << written.err;
    // Eight harmonics fit the noise into a wiggling the correction cannot
    // undo (refused); four are a contraction.
    const ProcessResult overfitted = test::runProgram(
        TANDREL_CALIBRATE_BINARY, {"--fov", "60", "--channel", "Y", "walls.txt", "camera.exr"},
        noisy.path());
    EXPECT_EQ(overfitted.exitStatus, 2);
    // The text searched for starts with a newline, so at least one other line must come before the
    // refusal on stderr.
    EXPECT_NE(overfitted.err.find("\ntandrel-calibrate: walls.txt: the fit cannot be used: the "
                                  "wiggling at 20000000 Hz cannot be undone"),
              std::string::npos)
        << overfitted.err;
    // Nothing may be left by the refused fit; otherwise the calibration read further down could be
    // the bad one.
    EXPECT_FALSE(std::filesystem::exists(noisy / "camera.exr"));
    const ProcessResult fitted = test::runProgram(
        TANDREL_CALIBRATE_BINARY,
        {"--fov", "60", "--channel", "Y", "--harmonics", "4", "walls.txt", "camera.exr"},
        noisy.path());
    ASSERT_EQ(fitted.exitStatus, 0) << fitted.err;
    // Entry 0 of both files is compared, and the conversion to metres below takes it to be 20 MHz.
    const FrequencyCalibration fit =
        readCalibration(noisy / "camera.exr").calibration.frequencies[0];
    const FrequencyCalibration truth =
        readCalibration(noisy / "truth.exr").calibration.frequencies[0];
    double squares = 0;
    // The offsets are compared pixel by pixel in radians and turned into metres only once, after
    // the root.
    for (std::size_t p = 0; p < truth.pixelOffset.size(); ++p) {
        const double error = double(fit.pixelOffset[p]) - double(truth.pixelOffset[p]);
        squares += error * error;
    }
    // Light travels out and back, so the phase is 4 pi f d / c and one radian is c / (4 pi f). At
    // 20 MHz that is about 1.193 m, which makes the 4 mm limit about 0.0034 rad.
    const double metresPerRadian = kSpeedOfLight / (4 * std::numbers::pi * 20e6);
    // About 1 mm; 9 mm when every capture counts the same.
    EXPECT_LT(std::sqrt(squares / double(truth.pixelOffset.size())) * metresPerRadian, 0.004);
}

// The truth synth-walls writes has the drift term: the frames' own
// temperature drives it, --temperature overrides it, and neither is a warning.
TEST_F(CalibrateCli, TemperatureFromTheFramesOrTheCommandLine) {
    const std::vector<std::string> steps = frames("steps_20000000");
    ProcessResult fromFrames =
        test::runProgram(TANDREL_BINARY,
                         joined({"--channel", "Y", "--calibration", "truth.exr"},
                                joined(steps, {"a", "20e6", "exr"})),
                         dir.path());
    ASSERT_EQ(fromFrames.exitStatus, 0) << fromFrames.err;
    EXPECT_EQ(fromFrames.err, "");
    // The bound is ten times tighter than for a fitted calibration, because truth.exr holds the
    // scene's own errors and adds no error of fitting.
    EXPECT_LT(depthRmsError("a_depth.exr"), 0.0001);

    ProcessResult colder = test::runProgram(
        TANDREL_BINARY,
        joined({"--channel", "Y", "--calibration", "truth.exr", "--temperature", "25"},
               joined(steps, {"b", "20e6", "exr"})),
        dir.path());
    ASSERT_EQ(colder.exitStatus, 0) << colder.err;
    // The command line says 25 where the frames say 35. The drift is then corrected for 10 degrees
    // too few, which shifts every pixel by 10 x 0.001 = 0.01 m, so the RMS error equals that
    // shift.
    EXPECT_NEAR(depthRmsError("b_depth.exr"), 0.01, 0.0005);  // 1 mm per degree, 10 degrees

    // A temperature whose drift, with the global offset, is beyond two turns:
    // refused in one line naming the calibration, nothing written.
    ProcessResult far = test::runProgram(
        TANDREL_BINARY,
        joined({"--channel", "Y", "--calibration", "truth.exr", "--temperature", "1e9"},
               joined(steps, {"far", "20e6", "exr"})),
        dir.path());
    EXPECT_EQ(far.exitStatus, 2);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The offset's value in radians is left open between this check and the next.
    EXPECT_EQ(far.err.rfind("tandrel: truth.exr: the offset at 20000000 Hz with the temperature "
                            "drift at 1e+09 degrees C is ",
                            0),
              0u)
        << far.err;
    EXPECT_NE(far.err.find(" rad, beyond two turns (+-4 pi)\n"), std::string::npos) << far.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "far_depth.exr"));

    // Frames without the attribute: a warning, no drift.
    const ProcessResult bare = test::runProgram(
        SYNTH_WALLS_BINARY, {"--size", "32x24", "--walls", "1", "bare"}, dir.path());
    // These frames are written without --temperature but in the fixture's size, 32x24, so
    // truth.exr still accepts them and the temperature is all that is lacking.
    ASSERT_EQ(bare.exitStatus, 0);
    ProcessResult warned =
        test::runProgram(TANDREL_BINARY,
                         joined({"--channel", "Y", "--calibration", "truth.exr"},
                                joined(frames("bare/steps_20000000"), {"c", "20e6", "exr"})),
                         dir.path());
    ASSERT_EQ(warned.exitStatus, 0) << warned.err;
    // The comparison is exact, so this must be the only message. The lack of a temperature is no
    // failure: the program still exits with 0 and converts the frames.
    EXPECT_EQ(
        warned.err,
        "tandrel: warning: truth.exr: the calibration has a temperature term and no temperature "
        "was given (--temperature or the frames' tandrel:temperature): no drift corrected\n");
}

TEST_F(CalibrateCli, NamesABadCaptureAndLeavesItOut) {
    // The fourth line's wall (20 MHz) is said to be 10 cm further than it is.
    std::ifstream in(dir / "walls.txt");
    std::string text, line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Only the text before the first space, the distance, is changed: "1.5 20000000 ..." would
        // become "1.600000 20000000 ...". The frames stay as they were, so the stated distance and
        // the measured phase disagree by 10 cm.
        if (number == 4)
            line = std::to_string(std::stod(line.substr(0, line.find(' '))) + 0.1) +
                   line.substr(line.find(' '));
        text += line + "\n";
    }
    // Opening the file for writing empties it, so this has to come after the loop has read every
    // line into text.
    std::ofstream(dir / "walls.txt") << text;
    const ProcessResult fitted =
        calibrate({"--fov", "60", "--channel", "Y", "walls.txt", "camera.exr"});
    ASSERT_EQ(fitted.exitStatus, 0) << fitted.err;
    EXPECT_NE(fitted.err.find(
                  "tandrel-calibrate: warning: walls.txt:4: left out: the distance does not fit"),
              std::string::npos)
        << fitted.err;
    // One newline means one warning: the bad capture must not drag good ones out of the fit along
    // with it.
    EXPECT_EQ(std::count(fitted.err.begin(), fitted.err.end(), '\n'), 1) << fitted.err;
    std::ifstream report(dir / "camera_report.txt");
    // The inner parentheses keep this from being parsed as a function declaration. The empty
    // braces make the end-of-stream iterator.
    const std::string table((std::istreambuf_iterator<char>(report)), {});
    EXPECT_NE(table.find("left out: the distance does not fit"), std::string::npos);
    ProcessResult corrected =
        test::runProgram(TANDREL_BINARY,
                         joined({"--channel", "Y", "--calibration", "camera.exr"},
                                joined(frames("steps_20000000"), {"f", "20e6", "exr"})),
                         dir.path());
    ASSERT_EQ(corrected.exitStatus, 0);
    // With the bad capture left out, the fit must meet the same 1 mm bound as a fit over undamaged
    // walls.
    EXPECT_LT(depthRmsError("f_depth.exr"), 0.001);
}

// The other programs take the same file: a batch item runs tandrel's own
// command line, and tandrel-cloud takes the camera from it.
TEST_F(CalibrateCli, BatchItemsAndCloudsUseTheSameFile) {
    const std::vector<std::string> steps = frames("steps_20000000");
    ProcessResult direct = test::runProgram(TANDREL_BINARY,
                                            joined({"--channel", "Y", "--calibration", "truth.exr"},
                                                   joined(steps, {"direct", "20e6", "exr"})),
                                            dir.path());
    ASSERT_EQ(direct.exitStatus, 0) << direct.err;
    // Manifest fields are separated by tabs. Options come first, then the frames, output base,
    // frequency and format, in the same order as on the direct command line above.
    std::string item = "--calibration\ttruth.exr\t--channel\tY";
    for (const std::string& frame : steps) item += "\t" + frame;
    std::ofstream(dir / "items.tsv") << item << "\tbatched\t20e6\texr\n";
    ProcessResult batch =
        test::runProgram(TANDREL_BATCH_BINARY, {"--jobs", "1", "items.tsv"}, dir.path());
    ASSERT_EQ(batch.exitStatus, 0) << batch.err;
    // Equal bytes ask for more than equal depths: the output name, which differs between the two
    // runs, must not find its way into the file.
    EXPECT_EQ(test::readBytes(dir / "batched_depth.exr"),
              test::readBytes(dir / "direct_depth.exr"));

    ProcessResult fromFile =
        test::runProgram(TANDREL_CLOUD_BINARY,
                         {"--calibration", "truth.exr", "direct_depth.exr", "a.ply"}, dir.path());
    ProcessResult fromFov = test::runProgram(
        TANDREL_CLOUD_BINARY, {"--fov", "60", "direct_depth.exr", "b.ply"}, dir.path());
    ASSERT_EQ(fromFile.exitStatus, 0) << fromFile.err;
    ASSERT_EQ(fromFov.exitStatus, 0) << fromFov.err;
    // The clouds can match only if the camera stored in truth.exr is the one that --fov 60
    // describes for a map of this size.
    EXPECT_EQ(test::readBytes(dir / "a.ply"), test::readBytes(dir / "b.ply"));
    ProcessResult both = test::runProgram(
        TANDREL_CLOUD_BINARY,
        {"--calibration", "truth.exr", "--fov", "60", "direct_depth.exr", "c.ply"}, dir.path());
    // Two sources for the camera are refused even though they agree here. Status 1 marks a wrong
    // command line, while trouble with the files themselves gives 2.
    EXPECT_EQ(both.exitStatus, 1);
}

// One row of the table of refusals. args begins with the program to run, line is the whole
// expected stderr without its newline, and what only labels a failed check.
struct Refusal {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string line;
};

TEST_F(CalibrateCli, RefusesInOneLineAndWritesNothing) {
    // Two captures at 20 MHz are one short of the three that the fit needs.
    std::ofstream(dir / "few.txt")
        << "1 20000000 wall0_20000000_0.exr wall0_20000000_1.exr wall0_20000000_2.exr "
           "wall0_20000000_3.exr\n2 20000000 wall1_20000000_0.exr wall1_20000000_1.exr "
           "wall1_20000000_2.exr wall1_20000000_3.exr\n";
    std::ofstream(dir / "words.txt") << "# walls\n\nfar 20000000 a b c d\n";
    // The directory small serves two kinds of refusal: its frames clash with the 32x24 walls in
    // sizes.txt, and its truth.exr is a valid calibration for the wrong frame size.
    const ProcessResult other = test::runProgram(
        SYNTH_WALLS_BINARY, {"--size", "16x16", "--walls", "1", "small"}, dir.path());
    ASSERT_EQ(other.exitStatus, 0);
    // With only two captures this manifest would also be too short for a fit. The expected message
    // names the frame size, so sizes must be checked before captures are counted.
    std::ofstream(dir / "sizes.txt")
        << "1 20000000 wall0_20000000_0.exr wall0_20000000_1.exr wall0_20000000_2.exr wall0_20000000_3.exr\n"
           "1 20000000 small/wall0_20000000_0.exr small/wall0_20000000_1.exr small/wall0_20000000_2.exr "
           "small/wall0_20000000_3.exr\n";
    const std::vector<std::string> steps = frames("steps_20000000");
    const Refusal refusals[] = {
        {"no camera",
         {TANDREL_CALIBRATE_BINARY, "walls.txt", "out.exr"},
         1,
         "tandrel-calibrate: --fov: no camera: give --fov DEGREES, --intrinsics FX,FY,CX,CY or --camera FILE"},
        {"too few captures",
         {TANDREL_CALIBRATE_BINARY, "--fov", "60", "--channel", "Y", "few.txt", "out.exr"},
         2,
         "tandrel-calibrate: few.txt: 2 usable wall captures at 20000000 Hz; the fit needs at least 3"},
        {"a distance that is not a number",
         {TANDREL_CALIBRATE_BINARY, "--fov", "60", "words.txt", "out.exr"},
         2,
         "tandrel-calibrate: words.txt:3: distance 'far' is not a number of metres above 0"},
        {"captures of different sizes",
         {TANDREL_CALIBRATE_BINARY, "--fov", "60", "--channel", "Y", "sizes.txt", "out.exr"},
         2,
         "tandrel-calibrate: small/wall0_20000000_0.exr: frames are 16x16, the first capture's are 32x24"},
        {"calibration missing",
         joined({TANDREL_BINARY, "--channel", "Y", "--calibration", "absent.exr"},
                joined(steps, {"out", "20e6"})),
         2, "tandrel: absent.exr: no such file"},
        {"a frequency it does not hold",
         joined({TANDREL_BINARY, "--channel", "Y", "--calibration", "truth.exr"},
                joined(steps, {"out", "30e6"})),
         2,
         "tandrel: truth.exr: no calibration for 30000000 Hz (it holds 20000000, 80000000, 100000000 Hz)"},
        {"another frame size",
         joined({TANDREL_BINARY, "--channel", "Y", "--calibration", "small/truth.exr"},
                joined(steps, {"out", "20e6"})),
         2, "tandrel: small/truth.exr: calibrated for 16x16 frames, these are 32x24"},
        {"another frame size, found while two threads decode the frames",
         joined({TANDREL_BINARY, "--threads", "2", "--channel", "Y", "--calibration",
                 "small/truth.exr"},
                joined(steps, {"out", "20e6"})),
         2, "tandrel: small/truth.exr: calibrated for 16x16 frames, these are 32x24"},
        {"a temperature and no calibration",
         joined({TANDREL_BINARY, "--temperature", "30"}, joined(steps, {"out", "20e6"})), 1,
         "tandrel: --temperature: has no effect without --calibration"},
        {"a calibration that is not one",
         joined({TANDREL_BINARY, "--channel", "Y", "--calibration", "steps_20000000_0.exr"},
                joined(steps, {"out", "20e6"})),
         2,
         "tandrel: steps_20000000_0.exr: not a tandrel calibration file (no tandrel:calibrationVersion)"},
    };
    for (const Refusal& refusal : refusals) {
        // The listing is taken anew for each case, after all the inputs are written, so a result,
        // a report or a temporary file left behind by a refused run shows up as a difference.
        const std::vector<std::string> before = dir.list();
        // args[0] is the program itself; the braces build the argument list from the rest.
        const ProcessResult result = test::runProgram(
            refusal.args[0], {refusal.args.begin() + 1, refusal.args.end()}, dir.path());
        EXPECT_EQ(result.exitStatus, refusal.status) << refusal.what << ": " << result.err;
        // Comparing all of stderr, newline included, enforces the single line: a warning before
        // the refusal would fail the test as well.
        EXPECT_EQ(result.err, refusal.line + "\n") << refusal.what;
        EXPECT_EQ(dir.list(), before) << refusal.what;
    }
}

TEST_F(CalibrateCli, ManifestLinesHoldTheFramesOfPhases) {
    // Each fit is given its own --report name, so the second one does not write over the reports
    // of the first.
    const ProcessResult plain =
        calibrate({"--fov", "60", "--channel", "Y", "--report", "plain", "walls.txt", "plain.exr"});
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    // The frames of every line in the order 90, 0, 270, 180: the same fit.
    std::ifstream in(dir / "walls.txt");
    std::string text, line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        // A capture line has six fields: distance, frequency and four frames. Lines with another
        // count, such as blank ones, are copied unchanged.
        if (fields.size() != 6) {
            text += line + "\n";
            continue;
        }
        // Fields 2 to 5 are the frames at 0, 90, 180 and 270 degrees. Writing them as 3, 2, 5, 4
        // gives the order 90, 0, 270, 180, which must match the --phases list below.
        text += fields[0] + " " + fields[1] + " " + fields[3] + " " + fields[2] + " " + fields[5] +
                " " + fields[4] + "\n";
    }
    std::ofstream(dir / "reordered.txt") << text;
    const ProcessResult shuffled =
        calibrate({"--fov", "60", "--channel", "Y", "--phases", "90,0,270,180", "--report",
                   "shuffled", "reordered.txt", "shuffled.exr"});
    ASSERT_EQ(shuffled.exitStatus, 0) << shuffled.err;
    const auto bytes = [&](const char* name) {
        std::ifstream file(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // The frames are put back into phase order before the fit, and neither the manifest's name nor
    // the order of phases may leave a trace in the calibration file.
    EXPECT_EQ(bytes("shuffled.exr"), bytes("plain.exr"));
    // Three shifts: each line holds three frames.
    const ProcessResult three = calibrate(
        {"--fov", "60", "--channel", "Y", "--phases", "0,120,240", "walls.txt", "three.exr"});
    // Three phases make a line of five fields, so the six-field lines of walls.txt are refused;
    // the extra frame is not quietly dropped. The expected form in the message lists as many
    // frames as there are phases.
    EXPECT_EQ(three.exitStatus, 2);
    EXPECT_NE(three.err.find("expected <distance m> <whole hertz> <f0> <f1> <f2>, got 6 fields"),
              std::string::npos)
        << three.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "three.exr"));
}

}  // namespace
}  // namespace tandrel
