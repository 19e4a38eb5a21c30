// The built tandrel-unwrap, run as a user runs it, over frames written by
// synth-frames; its maps read back with the core's reader.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/input/frames.hpp"
#include "tandrel/quality/quality.hpp"
#include "tandrel/unwrap/unwrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// The frame size goes to synth-frames as 24x16 and also fixes the length of the truth file and of
// the loops over pixels, so all of them must agree on the same 384 pixels.
constexpr int kWidth = 24;
constexpr int kHeight = 16;
// Whole hertz, because the text is both a command-line argument and part of the frame names, as in
// scene_f80000000_0.exr. SetUp() gives synth-frames the same two frequencies as 80e6,100e6; a
// change here must be made there too.
const std::vector<std::string> kFrequencies = {"80000000", "100000000"};

std::vector<std::string> framesOf(const std::string& frequency) {
    std::vector<std::string> frames;
    for (int k = 0; k < 4; ++k)
        frames.push_back("scene_f" + frequency + "_" + std::to_string(k) + ".exr");
    return frames;
}

// FREQ F0..F3 for each frequency, then OUT.
std::vector<std::string> unwrapArguments(
    std::vector<std::string> options, const std::string& out,
    const std::vector<std::string>& frequencies = kFrequencies) {
    // The positions matter to RefusalsWriteNothing, which replaces arguments by index. With no
    // options, index 0 is the first frequency, 1 to 4 its frames, 5 the second frequency, 6 to 9
    // its frames and 10 the output base.
    for (const std::string& frequency : frequencies) {
        options.push_back(frequency);
        // The names follow the text of the frequency, so 80e6 gives scene_f80e6_0.exr, which
        // SetUp() does not make. The cases that expect a frequency to be refused with status 1
        // therefore also need that check to come before the frames are opened.
        for (const std::string& frame : framesOf(frequency)) options.push_back(frame);
    }
    options.push_back(out);
    return options;
}

