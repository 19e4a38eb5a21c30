// tandrel-unwrap over a rendered room corner, as a user runs it: light over
// several paths flagged where it pulls the depth, not where the same corner
// is rendered without it; --multipath chooses, and a bad word is refused.
#include "support/process.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/quality/quality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// The default picture has 64 * 48 = 3072 pixels. error() and the loops of the tests that keep this
// size use the constants directly.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
// Kept as text because the same words serve as arguments and as parts of the frame names. They
// must match the list render passes to the generator.
const std::vector<std::string> kFrequencies = {"16000000", "80000000", "120000000"};

struct MultipathCliTest : ::testing::Test {
    TempDir dir;

    // A test that needs a larger picture sets these before render. error() does not follow them.
    int width = kWidth, height = kHeight;

    // The output names are fixed, so a second render in one test would replace the frames of the
    // first.
    void render(const std::string& scene, const std::string& bounce) {
        const ProcessResult written = test::runProgram(
            SYNTH_FRAMES_BINARY,
            {"--scene", scene, "--bounce", bounce, "--size",
             std::to_string(width) + "x" + std::to_string(height), "--type", "float", "--channels",
             "r", "--frequencies", "16000000,80000000,120000000", "--noise", "2", "--truth-out",
             "truth", "--depth-out", "truth.raw", "frames"},
            dir.path());
        ASSERT_EQ(written.exitStatus, 0) << written.err;
    }

    // Appends each frequency with its four frames, such as frames_f16000000_0.exr, then the output
    // base. The result is returned unchecked, so tests of refusals can use it too.
    ProcessResult unwrap(std::vector<std::string> options, const std::string& out) {
        for (const std::string& frequency : kFrequencies) {
            options.push_back(frequency);
            for (int k = 0; k < 4; ++k)
                options.push_back("frames_f" + frequency + "_" + std::to_string(k) + ".exr");
        }
        options.push_back(out);
        return test::runProgram(TANDREL_UNWRAP_BINARY, options, dir.path());
    }

    // No test here passes --format, so the maps are looked for as cimg, the format written without
    // it.
    Image map(const std::string& base, const MapName& name) {
        return readMap(dir / mapFileName(base, name, "cimg")).values;
    }

    // The noise-free error of the highest frequency's own depth.
    std::vector<float> error() const {
        // Starts at zero, so if the file cannot be read no pixel passes the 1 cm threshold, and
        // the caller's count of affected pixels fails.
        std::vector<float> values(kWidth * kHeight);
        std::ifstream in(dir / "truth_f120000000_error.raw", std::ios::binary);
        in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * 4));
        return values;
    }
};

bool hasMultipath(float flags) { return (std::uint32_t(flags) & kMultipathFlag.bit) != 0; }

// Measures how many of the pixels pulled by more than 1 cm are flagged, then shows that flagging
// alone changes nothing but its own bit.
TEST_F(MultipathCliTest, FlagsTheCornerWhereItPullsTheDepth) {
    render("corner", "1");
    ASSERT_EQ(unwrap({"--multipath", "flag"}, "out").exitStatus, 0);
    const Image flags = map("out", kFlagsMap), depth = map("out", kDepthMap);
    const std::vector<float> pulled = error();
    int multipath = 0, found = 0;
    for (int p = 0; p < kWidth * kHeight; ++p) {
        if (std::fabs(pulled[p]) <= 0.01f) continue;
        ++multipath;
        found += hasMultipath(flags[p]);
        // Judged by --invalid-if all.
        if (hasMultipath(flags[p])) {
            EXPECT_TRUE(std::isnan(depth[p])) << "pixel " << p;
        }
    }
    // More than 1536 pixels must be affected, so the share found below does not rest on a handful.
    ASSERT_GT(multipath, kWidth * kHeight / 2);
    // Multiplied before dividing to keep the integer arithmetic exact enough: of 2000 affected
    // pixels, more than 1800 must be found.
    EXPECT_GT(found, multipath * 9 / 10);

    // Off: no such flag, and every other map as before.
    ASSERT_EQ(unwrap({"--multipath", "off", "--invalid-if", "none"}, "off").exitStatus, 0);
    // With nothing judged invalid, depth is not blanked at flagged pixels and can be compared with
    // the run that did not look.
    ASSERT_EQ(unwrap({"--multipath", "flag", "--invalid-if", "none"}, "kept").exitStatus, 0);
    const Image offFlags = map("off", kFlagsMap), keptFlags = map("kept", kFlagsMap);
    for (int p = 0; p < kWidth * kHeight; ++p) {
        EXPECT_FALSE(hasMultipath(offFlags[p])) << "pixel " << p;
        // The bit comes from the first run, so this also shows that --invalid-if has no say in
        // which pixels are flagged.
        EXPECT_EQ(std::uint32_t(keptFlags[p]),
                  std::uint32_t(offFlags[p]) | (std::uint32_t(flags[p]) & kMultipathFlag.bit))
            << "pixel " << p;
    }
    for (const MapName* name : {&kDepthMap, &kSigmaMap, &kConfidenceMap, &kAmplitudeMap}) {
        const Image off = map("off", *name), kept = map("kept", *name);
        // Compares bits, not values: identical NaNs count as equal, which a float comparison would
        // deny.
        EXPECT_EQ(std::memcmp(off.data(), kept.data(), off.size() * sizeof(float)), 0)
            << name->word;
    }
    // Neither written nor judged: not looked for.
    ASSERT_EQ(
        unwrap({"--multipath", "flag", "--maps", "depth", "--invalid-if", "flying,wrap"}, "plain")
            .exitStatus,
        0);
    ASSERT_EQ(
        unwrap({"--maps", "depth", "--invalid-if", "flying,wrap", "--multipath", "off"}, "plainoff")
            .exitStatus,
        0);
    const Image plain = map("plain", kDepthMap), plainOff = map("plainoff", kDepthMap);
    EXPECT_EQ(std::memcmp(plain.data(), plainOff.data(), plain.size() * sizeof(float)), 0);
}

