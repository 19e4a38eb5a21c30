// Motion through the built tandrel and tandrel-unwrap, run as a user runs
// them over synth-frames' moving scene, whose truth says which pixels moved.
#include "support/process.hpp"
#include "tandrel/quality/quality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// Raw maps and truth files of these renders hold 160 * 120 = 19200 floats in row order, and moving
// and motionShares index them as y * kWidth + x.
constexpr int kWidth = 160, kHeight = 120;
const std::string kSize = std::to_string(kWidth) + "x" + std::to_string(kHeight);

// Loads a whole headerless file as floats in the machine's own byte order. A file that cannot be
// opened gives an empty vector, not a failure, so compare the size where a missing map must be
// noticed.
std::vector<float> rawFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // The division drops a trailing part of a float, and the copy below takes its length from
    // values, so it cannot read past bytes.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The prefix carries its own underscore: "side_" gives side_0.exr to side_3.exr, in the order the
// programs are handed them.
std::vector<std::string> framesOf(const std::string& prefix) {
    std::vector<std::string> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(prefix + std::to_string(k) + ".exr");
    return frames;
}

// Each test gets its own directory. The programs run against dir.path(), so the relative names
// passed to them are the ones read back through dir.
struct MotionCliTest : ::testing::Test {
    TempDir dir;

    // The moving scene at noise 2; its truth's motion errors under t_.
    void render(const std::string& name, const std::string& motion,
                const std::vector<std::string>& frequency) {
        // The seed is fixed, so the noise does not vary between runs of the test. The frequency
        // options also decide the file names: "--frequency" gives name_0.exr and
        // name_t_motion.raw, "--frequencies" puts _f and the hertz into both.
        std::vector<std::string> args = {
            "--scene", "steps", "--size",   kSize,  "--type", "float", "--channels",  "r",
            "--noise", "2",     "--motion", motion, "--seed", "7",     "--truth-out", name + "_t"};
        args.insert(args.end(), frequency.begin(), frequency.end());
        args.push_back(name);
        const ProcessResult written = test::runProgram(SYNTH_FRAMES_BINARY, args, dir.path());
        // A fatal assertion leaves only this helper: the calling test carries on and fails again
        // where it needs the frames.
        ASSERT_EQ(written.exitStatus, 0) << written.err;
    }

    // 1 where a frequency's motion error exceeds 5 cm.
    std::vector<bool> moving(const std::vector<std::string>& truths) {
        // Joins the frequencies with or: a pixel off by 0.02 at one and -0.07 at the other counts
        // as moved.
        std::vector<bool> moved(std::size_t(kWidth) * kHeight, false);
        for (const std::string& truth : truths) {
            const std::vector<float> error = rawFloats(dir / truth);
            EXPECT_EQ(error.size(), moved.size()) << truth;
            // The size check above does not stop the loop, so the bound covers both vectors and a
            // short truth file cannot be read past its end.
            for (std::size_t p = 0; p < error.size() && p < moved.size(); ++p)
                moved[p] = moved[p] || std::fabs(error[p]) > 0.05f;
        }
        return moved;
    }

    ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
        return test::runProgram(program, args, dir.path());
    }
};

// Fractions from 0 to 1: moving is the recall, which should be high, and still is the false alarm
// rate, which should be low.
struct Shares {
    double moving, still;
};

// The share of moving pixels with the motion bit, and of the pixels with
// no moving pixel in their 3x3 square (whose test a moving neighbour joins).
Shares motionShares(const std::vector<float>& flags, const std::vector<bool>& moved) {
    // Counted as double so that the shares at the end are not integer divisions.
    double hits = 0, movingCount = 0, falseHits = 0, stillCount = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const std::size_t p = std::size_t(y) * kWidth + x;
            // A flags map stores its bit set as a whole number in a float, so it is converted back
            // before a bit can be tested.
            const bool flagged = (std::uint32_t(flags[p]) & kMotionFlag.bit) != 0;
            bool near = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    // Neighbours outside the picture are skipped. The square includes the pixel
                    // itself, so near also holds at every moved pixel.
                    const int nx = x + dx, ny = y + dy;
                    near = near || (nx >= 0 && nx < kWidth && ny >= 0 && ny < kHeight &&
                                    moved[std::size_t(ny) * kWidth + nx]);
                }
            // Pixels fall into three groups: moved ones count for recall, those with no moved
            // neighbour count for false alarms, and still pixels beside a moved one count for
            // neither.
            if (moved[p]) {
                hits += flagged ? 1 : 0;
                ++movingCount;
            } else if (!near) {
                falseHits += flagged ? 1 : 0;
                ++stillCount;
            }
        }
    }
    // With motion "0,0" nothing may have moved, and recall is then 1.0, which meets that case's
    // bound. Were no pixel still, 0 / 0 would be NaN and the caller's upper bound would fail.
    return {movingCount > 0 ? hits / movingCount : 1.0, falseHits / stillCount};
}