// Compares bytes, not values: depth maps hold NaN, which is unequal to itself under ==, and 0 and
// -0 must count as different. Only width and height are compared first, so both images need the
// same number of values per pixel.
bool sameBits(const Image& a, const Image& b) {
    return a.is_sameXY(b) && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Each test gets a new fixture object and so its own directory. SetUp() fills it with frames and
// then takes the listing that outputs() subtracts, so nothing may be written between the two that
// a test wants to see as an output.
struct UnwrapCliTest : ::testing::Test {
    TempDir dir;
    std::vector<std::string> inputs;

    void SetUp() override {
        const ProcessResult written = test::runProgram(
            SYNTH_FRAMES_BINARY,
            {"--size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "--type", "float",
             "--channels", "r", "--frequencies", "80e6,100e6", "--depth-out", "truth.raw", "scene"},
            dir.path());
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs on
        // frames that were not written.
        ASSERT_EQ(written.exitStatus, 0) << written.err;
        // Taken after synth-frames has finished, so truth.raw counts as an input along with the
        // eight frames.
        inputs = dir.list();
    }

    ProcessResult run(const std::vector<std::string>& args) {
        return test::runProgram(TANDREL_UNWRAP_BINARY, args, dir.path());
    }

    // Returns the files added since SetUp(), in the order of dir.list().
    // WritesTheUnwrapSetAgainstTheTruth compares the result with a sorted list without sorting it
    // first, so it relies on the listing being sorted.
    std::vector<std::string> outputs() const {
        std::vector<std::string> names;
        for (const std::string& name : dir.list()) {
            if (std::find(inputs.begin(), inputs.end(), name) == inputs.end())
                names.push_back(name);
        }
        return names;
    }

    // Reads the cimg file of a map. None of the successful runs here passes --format, so this also
    // relies on cimg being the default format of both programs.
    Image map(const std::string& base, const MapName& name) {
        return readMap(dir / mapFileName(base, name, "cimg")).values;
    }

    // Reads 384 raw floats, 1536 bytes, in the machine's own byte order and in the pixel order of
    // the maps, so that index p means the same pixel in both. Values that could not be read stay
    // 0, which the comparison with the depth map then shows.
    std::vector<float> truth() const {
        std::vector<float> depth(kWidth * kHeight);
        std::ifstream in(dir / "truth.raw", std::ios::binary);
        in.read(reinterpret_cast<char*>(depth.data()), std::streamsize(depth.size() * 4));
        return depth;
    }
};

TEST_F(UnwrapCliTest, WritesTheUnwrapSetAgainstTheTruth) {
    const ProcessResult result = run(unwrapArguments({}, "out"));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> expected;
    for (const MapName& name : kUnwrapMaps) expected.push_back(mapFileName("out", name, "cimg"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(outputs(), expected);

    const Image depth = map("out", kDepthMap);
    const Image valid = map("out", kValidMap);
    const Image residual = map("out", kResidualMap);
    const Image confidence = map("out", kConfidenceMap);
    const Image flags = map("out", kFlagsMap);
    const std::vector<float> trueDepth = truth();
    float farthest = 0;
    int flying = 0;
    for (int p = 0; p < kWidth * kHeight; ++p) {
        // Noise-free: every wrap certain; only the sphere's rim, where the
        // depth leaps from pixel to pixel, reads as flying.
        EXPECT_EQ(confidence[p], 1.0f) << "pixel " << p;
        // The flags map stores a bit mask as a float. Comparing with the value of the flying bit
        // alone, rather than testing that bit, also fails a pixel that carries a second flag.
        EXPECT_TRUE(flags[p] == 0.0f || flags[p] == float(kFlyingFlag.bit)) << "pixel " << p;
        // No --invalid-if is given, so this also fixes the default: a flying pixel is invalid and
        // loses its depth.
        EXPECT_EQ(valid[p], flags[p] == 0.0f ? 1.0f : 0.0f) << "pixel " << p;
        if (valid[p] == 1.0f) {
            EXPECT_NEAR(depth[p], trueDepth[p], 1e-4) << "pixel " << p;
        } else {
            EXPECT_TRUE(std::isnan(depth[p])) << "pixel " << p;
        }
        EXPECT_LT(residual[p], 1e-4);
        flying += flags[p] != 0.0f;
        farthest = std::max(farthest, trueDepth[p]);
    }
    // Fewer than 48 of the 384 pixels may be flying. Otherwise a run that flagged nearly
    // everything would pass with hardly a depth compared with the truth.
    EXPECT_LT(flying, kWidth * kHeight / 8);
    // One frequency alone repeats after c / (2 f): with c = 3e8 m/s that is 1.875 m at 80 MHz and
    // 1.5 m at 100 MHz. A scene that stayed nearer would have wrap counts of 0 at 80 MHz and prove
    // little about unwrapping.
    EXPECT_GT(farthest, 1.875f) << "the scene must reach past each frequency's own range";
}

// The per-frequency maps are tandrel's, bit for bit; the unwrapped maps are
// the core's functions over them; millimetres scale before the one rounding.
TEST_F(UnwrapCliTest, SameBitsAsTheConverterAndTheCore) {
    for (const std::string unit : {"m", "mm"}) {
        SCOPED_TRACE(unit);
        const std::string out = "keep_" + unit;
        ASSERT_EQ(
            run(unwrapArguments({"--keep-frequencies", "--depth-unit", unit}, out)).exitStatus, 0);
        std::vector<MapSet> frequencyMaps;
        for (const std::string& frequency : kFrequencies) {
            std::vector<std::string> args = framesOf(frequency);
            // tandrel takes its options, the four frames, the output base and last the frequency,
            // whereas tandrel-unwrap puts each frequency before its frames. Hence one insertion at
            // the front and one at the end.
            args.insert(args.begin(), {"--depth-unit", unit});
            args.insert(args.end(), {"single_" + unit + frequency, frequency});
            ASSERT_EQ(test::runProgram(TANDREL_BINARY, args, dir.path()).exitStatus, 0);
            MapSet maps;
            // Pairs each map name with the field that receives it, so one loop can both fill the
            // MapSet and compare it with the map kept by tandrel-unwrap, for instance
            // single_mm80000000 with keep_mm_f80000000.
            const std::pair<const MapName*, Image*> names[] = {{&kIntensityMap, &maps.intensity},
                                                               {&kAmplitudeMap, &maps.amplitude},
                                                               {&kPhaseMap, &maps.phase},
                                                               {&kDepthMap, &maps.depth}};
            for (const auto& [name, image] : names) {
                *image = map("single_" + unit + frequency, *name);
                EXPECT_TRUE(sameBits(*image, map(out + "_f" + frequency, *name))) << name->word;
            }
            frequencyMaps.push_back(std::move(maps));
        }
        // Both frequencies are exact as floats, so the set is the one the program gets from the
        // text.
        const FrequencySet set = checkFrequencies(std::vector<float>{80e6f, 100e6f}).set;
        Unwrapper::Maps inputs;
        // The inputs are bare pointers into frequencyMaps. They are taken only after the last
        // push_back, since a growing vector may move its elements, and the vector must outlive the
        // call to unwrap().
        for (int i = 0; i < 2; ++i) {
            inputs.phase[i] = frequencyMaps[i].phase.data();
            inputs.amplitude[i] = frequencyMaps[i].amplitude.data();
        }
        Image depth(kWidth, kHeight), residual(kWidth, kHeight), amplitude(kWidth, kHeight);
        // Only phases and amplitudes go in, so the unit of the per-frequency depth maps plays no
        // part; the unit enters here, as the scale.
        Unwrapper(set).unwrap(inputs, depth.size(), unit == "mm" ? 1000.0 : 1.0, depth.data(),
                              residual.data());
        const float* amplitudes[] = {frequencyMaps[0].amplitude.data(),
                                     frequencyMaps[1].amplitude.data()};
        meanOfMaps(amplitudes, amplitude.size(), amplitude.data());
        // The depth is NaN where a reason makes it invalid, and the core's elsewhere.
        const Image valid = map(out, kValidMap);
        // sameBits() compares bytes, so the NaN put in here must have the very bit pattern the
        // program writes, which is the float's quiet NaN.
        for (int p = 0; p < int(depth.size()); ++p) {
            if (valid[p] == 0.0f) depth[p] = std::numeric_limits<float>::quiet_NaN();
        }
        EXPECT_TRUE(sameBits(depth, map(out, kDepthMap)));
        EXPECT_TRUE(sameBits(residual, map(out, kResidualMap)));
        EXPECT_TRUE(sameBits(amplitude, map(out, kAmplitudeMap)));
    }
}

// Each option on the pixels it should catch, found from the kept maps.
TEST_F(UnwrapCliTest, ValidityOptionsMarkThePixelsTheyName) {
    ASSERT_EQ(run(unwrapArguments({"--keep-frequencies"}, "plain")).exitStatus, 0);
    const Image amplitude80 = map("plain_f80000000", kAmplitudeMap);
    const Image amplitude100 = map("plain_f100000000", kAmplitudeMap);
    const Image residual = map("plain", kResidualMap);
    // The brightest raw sample of each pixel, over all eight frames.
    Image brightest(kWidth, kHeight, 1, 1, 0.0f);
    // max() works pixel by pixel and in place, so after the eight frames each pixel holds its
    // largest sample, or the starting 0 if none was above it.
    for (const std::string& frequency : kFrequencies) {
        for (const std::string& frame : framesOf(frequency)) {
            Image samples;
            readFrame(dir / frame, FrameSelection{}, samples);
            brightest.max(samples);
        }
    }
    // Sorts a copy, because sort() works in place and the maps are still needed pixel by pixel.
    // The level is then the value at index 192 of 384, so it belongs to a real pixel and tests the
    // edge of the rule as well as its two sides.
    const auto median = [](const Image& values) { return Image(values).sort()[values.size() / 2]; };
    const float amplitudeLevel = median(amplitude80);
    const float residualLevel = median(residual);
    const float saturationLevel = median(brightest);
    struct Case {
        std::string option;
        std::string reason;  // its flag word, alone in --invalid-if
        float threshold;
        std::function<bool(int)> invalid;
    };
    // The comparisons differ at the edge on purpose: a pixel exactly at the level stays valid for
    // the amplitude and the residual, but counts as saturated. The amplitude rule marks a pixel as
    // soon as one of the two frequencies is below the level.
    const Case cases[] = {
        {"--min-amplitude", "low-amplitude", amplitudeLevel,
         [&](int p) {
             return amplitude80[p] < amplitudeLevel || amplitude100[p] < amplitudeLevel;
         }},
        {"--max-residual", "residual", residualLevel,
         [&](int p) { return residual[p] > residualLevel; }},
        {"--saturation", "saturated", saturationLevel,
         [&](int p) { return brightest[p] >= saturationLevel; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        char threshold[32];
        // Widening a float to double is exact, and 17 digits bring a double back unchanged. With
        // fewer digits the pixel that supplied the level could land on the other side of it.
        std::snprintf(threshold, sizeof threshold, "%.17g", double(c.threshold));  // exact
        // Naming the one reason in --invalid-if keeps flying pixels from clearing the depth as
        // well, so the valid map shows this rule alone.
        ASSERT_EQ(run(unwrapArguments({c.option, threshold, "--invalid-if", c.reason}, "checked"))
                      .exitStatus,
                  0);
        const Image valid = map("checked", kValidMap);
        const Image depth = map("checked", kDepthMap);
        const Image flags = map("checked", kFlagsMap);
        int invalidCount = 0;
        for (int p = 0; p < int(valid.size()); ++p) {
            EXPECT_EQ(valid[p], c.invalid(p) ? 0.0f : 1.0f) << "pixel " << p;
            const std::uint32_t bit = parseFlagWords(c.reason).mask;
            // Tests the one bit, since the flags map may carry further flags at the same pixel
            // that do not count as invalid in this run.
            EXPECT_EQ((std::uint32_t(flags[p]) & bit) != 0, c.invalid(p)) << "pixel " << p;
            EXPECT_EQ(std::isnan(depth[p]), valid[p] == 0.0f);
            invalidCount += valid[p] == 0.0f;
        }
        // The rule must catch some pixels and spare others; a threshold that did neither or both
        // would make the comparisons above say nothing.
        EXPECT_GT(invalidCount, 0);
        EXPECT_LT(invalidCount, int(valid.size()));
    }
}

// tandrel's own --min-amplitude and --saturation: only the depth changes,
// to NaN exactly where a rule fails; every other value keeps its bits.
TEST_F(UnwrapCliTest, TandrelValidityOptionsTouchOnlyTheDepth) {
    const std::vector<std::string> frames = framesOf(kFrequencies[0]);
    std::vector<std::string> plain = frames, checked = frames;
    plain.insert(plain.end(), {"plain", "80e6"});
    ASSERT_EQ(test::runProgram(TANDREL_BINARY, plain, dir.path()).exitStatus, 0);
    const Image amplitude = map("plain", kAmplitudeMap);
    Image brightest(kWidth, kHeight, 1, 1, 0.0f);
    for (const std::string& frame : frames) {
        Image samples;
        readFrame(dir / frame, FrameSelection{}, samples);
        brightest.max(samples);
    }
    // Index 128 of 384 from the bottom for the amplitude and 256 for the brightest sample: at most
    // 128 pixels lie below the first level and at least 128 reach the second. Barring ties, at
    // most 256 pixels are cleared, which leaves valid ones to compare.
    const float amplitudeLevel = Image(amplitude).sort()[amplitude.size() / 3];
    const float saturationLevel = Image(brightest).sort()[brightest.size() * 2 / 3];
    char levels[2][32];
    std::snprintf(levels[0], 32, "%.17g", double(amplitudeLevel));
    std::snprintf(levels[1], 32, "%.17g", double(saturationLevel));
    checked.insert(checked.begin(), {"--min-amplitude", levels[0], "--saturation", levels[1]});
    checked.insert(checked.end(), {"checked", "80e6"});
    ASSERT_EQ(test::runProgram(TANDREL_BINARY, checked, dir.path()).exitStatus, 0);

    for (const MapName* name : {&kIntensityMap, &kAmplitudeMap, &kPhaseMap}) {
        EXPECT_TRUE(sameBits(map("plain", *name), map("checked", *name))) << name->word;
    }
    const Image before = map("plain", kDepthMap);
    const Image after = map("checked", kDepthMap);
    int cleared = 0;
    for (int p = 0; p < int(after.size()); ++p) {
        const bool invalid = amplitude[p] < amplitudeLevel || brightest[p] >= saturationLevel;
        if (invalid) {
            EXPECT_TRUE(std::isnan(after[p])) << "pixel " << p;
        } else {
            // Compares bits so that a change from 0 to -0 is caught and a NaN that was there
            // before counts as unchanged.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(after[p]),
                      std::bit_cast<std::uint32_t>(before[p]));
        }
        cleared += invalid;
    }
    EXPECT_GT(cleared, 0);
    EXPECT_LT(cleared, int(after.size()));
}

TEST_F(UnwrapCliTest, RefusalsWriteNothing) {
    // Written after SetUp() has listed the inputs, so outputs() reports small.exr. That is why the
    // expected listing below holds this one name rather than being empty.
    test::writeRedFrame(dir / "small.exr", 2, 2, {0, 0, 0, 0});
    std::vector<std::string> unequal = unwrapArguments({}, "out");
    unequal[7] = "small.exr";  // the second frequency's first frame
    std::vector<std::string> missing = unwrapArguments({}, "out");
    // The last frame on the command line: the nine arguments before it are in order, so the
    // program has to notice the missing file before it writes a first map.
    missing[9] = "absent.exr";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errorPart;
    };
    // Status 1 goes with arguments that are refused and status 2 with frames that cannot be used.
    // Near 80 MHz neighbouring floats are 8 Hz apart, so 80000001 would round to 80000000 and be
    // reported as given twice; the expected common divisor of 1 Hz shows that the text itself was
    // checked.
    const Case cases[] = {
        {{"80e6", "a", "b", "c", "d", "out"}, 1, "--help"},
        {unwrapArguments({}, "out", {"80e6", "80e6"}), 1, "given twice (ratio 1:1)"},
        {unwrapArguments({}, "out", {"1e6", "65e6"}), 1, "ratio 1:65"},
        {unwrapArguments({}, "out", {"80.5", "100e6"}), 1, "whole number of hertz"},
        // Checked on the text as given: as floats these were 80 and 100 MHz.
        {unwrapArguments({}, "out", {"80000000.5", "100000000"}), 1,
         "argument 1: frequency '80000000.5' is not a whole number of hertz"},
        {unwrapArguments({}, "out", {"80000001", "100000000"}), 1, "common divisor 1 Hz"},
        {unwrapArguments({}, "out", {"80000001", "80000000"}), 1, "common divisor 1 Hz"},
        {unwrapArguments({"--format", "nope"}, "out"), 1, "--format"},
        {unwrapArguments({"--max-residual", "-1"}, "out"), 1, "--max-residual"},
        {unwrapArguments({"--min-amplitude", "x"}, "out"), 1, "--min-amplitude"},
        {unwrapArguments({"--noise-model", "-1,0"}, "out"), 1, "--noise-model"},
        {unwrapArguments({"--noise-model", "nan,1"}, "out"), 1, "--noise-model"},
        {unwrapArguments({"--noise-model", "2"}, "out"), 1, "--noise-model"},
        {unwrapArguments({"--min-confidence", "1.5"}, "out"), 1, "--min-confidence"},
        {unwrapArguments({"--denoise", "16"}, "out"), 1, "--denoise: '16' is not a whole number"},
        {unwrapArguments({"--denoise", "-2"}, "out"), 1, "--denoise"},
        {unwrapArguments({"--denoise", "2.5"}, "out"), 1, "--denoise"},
        {unwrapArguments({"--min-confidence", "-0.1"}, "out"), 1, "--min-confidence"},
        {unwrapArguments({"--maps", "depth,phase"}, "out"), 1, "unknown map 'phase'"},
        {unwrapArguments({"--invalid-if", "wrap,bogus"}, "out"), 1, "unknown reason 'bogus'"},
        {unequal, 2, "small.exr"},
        {missing, 2, "absent.exr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorPart);
        const ProcessResult result = run(c.args);
        EXPECT_EQ(result.exitStatus, c.status);
        // One newline in all: a refusal is a single line, without a usage text or a second message
        // after it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the program's name.
        EXPECT_EQ(result.err.rfind("tandrel-unwrap: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.errorPart), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        // The cases share one directory, so a file left by one refusal would also fail the cases
        // after it.
        EXPECT_EQ(outputs(), std::vector<std::string>{"small.exr"});
    }
}

// --maps writes exactly the maps named, in any order given, with the same
// bits as the default set; --invalid-if chooses which flags clear the depth,
// and the flags are the same whatever it says.
TEST_F(UnwrapCliTest, MapsAndReasonsChooseWhatIsWrittenAndCleared) {
    ASSERT_EQ(run(unwrapArguments({}, "all")).exitStatus, 0);
    const ProcessResult chosen = run(unwrapArguments({"--maps", "flags,depth,sigma"}, "some"));
    ASSERT_EQ(chosen.exitStatus, 0) << chosen.err;
    // Compares the whole directory, inputs included, so a map that was not asked for fails the
    // test just as a missing one does. Both lists are sorted before the comparison because the
    // names are gathered in another order.
    std::vector<std::string> expected = inputs;
    for (const MapName& name : kUnwrapMaps) expected.push_back(mapFileName("all", name, "cimg"));
    for (const MapName* name : {&kDepthMap, &kSigmaMap, &kFlagsMap}) {
        expected.push_back(mapFileName("some", *name, "cimg"));
        EXPECT_TRUE(sameBits(map("all", *name), map("some", *name))) << name->word;
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> written = dir.list();
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, expected);

    ASSERT_EQ(run(unwrapArguments({"--invalid-if", "wrap"}, "wrap")).exitStatus, 0);
    const Image flags = map("all", kFlagsMap);
    const Image valid = map("wrap", kValidMap);
    const Image depth = map("wrap", kDepthMap);
    EXPECT_TRUE(sameBits(flags, map("wrap", kFlagsMap)));
    for (int p = 0; p < int(flags.size()); ++p) {
        // The other flags are ignored here. The default run makes the flying pixels of this scene
        // invalid; with wrap as the only reason they must be valid and keep a depth.
        const bool wrap = (std::uint32_t(flags[p]) & kWrapFlag.bit) != 0;
        EXPECT_EQ(valid[p], wrap ? 0.0f : 1.0f) << "pixel " << p;
        EXPECT_EQ(std::isnan(depth[p]), wrap) << "pixel " << p;
    }
}

// The confidence, the sigma and motion are judged only where a map written
// or a reason judged reads them (the wrap confidence, where only the
// multipath vote reads it, only at the pixels the vote reads): every map of
// a run that asks for few is the same as that of a run writing all, under
// the same options. On noisy frames where wrap and flying pixels are
// flagged, and on a corner whose light over several paths is flagged and
// corrected, beside pixels flagged motion; with the confidence limit at a
// pixel's own confidence, too.
TEST_F(UnwrapCliTest, MapsNotAskedForChangeNoneOfTheOthers) {
    const struct {
        std::string name;
        std::vector<std::string> options;
        // Reasons that must occur somewhere in the scene. Without such pixels, the comparisons
        // further down could agree simply because the steps that may be left out had nothing to
        // do.
        std::vector<const FlagBit*> flagged;
    } scenes[] = {
        {"noisy", {"--size", "48x32", "--noise", "0.03"}, {&kWrapFlag, &kFlyingFlag}},
        {"corner",
         {"--size", "64x48", "--scene", "corner", "--bounce", "1", "--noise", "2"},
         {&kMotionFlag}},
    };
    for (const auto& scene : scenes) {
        std::vector<std::string> synth = scene.options;
        synth.insert(synth.end(), {"--type", "float", "--channels", "r", "--frequencies",
                                   "16e6,80e6,120e6", scene.name});
        ASSERT_EQ(test::runProgram(SYNTH_FRAMES_BINARY, synth, dir.path()).exitStatus, 0);
        // Builds a command line for the current scene with three frequencies, again in whole hertz
        // to match the names of the frames. It refers to scene, so it is of use only within this
        // turn of the loop.
        const auto arguments = [&](std::vector<std::string> options, const std::string& out) {
            for (const char* frequency : {"16000000", "80000000", "120000000"}) {
                options.push_back(frequency);
                for (int k = 0; k < 4; ++k)
                    options.push_back(scene.name + "_f" + frequency + "_" + std::to_string(k) +
                                      ".exr");
            }
            options.push_back(out);
            return options;
        };
        // This run serves to look at the scene and to pick the confidence limit. The comparisons
        // below use the runs full and few, which share their options.
        ASSERT_EQ(
            run(arguments({"--maps", "depth,confidence,flags,multipath", "--invalid-if", "none"},
                          "every"))
                .exitStatus,
            0);
        const Image flags = map("every", kFlagsMap), change = map("every", kMultipathMap);
        for (const FlagBit* reason : scene.flagged) {
            EXPECT_TRUE(
                std::any_of(flags.begin(), flags.end(),
                            [&](float value) { return (std::uint32_t(value) & reason->bit) != 0; }))
                << scene.name << ": no pixel flagged " << reason->word;
        }
        if (scene.name == "corner") {
            // More than 768 of the 3072 pixels must have a nonzero multipath value, so the
            // correction is at work over a good part of the frame.
            EXPECT_GT(std::count_if(change.begin(), change.end(), [](float v) { return v != 0; }),
                      64 * 48 / 4)
                << "corrected";
        }
        // A limit at the first confidence between 0.5 and 1 (or at the
        // largest, where none is): that pixel is right at it.
        const Image confidence = map("every", kConfidenceMap);
        // Points into confidence, which must therefore live until the limit has been printed. The
        // largest value is a fallback that exists for any map that is not empty.
        const float* middle = std::find_if(confidence.begin(), confidence.end(),
                                           [](float c) { return c > 0.5f && c < 1.0f; });
        if (middle == confidence.end())
            middle = std::max_element(confidence.begin(), confidence.end());
        char limit[32];
        std::snprintf(limit, sizeof limit, "%.17g", double(*middle));
        const struct {
            std::vector<std::string> options;
            std::string maps;
        } cases[] = {
            {{"--invalid-if", "none"}, "int,amp,depth"},
            {{"--invalid-if", "wrap"}, "int,amp,depth"},
            {{"--invalid-if", "flying"}, "depth,valid"},
            {{"--invalid-if", "all"}, "depth"},
            {{"--invalid-if", "none"}, "confidence"},
            {{"--invalid-if", "residual"}, "sigma,valid"},
            {{"--invalid-if", "none"}, "flags"},
            {{"--invalid-if", "multipath", "--multipath", "flag"}, "depth,valid"},
            {{"--invalid-if", "none", "--min-confidence", limit}, "depth"},
            {{"--invalid-if", "wrap", "--min-confidence", limit}, "valid"},
            {{"--invalid-if", "none", "--threads", "3"}, "depth"},
        };
        // full is written anew for each case with that case's options, so the one difference
        // between the two runs is --maps.
        for (const auto& c : cases) {
            ASSERT_EQ(run(arguments(c.options, "full")).exitStatus, 0);
            std::vector<std::string> options = c.options;
            options.insert(options.end(), {"--maps", c.maps});
            const ProcessResult few = run(arguments(options, "few"));
            ASSERT_EQ(few.exitStatus, 0) << few.err;
            for (const MapName& name : kUnwrapMaps) {
                // Goes through the whole unwrap set and takes what the run wrote, which saves
                // splitting the list in c.maps.
                if (!std::filesystem::exists(dir / mapFileName("few", name, "cimg"))) continue;
                EXPECT_TRUE(sameBits(map("full", name), map("few", name)))
                    << scene.name << " --maps " << c.maps << " " << options[1] << ": " << name.word;
                // A map left behind would be read in the next case and compared with a run under
                // other options: valid from the flying case, say, in the following case, which
                // writes the depth alone.
                std::filesystem::remove(dir / mapFileName("few", name, "cimg"));
            }
        }
    }
}

// Frames too small for the motion test's noise estimate: said once where
// motion is written or judged; where only the multipath vote reads it (a
// run of the depth alone), nothing is said, even under --strict.
TEST_F(UnwrapCliTest, MotionUnjudgedIsSaidOnlyWhereItIsAskedFor) {
    ASSERT_EQ(test::runProgram(SYNTH_FRAMES_BINARY,
                               {"--size", "6x6", "--type", "float", "--channels", "r",
                                "--frequencies", "16e6,80e6,120e6", "--noise", "0.01", "tiny"},
                               dir.path())
                  .exitStatus,
              0);
    const struct {
        std::vector<std::string> options;
        bool said;
    } cases[] = {
        {{"--maps", "depth", "--invalid-if", "none", "--strict"}, false},
        {{"--maps", "depth", "--invalid-if", "multipath", "--strict"}, false},
        {{"--maps", "depth,flags", "--invalid-if", "none"}, true},
        {{"--maps", "depth", "--invalid-if", "motion"}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = c.options;
        for (const char* frequency : {"16000000", "80000000", "120000000"}) {
            options.push_back(frequency);
            for (int k = 0; k < 4; ++k)
                options.push_back("tiny_f" + std::string(frequency) + "_" + std::to_string(k) +
                                  ".exr");
        }
        options.push_back("tiny");
        const ProcessResult result = run(options);
        // Status 0 is expected in all four cases, so where the message does appear it is a notice
        // and the maps are still written.
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err.find("motion test's noise estimate") != std::string::npos, c.said)
            << c.options[1] << " " << c.options[3] << ": " << result.err;
    }
}

// tandrel: without --maps its four maps as ever; --maps with the same four
// gives the same bits; sigma, flags and valid describe and leave the depth.
TEST_F(UnwrapCliTest, TandrelMapsDescribeWithoutTouchingTheDepth) {
    std::vector<std::string> plain = framesOf(kFrequencies[0]);
    plain.insert(plain.end(), {"plain", "80e6"});
    ASSERT_EQ(test::runProgram(TANDREL_BINARY, plain, dir.path()).exitStatus, 0);
    std::vector<std::string> chosen = framesOf(kFrequencies[0]);
    // The four maps of a plain run and three more. The loop over kConversionMaps then compares the
    // first four, among them the depth.
    chosen.insert(chosen.begin(), {"--maps", "int,amp,phase,depth,sigma,flags,valid"});
    chosen.insert(chosen.end(), {"chosen", "80e6"});
    const ProcessResult result = test::runProgram(TANDREL_BINARY, chosen, dir.path());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    for (const MapName& name : kConversionMaps) {
        EXPECT_TRUE(sameBits(map("plain", name), map("chosen", name))) << name.word;
    }
    const Image flags = map("chosen", kFlagsMap);
    const Image valid = map("chosen", kValidMap);
    const Image sigma = map("chosen", kSigmaMap);
    for (int p = 0; p < int(flags.size()); ++p) {
        // The depth was found to have the same bits as in the plain run, so a 0 here describes the
        // pixel and clears nothing.
        EXPECT_EQ(valid[p], flags[p] == 0.0f ? 1.0f : 0.0f);
        EXPECT_TRUE(flags[p] == 0.0f || flags[p] == float(kFlyingFlag.bit)) << flags[p];
        // Also fails on NaN, since a comparison with NaN is false.
        EXPECT_GE(sigma[p], 0.0f);
    }
    std::vector<std::string> refused = framesOf(kFrequencies[0]);
    refused.insert(refused.begin(), {"--maps", "depth,confidence"});
    refused.insert(refused.end(), {"refused", "80e6"});
    const ProcessResult refusal = test::runProgram(TANDREL_BINARY, refused, dir.path());
    EXPECT_EQ(refusal.exitStatus, 1);
    EXPECT_EQ(refusal.err.rfind("tandrel: --maps: unknown map 'confidence'", 0), 0u) << refusal.err;
}

TEST_F(UnwrapCliTest, HelpListsTheOptions) {
    const ProcessResult result = run({"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    for (const char* option :
         {"--min-amplitude", "--saturation", "--max-residual", "--keep-frequencies", "--depth-unit",
          "--format", "--maps", "--invalid-if", "--noise-model", "--min-confidence"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace tandrel
