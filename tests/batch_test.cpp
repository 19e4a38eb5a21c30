// The batch's pure parts: manifest lines, shards, records.
#include "support/process.hpp"
#include "tandrel/batch/batch.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/batch/item_figures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <set>

namespace tandrel {
namespace {

// Only the line numbers are kept, in the order the reading holds them, so one comparison checks
// which lines were refused, that none is extra, and that they come in manifest order.
std::vector<long> problemLines(const ManifestReading& reading) {
    std::vector<long> lines;
    for (const ManifestProblem& problem : reading.problems) lines.push_back(problem.lineNumber);
    return lines;
}

std::vector<long> itemLines(const ManifestReading& reading) {
    std::vector<long> lines;
    for (const BatchItem& item : reading.items) lines.push_back(item.lineNumber);
    return lines;
}

TEST(Manifest, SkipsBlankAndCommentLinesAndDropsCarriageReturns) {
    const ManifestReading reading = readManifest(
        "# frames\ta\n"
        "\n"
        "a_0.exr\ta_1.exr\ta_2.exr\ta_3.exr\tout/a\r\n"
        "   \n"
        "--channel\tY\tb 0.exr\tb_1.exr\tb_2.exr\tb_3.exr\tout/b\t2e7\texr\n"
        "unwrap\t--format\tnpy\t2e7\tc_0\tc_1\tc_2\tc_3\t3e7\td_0\td_1\td_2\td_3\tout/c");
    // The streamed reason is evaluated only when the assertion fails, so problems[0] is never read
    // from an empty list.
    ASSERT_TRUE(reading.problems.empty()) << reading.problems[0].reason;
    EXPECT_EQ(itemLines(reading), (std::vector<long>{3, 5, 6}));

    const BatchItem& plain = reading.items[0];
    EXPECT_EQ(plain.index, 0u);
    // Programs are compared by address: an item points at the one object that conversionProgram()
    // returns by reference.
    EXPECT_EQ(plain.program, &conversionProgram());
    EXPECT_EQ(plain.fields.back(), "out/a");  // the carriage return is gone
    EXPECT_EQ(plain.outputs, test::mapFileNames("out/a", "cimg"));

    const BatchItem& withOptions = reading.items[1];
    // Options stay in fields, so the first frame comes after "--channel" and "Y", at index 2.
    EXPECT_EQ(withOptions.fields[2], "b 0.exr");  // spaces belong to the field
    EXPECT_EQ(withOptions.outputs, test::mapFileNames("out/b", "exr"));

    const BatchItem& unwrap = reading.items[2];
    EXPECT_EQ(unwrap.program, &unwrapProgram());
    // The word that picks the program stays in fields but is dropped from arguments, which
    // therefore start at the first option.
    EXPECT_EQ(unwrap.fields.front(), "unwrap");
    EXPECT_EQ(unwrap.arguments.front(), "--format");
    // The npy ending comes from --format here, as an unwrap line ends with its output base. The
    // order of the eight names is checked too.
    EXPECT_EQ(unwrap.outputs, (std::vector<std::string>{"out/c_int.npy", "out/c_amp.npy",
                                                        "out/c_depth.npy", "out/c_residual.npy",
                                                        "out/c_valid.npy", "out/c_confidence.npy",
                                                        "out/c_sigma.npy", "out/c_flags.npy"}));
}

// Every malformed line is reported, each with its own line number.
TEST(Manifest, ReportsEveryMalformedLine) {
    const ManifestReading reading = readManifest(
        "a_0\ta_1\ta_2\ta_3\tout/a\n"               // 1 good
        "a_0\ta_1\ta_2\tout/x\n"                    // 2 four fields
        "a_0\ta_1\ta_2\ta_3\tout/b\tfast\n"         // 3 bad frequency
        "a_0\ta_1\ta_2\ta_3\tout/c\t2e7\tgif\n"     // 4 format not written
        "--colour\tR\ta_0\ta_1\ta_2\ta_3\tout/d\n"  // 5 unknown option
        "# a_0\n"                                   // 6 comment
        "b_0\tb_1\tb_2\tb_3\tout/./a\n"             // 7 the set of line 1 again
        "unwrap\t2e7\ta_0\ta_1\ta_2\ta_3\tout/e\n"  // 8 one frequency only
        "unwrap\tx\ta_0\ta_1\ta_2\ta_3\t3e7\tb_0\tb_1\tb_2\tb_3\tout/f\n"  // 9 bad frequency
        "--help\n"                                                         // 10 converts nothing
        "c_0\tc_1\tc_2\tc_3\tout/g\t2e7\traw\n");                          // 11 good
    EXPECT_EQ(problemLines(reading), (std::vector<long>{2, 3, 4, 5, 7, 8, 9, 10}));
    EXPECT_NE(reading.problems[4].reason.find("line 1"), std::string::npos)
        << reading.problems[4].reason;
    EXPECT_EQ(itemLines(reading), (std::vector<long>{1, 7, 11}));
}

TEST(Manifest, TheSameOutputUnderAnotherFormatIsAnotherSet) {
    // Both lines have the base out/a, but raw and npy give different file names, so a clash
    // depends on the format as well as on the base.
    const ManifestReading reading =
        readManifest("a_0\ta_1\ta_2\ta_3\tout/a\t2e7\traw\na_0\ta_1\ta_2\ta_3\tout/a\t2e7\tnpy\n");
    EXPECT_TRUE(reading.problems.empty());
}

TEST(Shards, EverySplitIsDisjointAndCoversTheItems) {
    constexpr std::size_t kItems = 23;
    // 23 is not a multiple of 2, 3, 4 or 5, so each split beyond N = 1 has shards of unequal size.
    for (long count = 1; count <= 5; ++count) {
        std::vector<int> owners(kItems, 0);
        for (long index = 0; index < count; ++index) {
            const Shard shard = parseShard(std::to_string(index) + "/" + std::to_string(count));
            // Each shard that claims an item adds one to its count. A 0 at the end would be an
            // item nobody runs, a 2 an item run twice.
            for (std::size_t item = 0; item < kItems; ++item) owners[item] += inShard(item, shard);
        }
        EXPECT_EQ(owners, std::vector<int>(kItems, 1)) << "N = " << count;
    }
}

TEST(Shards, RefusesWhatIsNotIOverN) {
    // The index counts from 0, so 4/4 is already out of range. Trailing text and inner spaces are
    // refused too, not skipped.
    for (const char* text : {"4/4", "-1/4", "1/0", "1", "a/b", "", "1/4x", "0/ 2", "/"}) {
        EXPECT_THROW(parseShard(text), Failure) << text;
    }
    EXPECT_EQ(parseShard("3/4").index, 3);
}

TEST(Pattern, ItemsInBytewiseOrderOfTheFirstFrames) {
    test::TempDir dir;
    for (const char* name : {"b", "B", "a", "a b", "\xc3\xa9"}) {
        // Each stream is a temporary that creates an empty file and closes it at once. The sets
        // must therefore be formed from the names alone, as there is no image to decode.
        for (char k = '0'; k <= '3'; ++k)
            std::ofstream(dir / (std::string(name) + "_" + k + ".exr"));
    }
    // This file matches the pattern "*" but belongs to no set of four; it must be passed over
    // without becoming a problem.
    std::ofstream(dir / "notes.txt");
    const ManifestReading reading = itemsFromPattern(dir / "*", "maps", "3e7", "npy");
    ASSERT_TRUE(reading.problems.empty());
    std::vector<std::string> bases;
    // Arguments 0 to 3 are the frames and 4 is the output base. "B" (0x42) sorts before "a"
    // (0x61), and the name starting with 0xc3 comes last only if bytes compare as unsigned.
    for (const BatchItem& item : reading.items) bases.push_back(item.arguments[4]);
    // "a b_0.exr" before "a_0.exr": ' ' is 0x20, '_' is 0x5f.
    EXPECT_EQ(bases, (std::vector<std::string>{"maps/B", "maps/a b", "maps/a", "maps/b",
                                               "maps/\xc3\xa9"}));
    EXPECT_EQ(reading.items[0].arguments,
              (std::vector<std::string>{dir / "B_0.exr", dir / "B_1.exr", dir / "B_2.exr",
                                        dir / "B_3.exr", "maps/B", "3e7", "npy"}));
    // A pattern that matches nothing is a failure, not an empty list of items.
    EXPECT_THROW(itemsFromPattern(dir / "*.tif", "maps", "3e7", "npy"), Failure);
}

TEST(Record, KeepsTheManifestBytesAndTheErrorLine) {
    BatchItem item;
    // Index and line number differ on purpose in the expected record, so swapping them would show.
    item.index = 4;
    item.lineNumber = 7;
    item.fields = {"caf\xc3\xa9_0.exr", "bad\xff\"q\\", "x\ty"};
    item.outputs = {"o_int.cimg"};
    ItemOutcome outcome;
    outcome.status = ItemStatus::Failed;
    outcome.exitStatus = 2;
    // The error text already holds a written-out \xff, four plain characters, so JSON only doubles
    // its backslash.
    outcome.errorLine = "tandrel: bad\\xff: not an OpenEXR file";
    outcome.seconds = 0.25;
    outcome.peakMemoryBytes = 4096;
    outcome.warnings = {"tandrel: warning: a\\x01.exr: no channel \"Y\""};
    // The whole record is compared, so key order, the three decimals of the seconds and the
    // closing newline are fixed. Figures left unset appear as null, while the flag shares become
    // an empty object.
    EXPECT_EQ(logRecord(item, outcome),
              "{\"line\":7,\"item\":4,\"fields\":[\"caf\xc3\xa9_0.exr\",\"bad\\udcff\\\"q\\\\\","
              "\"x\\ty\"],\"outputs\":[\"o_int.cimg\"],\"status\":\"failed\",\"exit_status\":2,"
              "\"error\":\"tandrel: bad\\\\xff: not an OpenEXR file\",\"seconds\":0.250,"
              "\"peak_memory_bytes\":4096,\"bytes\":null,\"valid_share\":null,"
              "\"usable_share\":null,\"depth_p01\":null,\"depth_p50\":null,\"depth_p99\":null,"
              "\"depth_unit\":null,\"amplitude_median\":null,\"saturated_share\":null,"
              "\"flag_shares\":{},\"warnings\":[\"tandrel: warning: a\\\\x01.exr: no channel "
              "\\\"Y\\\"\"]}\n");

    ItemOutcome skipped;
    skipped.status = ItemStatus::Skipped;
    // Line number 0 stands for no manifest line and is written as null, as is the exit status of
    // an item that never ran.
    item.lineNumber = 0;
    const std::string record = logRecord(item, skipped);
    EXPECT_NE(record.find("\"line\":null"), std::string::npos);
    EXPECT_NE(record.find("\"status\":\"skipped\",\"exit_status\":null"), std::string::npos);
}

TEST(Record, InvalidUtf8BecomesSurrogateEscapes) {
    const struct {
        const char* bytes;
        const char* json;
    } cases[] = {
        {"\xc3\xa9", "\"\xc3\xa9\""},                   // valid two bytes
        {"\xc3", "\"\\udcc3\""},                        // cut short
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},             // overlong
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},  // a surrogate
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // four bytes
        {"\x01\x7f", "\"\\u0001\x7f\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.bytes), c.json) << c.bytes;
}

// The figures against a plain reference: sort the finite values, take rank
// floor(q (n - 1)).
TEST(Figures, QuantilesOfTheFiniteValuesByRank) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::vector<float> values;
        double q;
        std::optional<double> expected;
    } cases[] = {
        {{}, 0.5, std::nullopt},      {{nan, inf, -inf}, 0.5, std::nullopt}, {{3}, 0.99, 3},
        {{4, 1, nan, 3, 2}, 0.5, 2},   // sorted 1 2 3 4: rank floor(1.5) = 1
        {{4, 1, nan, 3, 2}, 0.99, 3},  // rank floor(2.97) = 2
        {{4, 1, nan, 3, 2}, 0.0, 1},  {{4, 1, nan, 3, 2}, 1.0, 4},
    };
    for (const auto& c : cases) {
        // An empty input, or one with nothing finite, gives no value instead of a number.
        // Infinities are left out just like NaN.
        EXPECT_EQ(finiteQuantile(c.values.data(), c.values.size(), c.q), c.expected)
            << c.values.size() << " values, q " << c.q;
    }