// The default with three frequencies: the light taken out where found, the
// change in the multipath map, the flag left where it stays. The
// correction pools over tens of pixels: the corner needs more of them.
TEST_F(MultipathCliTest, TakesItOutOfTheCorner) {
    // Must come before render, which passes the size to the generator.
    width = 160;
    height = 120;
    render("corner", "1");
    ASSERT_EQ(unwrap({"--maps", "depth,flags,multipath", "--invalid-if", "none"}, "out").exitStatus,
              0);
    // Three runs over the same frames: "out" corrects, "off" gives the depth before correction,
    // and "flag" tells where the light was found.
    ASSERT_EQ(unwrap({"--multipath", "off", "--invalid-if", "none"}, "off").exitStatus, 0);
    ASSERT_EQ(unwrap({"--multipath", "flag", "--invalid-if", "none"}, "flag").exitStatus, 0);
    const Image depth = map("out", kDepthMap), change = map("out", kMultipathMap),
                flags = map("out", kFlagsMap), before = map("off", kDepthMap),
                found = map("flag", kFlagsMap);
    std::vector<float> truth(width * height);
    std::ifstream in(dir / "truth.raw", std::ios::binary);
    in.read(reinterpret_cast<char*>(truth.data()), std::streamsize(truth.size() * 4));
    double squaredBefore = 0, squaredAfter = 0;
    int corrected = 0;
    for (int p = 0; p < width * height; ++p) {
        // Changed only where found; what stays flagged is unchanged.
        EXPECT_EQ(change[p], before[p] - depth[p]) << "pixel " << p;
        // A pixel counts as corrected only if the flag run found it and the default run cleared
        // its flag. Not found, or found and still flagged, means the depth must be untouched.
        if (!hasMultipath(found[p]) || hasMultipath(flags[p])) {
            EXPECT_EQ(change[p], 0.0f) << "pixel " << p;
            // Apart from the multipath bit, both runs must agree on every flag.
            EXPECT_EQ(std::uint32_t(flags[p]) & ~kMultipathFlag.bit,
                      std::uint32_t(found[p]) & ~kMultipathFlag.bit);
            continue;
        }
        ++corrected;
        squaredBefore += (before[p] - truth[p]) * (before[p] - truth[p]);
        squaredAfter += (depth[p] - truth[p]) * (depth[p] - truth[p]);
    }
    EXPECT_GT(corrected, width * height / 2);
    // Both sums run over the same pixels, so a quarter of the squared error is half the RMS error.
    EXPECT_LT(squaredAfter, squaredBefore / 4) << "the RMS error at least halved";
    // The same bits on any number of threads.
    ASSERT_EQ(unwrap({"--maps", "depth,flags,multipath", "--invalid-if", "none", "--threads", "4"},
                     "threads")
                  .exitStatus,
              0);
    for (const MapName* name : {&kDepthMap, &kFlagsMap, &kMultipathMap}) {
        const Image one = map("out", *name), four = map("threads", *name);
        EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(float)), 0)
            << name->word;
    }
}

// The same corner with the bounce set to 0 has nothing to find, so this bounds false flags and
// needless corrections.
TEST_F(MultipathCliTest, LeavesTheCornerWithoutInterreflectionAlone) {
    render("corner", "0");
    ASSERT_EQ(unwrap({"--invalid-if", "none"}, "out").exitStatus, 0);
    ASSERT_EQ(unwrap({"--invalid-if", "none", "--multipath", "off"}, "off").exitStatus, 0);
    const Image flags = map("out", kFlagsMap), depth = map("out", kDepthMap),
                off = map("off", kDepthMap);
    int flagged = 0, moved = 0;
    for (int p = 0; p < kWidth * kHeight; ++p) {
        flagged += hasMultipath(flags[p]);
        // Counts a change in any bit of the depth, however small.
        moved += std::memcmp(&depth[p], &off[p], sizeof(float)) != 0;
    }
    // Integer division makes the limit 30 of the 3072 pixels, for both counts.
    EXPECT_LE(flagged, kWidth * kHeight / 100);
    EXPECT_LE(moved, kWidth * kHeight / 100);
}

// Nothing is rendered first, so the frames named on the command line do not exist. A program that
// opened them before checking its options would complain of a file instead.
TEST_F(MultipathCliTest, RefusesABadWordBeforeReading) {
    const std::vector<std::vector<std::string>> refused = {
        {"--multipath", "Flag"},
        {"--multipath", ""},
        {"--multipath", "on"},
        {"--multipath", "flag,correct"},
        // The correction's map without the correction.
        {"--multipath", "flag", "--maps", "depth,multipath"},
        {"--multipath", "off", "--maps", "multipath"},
    };
    for (const std::vector<std::string>& options : refused) {
        // The second word is the --multipath value in every row and labels a failure.
        const std::string word = options[1];
        const ProcessResult result = unwrap(options, "out");
        EXPECT_EQ(result.exitStatus, 1) << word;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // Rows with more than two words ask for the multipath map without the correction, and the
        // message must name that map. The others must name the option.
        EXPECT_NE(result.err.find(options.size() > 2 ? "multipath map" : "--multipath"),
                  std::string::npos)
            << result.err;
        // Nothing was there to read, and nothing was written.
        EXPECT_TRUE(dir.list().empty());
    }
}

}  // namespace
}  // namespace tandrel