// Runs three motions through each program. Every case renders its own scene, converts it, and
// compares the motion bit with the rendered truth.
TEST_F(MotionCliTest, MovingPixelsCarryTheMotionBitAndStillOnesRarely) {
    const struct {
        const char* motion;
        bool unwrap;
        double leastRecall;
    } cases[] = {
        {"1.5,0", false, 0.95}, {"0,0.03", false, 0.95}, {"0,0", false, 1.0},
        {"1.5,0", true, 0.95},  {"0,0.03", true, 0.95},  {"0,0", true, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.motion) + (c.unwrap ? " unwrap" : " tandrel"));
        // The name holds the program and the motion, as in "mu1.5,0", so the six cases share one
        // directory without overwriting each other.
        const std::string name = std::string("m") + (c.unwrap ? "u" : "t") + c.motion;
        std::vector<std::string> truths;
        ProcessResult result;
        if (c.unwrap) {
            render(name, c.motion, {"--frequencies", "80000000,100000000"});
            truths = {name + "_t_motion_f80000000.raw", name + "_t_motion_f100000000.raw"};
            // tandrel-unwrap takes each frequency followed by its own four frames, and the output
            // base last.
            std::vector<std::string> args = {"--format", "raw", "80000000"};
            for (const std::string& f : framesOf(name + "_f80000000_")) args.push_back(f);
            args.push_back("100000000");
            for (const std::string& f : framesOf(name + "_f100000000_")) args.push_back(f);
            args.push_back(name + "_out");
            result = run(TANDREL_UNWRAP_BINARY, args);
        } else {
            render(name, c.motion, {"--frequency", "20e6"});
            truths = {name + "_t_motion.raw"};
            // tandrel takes the frames first, then the output base, the frequency and the format.
            std::vector<std::string> args = {"--maps", "depth,flags,valid"};
            for (const std::string& f : framesOf(name + "_")) args.push_back(f);
            args.insert(args.end(), {name + "_out", "20e6", "raw"});
            result = run(TANDREL_BINARY, args);
        }
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        // Nothing may be said on stderr, so a notice that motion could not be judged fails the
        // case too.
        EXPECT_EQ(result.err, "");
        const std::vector<bool> moved = moving(truths);
        const std::vector<float> flags = rawFloats(dir / (name + "_out_flags.raw"));
        const std::vector<float> valid = rawFloats(dir / (name + "_out_valid.raw"));
        const std::vector<float> depth = rawFloats(dir / (name + "_out_depth.raw"));
        // Fatal, because motionShares reads flags at every index of moved without a check of its
        // own.
        ASSERT_EQ(flags.size(), moved.size());
        const Shares shares = motionShares(flags, moved);
        EXPECT_GE(shares.moving, c.leastRecall);
        // If all 19200 pixels are still, at most 192 of them may carry the bit.
        EXPECT_LE(shares.still, 0.01);
        // Under the default --invalid-if every flagged pixel is invalid, and
        // tandrel-unwrap's depth is NaN there; tandrel's depth only describes.
        for (std::size_t p = 0; p < flags.size(); ++p) {
            const bool flagged = (std::uint32_t(flags[p]) & kMotionFlag.bit) != 0;
            // Only one direction is checked: an unflagged pixel may be invalid for another reason.
            if (!flagged) continue;
            EXPECT_EQ(valid[p], 0.0f) << p;
            EXPECT_EQ(std::isnan(depth[p]), c.unwrap) << p;
        }
    }
}