    // The seed is fixed and the standard defines this generator's sequence, so the same values
    // come up in every run.
    std::mt19937 random(7);
    std::vector<float> depth(10007), amplitude(depth.size());
    for (std::size_t k = 0; k < depth.size(); ++k) {
        // About one depth in five is NaN. The second draw happens only for the others, so the
        // amplitudes depend on which depths were dropped.
        depth[k] = random() % 5 == 0 ? nan : float(random() % 100000) / 1000.0f;
        amplitude[k] = float(random() % 1000);
    }
    std::vector<float> finite;
    for (float value : depth)
        if (!std::isnan(value)) finite.push_back(value);
    std::sort(finite.begin(), finite.end());
    const ItemFigures figures = figuresOfMaps(depth.data(), amplitude.data(), depth.size());
    // The share is taken over all samples, while the depth quantiles below rank only the finite
    // ones.
    EXPECT_EQ(*figures.validShare, double(finite.size()) / double(depth.size()));
    // The conversion to size_t truncates, which is the floor for these ranks. Exact equality is
    // fair because a quantile is one of the values, never a blend of two.
    EXPECT_EQ(*figures.depthP01, finite[std::size_t(0.01 * double(finite.size() - 1))]);
    EXPECT_EQ(*figures.depthP50, finite[(finite.size() - 1) / 2]);
    EXPECT_EQ(*figures.depthP99, finite[std::size_t(0.99 * double(finite.size() - 1))]);
    std::vector<float> sortedAmplitude = amplitude;
    std::sort(sortedAmplitude.begin(), sortedAmplitude.end());
    // The amplitude median covers every pixel, including those whose depth is NaN: with 10007
    // values its rank is 5003.
    EXPECT_EQ(*figures.amplitudeMedian, sortedAmplitude[(amplitude.size() - 1) / 2]);
}

}  // namespace
}  // namespace tandrel