// Converts the same frames twice, to show that neither asking for more maps nor the choice of
// --invalid-if changes tandrel's depth, and that valid follows only the flags named there.
TEST_F(MotionCliTest, TandrelsDepthAndValidityFollowTheRules) {
    render("side", "1.5,0", {"--frequency", "20e6"});
    std::vector<std::string> frames = framesOf("side_");
    // The options are taken by value, so the frames and positional arguments are appended to a
    // copy.
    const auto convert = [&](std::vector<std::string> options, const std::string& out) {
        options.insert(options.end(), frames.begin(), frames.end());
        options.insert(options.end(), {out, "20e6", "raw"});
        const ProcessResult result = run(TANDREL_BINARY, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
    };
    convert({"--maps", "depth"}, "plain");
    convert({"--maps", "depth,flags,valid", "--invalid-if", "flying"}, "judged");
    // The vectors compare float by float, and NaN never equals itself, so this also fails if the
    // depth holds a NaN.
    EXPECT_EQ(rawFloats(dir / "plain_depth.raw"), rawFloats(dir / "judged_depth.raw"));
    const std::vector<float> flags = rawFloats(dir / "judged_flags.raw");
    const std::vector<float> valid = rawFloats(dir / "judged_valid.raw");
    std::size_t moved = 0;
    for (std::size_t p = 0; p < flags.size(); ++p) {
        const std::uint32_t bits = std::uint32_t(flags[p]);
        moved += (bits & kMotionFlag.bit) ? 1 : 0;
        // Only flying was named, so a pixel with the motion bit alone must still be valid.
        EXPECT_EQ(valid[p], (bits & kFlyingFlag.bit) ? 0.0f : 1.0f) << p;
    }
    // Without motion bits in the picture the loop above would say nothing about motion being left
    // out of the judgement.
    EXPECT_GT(moved, 50u);
}

// The flags reach past 255: 16-bit in png, refused in the 8-bit pictures
// before anything is read; a frame too small for the noise estimate flags
// no motion and says so once.
TEST_F(MotionCliTest, FlagsPicturesAndSmallFrames) {
    render("side", "1.5,0", {"--frequency", "20e6"});
    std::vector<std::string> args = {"--maps", "depth,flags"};
    for (const std::string& f : framesOf("side_")) args.push_back(f);
    args.insert(args.end(), {"pictured", "20e6", "png"});
    ASSERT_EQ(run(TANDREL_BINARY, args).exitStatus, 0);
    std::ifstream png(dir / "pictured_flags.png", std::ios::binary);
    // A PNG has 8 bytes of signature, 8 of chunk length and type, then 4 each for width and
    // height, so the bit depth is byte 24.
    std::vector<char> header(26);
    png.read(header.data(), 26);
    EXPECT_EQ(header[24], 16) << "bit depth";
    for (const char* format : {"jpg", "bmp"}) {
        args.back() = format;
        // The arguments end in output base, frequency, format, so the base is third from the end.
        // A base of its own for each format lets the last check look for leftovers.
        args[args.size() - 3] = std::string("refused_") + format;
        const ProcessResult refused = run(TANDREL_BINARY, args);
        EXPECT_EQ(refused.exitStatus, 1) << format;
        EXPECT_NE(refused.err.find("flags"), std::string::npos) << refused.err;
    }
    // Calls the generator directly because render is tied to kSize, and no truth is needed here.
    const ProcessResult small =
        test::runProgram(SYNTH_FRAMES_BINARY,
                         {"--scene", "steps", "--size", "6x6", "--type", "float", "--channels", "r",
                          "--noise", "2", "--motion", "1.5,0", "tiny"},
                         dir.path());
    ASSERT_EQ(small.exitStatus, 0) << small.err;
    std::vector<std::string> tiny = {"--maps", "flags"};
    for (const std::string& f : framesOf("tiny_")) tiny.push_back(f);
    tiny.insert(tiny.end(), {"tiny", "20e6", "raw"});
    const ProcessResult result = run(TANDREL_BINARY, tiny);
    // Being unable to judge motion is a notice, not an error.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.err.find(kMotionUnjudged), std::string::npos) << result.err;
    // The first newline is also the last character, so there is exactly one line. An empty text
    // would pass as well, npos being 0 - 1, but the check above rules it out.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    for (const float value : rawFloats(dir / "tiny_flags.raw"))
        EXPECT_EQ(std::uint32_t(value) & kMotionFlag.bit, 0u);
    // A refused format must leave no file behind, not even a partial one.
    for (const std::string& name : dir.list()) EXPECT_EQ(name.find("refused"), std::string::npos);
}

// A recording through tandrel-batch: the log's flag shares carry motion,
// and tandrel-report's page lists it with the item that has the most.
TEST_F(MotionCliTest, BatchLogAndReportShowMotion) {
    // Two items that differ only in motion, so the report has a clear one to name as having the
    // most.
    render("side", "1.5,0", {"--frequency", "20e6"});
    render("still", "0,0", {"--frequency", "20e6"});
    std::ofstream list(dir / "list.txt");
    for (const char* name : {"side", "still"}) {
        // Each line of the list is one tandrel command line with its arguments split by tabs.
        list << "--maps\tdepth,flags";
        for (const std::string& frame : framesOf(std::string(name) + "_")) list << '\t' << frame;
        list << "\tout/" << name << "\t20e6\tnpy\n";
    }
    // Closing flushes the list to disk before the batch program opens it.
    list.close();
    const ProcessResult batch = run(TANDREL_BATCH_BINARY, {"--log", "log.jsonl", "list.txt"});
    ASSERT_EQ(batch.exitStatus, 0) << batch.err;
    std::ifstream logFile(dir / "log.jsonl");
    const std::string log{std::istreambuf_iterator<char>(logFile), {}};
    EXPECT_NE(log.find("\"motion\":"), std::string::npos) << log;
    const ProcessResult report = run(TANDREL_REPORT_BINARY, {"log.jsonl", "report.html"});
    ASSERT_EQ(report.exitStatus, 0) << report.err;
    std::ifstream pageFile(dir / "report.html");
    const std::string page{std::istreambuf_iterator<char>(pageFile), {}};
    // Each search starts where the one before it matched, so a motion row ahead of the flags table
    // cannot satisfy the test.
    const std::size_t table = page.find("<table id=\"flags\">");
    ASSERT_NE(table, std::string::npos);
    const std::size_t row = page.find("<tr><td>motion</td>", table);
    ASSERT_NE(row, std::string::npos) << page.substr(table, 600);
    EXPECT_NE(page.find("<td>out/side</td></tr>", row), std::string::npos) << page.substr(row, 200);
}

}  // namespace
}  // namespace tandrel
