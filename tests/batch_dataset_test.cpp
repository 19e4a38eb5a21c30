// tandrel-batch over a data set as it is recorded: single and multi-frequency
// exposures side by side, broken groups, clouds, folders that do not exist
// yet. Every run compared with the program an item stands for, run directly.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/batch/item_figures.hpp"
#include "tandrel/maps/map_io.hpp"

#include <gtest/gtest.h>

#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tandrel {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

struct BatchDataset : ::testing::Test {
    test::TempDir dir;

    void synth(const std::vector<std::string>& arguments) {
        const test::ProcessResult made =
            test::runProgram(SYNTH_FRAMES_BINARY, arguments, dir.path());
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }

    test::ProcessResult batch(const std::vector<std::string>& arguments) {
        return test::runProgram(TANDREL_BATCH_BINARY, arguments, dir.path());
    }

    void expectSameBytes(const std::string& a, const std::string& b) {
        ASSERT_TRUE(fs::exists(dir / a)) << a;
        ASSERT_TRUE(fs::exists(dir / b)) << b;
        EXPECT_EQ(test::readBytes(dir / a), test::readBytes(dir / b)) << a << " vs " << b;
    }

    // Two single exposures, a good multi-frequency one, one recorded at a
    // single frequency and one with a frame lost.
    void makeMixedRecording() {
        fs::create_directories(dir / "rec");
        synth({"--size", "24x16", "--noise", "0.01", "--seed", "1", "rec/e0"});
        synth({"--size", "24x16", "--noise", "0.01", "--seed", "2", "rec/e1"});
        synth({"--size", "24x16", "--frequencies", "80e6,100e6", "rec/m0"});
        synth({"--size", "24x16", "--frequencies", "80e6,100e6", "rec/lost"});
        fs::remove(dir / "rec/lost_f100000000_2.exr");
        synth({"--size", "24x16", "--frequencies", "80e6,100e6", "rec/one"});
        for (char k = '0'; k <= '3'; ++k) {
            fs::remove(dir / (std::string("rec/one_f100000000_") + k + ".exr"));
        }
    }
};

// The plain form converts a recording whole into new folders: each single
// exposure by tandrel, each multi-frequency one (its files named as one
// frequency of several) as one tandrel-unwrap item; a group with a frame
// missing or one frequency alone is one failed exposure naming it.
TEST_F(BatchDataset, PlainPatternConvertsAMixedRecordingIntoNewFolders) {
    makeMixedRecording();
    const test::ProcessResult run = batch({"--pattern", "rec/*_0.exr", "--out", "out/maps",
                                           "--format", "npy", "--log", "log/a/run.jsonl"});
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find("5 exposures: 3 done, 0 skipped, 2 failed"), std::string::npos)
        << run.err;
    EXPECT_EQ(count(run.err, "rec/lost_f100000000_2.exr of the group is missing"), 1u) << run.err;
    EXPECT_EQ(count(run.err, "rec/one_f80000000_0.exr: one frequency only"), 1u) << run.err;
    fs::create_directories(dir / "direct");
    for (const std::string name : {"e0", "e1"}) {
        const test::ProcessResult direct = test::runProgram(
            TANDREL_BINARY,
            {"rec/" + name + "_0.exr", "rec/" + name + "_1.exr", "rec/" + name + "_2.exr",
             "rec/" + name + "_3.exr", "direct/" + name, "20e6", "npy"},
            dir.path());
        ASSERT_EQ(direct.exitStatus, 0) << direct.err;
        for (const std::string& map : test::mapFileNames(name, "npy")) {
            expectSameBytes("out/maps/" + map, "direct/" + map);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "out/maps/m0_f80000000_depth.npy"));
    std::vector<std::string> unwrap{"--format", "npy"};
    for (const char* hertz : {"80000000", "100000000"}) {
        unwrap.push_back(hertz);
        for (char k = '0'; k <= '3'; ++k) {
            unwrap.push_back(std::string("rec/m0_f") + hertz + "_" + k + ".exr");
        }
    }
    unwrap.push_back("direct/m0");
    ASSERT_EQ(test::runProgram(TANDREL_UNWRAP_BINARY, unwrap, dir.path()).exitStatus, 0);
    expectSameBytes("out/maps/m0_depth.npy", "direct/m0_depth.npy");
    const std::string log = slurp(dir / "log/a/run.jsonl");
    EXPECT_EQ(count(log, "\"status\":\"failed\""), 2u) << log;
    EXPECT_EQ(count(log, "\"status\":\"done\""), 3u) << log;
    // Each done record carries the figures of its maps as they are on disk.
    for (const std::string name : {"e0", "e1"}) {
        const LoadedMap depth = readMap(dir / ("out/maps/" + name + "_depth.npy"));
        const LoadedMap amplitude = readMap(dir / ("out/maps/" + name + "_amp.npy"));
        const ItemFigures figures =
            figuresOfMaps(depth.values.data(), amplitude.values.data(), depth.values.size());
        ASSERT_TRUE(figures.depthP50);
        EXPECT_EQ(count(log, figuresJson(figures)), 1u) << figuresJson(figures) << "\n" << log;
    }
}

// Maps written as pictures hold rounded values: their figures are those of
// the maps before rounding, the same as the figures of the same items written
// exact and read back, flags shares included.
TEST_F(BatchDataset, PictureMapsLogTheFiguresOfTheirExactMaps) {
    fs::create_directories(dir / "rec");
    synth({"--size", "24x16", "--noise", "0.01", "--seed", "1", "rec/e0"});
    synth({"--size", "24x16", "--frequencies", "80e6,100e6", "rec/m0"});
    const auto figuresOf = [&](const std::string& format) {
        const test::ProcessResult run = batch({"--pattern", "rec/*_0.exr", "--out", format + "/m",
                                               "--format", format, "--log", format + ".jsonl"});
        EXPECT_EQ(run.exitStatus, 0) << format << ": " << run.err;
        std::vector<std::string> figures;
        std::istringstream log(slurp(dir / (format + ".jsonl")));
        for (std::string line; std::getline(log, line);) {
            const std::size_t start = line.find("\"valid_share\":");
            const std::size_t end = line.find(",\"warnings\":");
            EXPECT_NE(start, std::string::npos) << line;
            if (start != std::string::npos) figures.push_back(line.substr(start, end - start));
        }
        std::sort(figures.begin(), figures.end());
        return figures;
    };
    const std::vector<std::string> exact = figuresOf("exr");
    ASSERT_EQ(exact.size(), 2u);
    for (const std::string& figures : exact) {
        EXPECT_EQ(count(figures, "null"), figures.find("\"flying\"") == std::string::npos ? 1u : 0u)
            << figures;
    }
    for (const std::string format : {"png", "pnm"}) EXPECT_EQ(figuresOf(format), exact) << format;
}

// {hz} makes one unwrap item per name: the maps of tandrel-unwrap run over
// the same frames; incomplete groups are reported, not converted.
TEST_F(BatchDataset, HertzPatternUnwrapsEachGroupAndReportsBrokenOnes) {
    makeMixedRecording();
    const test::ProcessResult run =
        batch({"--pattern", "rec/*_f{hz}_0.exr", "--out", "maps", "--format", "exr"});
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find("3 exposures: 1 done, 0 skipped, 2 failed"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("rec/lost_f100000000_2.exr of the group is missing"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("rec/one_f80000000_0.exr: one frequency only"), std::string::npos)
        << run.err;

    std::vector<std::string> direct{"--format", "exr"};
    for (const char* hertz : {"80000000", "100000000"}) {
        direct.push_back(hertz);
        for (char k = '0'; k <= '3'; ++k) {
            direct.push_back(std::string("rec/m0_f") + hertz + "_" + k + ".exr");
        }
    }
    direct.push_back("m0");
    const test::ProcessResult unwrap = test::runProgram(TANDREL_UNWRAP_BINARY, direct, dir.path());
    ASSERT_EQ(unwrap.exitStatus, 0) << unwrap.err;
    for (const char* map : {"_int", "_amp", "_depth", "_residual", "_valid"}) {
        expectSameBytes(std::string("maps/m0") + map + ".exr", std::string("m0") + map + ".exr");
    }
    EXPECT_FALSE(fs::exists(dir / "maps/lost_depth.exr"));
    EXPECT_FALSE(fs::exists(dir / "maps/e0_depth.exr"));  // single exposures are not {hz}'s

    for (const std::string pattern :
         {"rec/*_{hz}_0.exr", "rec/*_f{hz}_1.exr", "rec/*_f{hz}{hz}_0.exr"}) {
        const test::ProcessResult refused = batch({"--pattern", pattern});
        EXPECT_EQ(refused.exitStatus, 1) << pattern;
        EXPECT_NE(refused.err.find("--pattern"), std::string::npos) << refused.err;
    }
}

// Maps and clouds in one command: each cloud as tandrel-cloud makes it from
// the depth map beside it.
TEST_F(BatchDataset, CloudOptionWritesACloudAndAZMapBesideEachDepthMap) {
    fs::create_directories(dir / "rec");
    synth({"--size", "24x16", "--seed", "3", "rec/e0"});
    synth({"--size", "24x16", "--frequencies", "80e6,100e6", "rec/m0"});
    for (const std::string pattern : {"rec/*_0.exr", "rec/*_f{hz}_0.exr"}) {
        const test::ProcessResult run =
            batch({"--pattern", pattern, "--out", "out", "--cloud", "ply", "--fov", "60",
                   "--z-map-format", "npy", "--log", "run.jsonl"});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
    }
    fs::create_directories(dir / "direct");
    for (const std::string name : {"e0", "m0"}) {
        const test::ProcessResult direct = test::runProgram(
            TANDREL_CLOUD_BINARY,
            {"--fov", "60", "--z-map", "direct/" + name + "_zdepth.npy", "--format", "npy",
             "out/" + name + "_depth.cimg", "direct/" + name + ".ply"},
            dir.path());
        ASSERT_EQ(direct.exitStatus, 0) << direct.err;
        expectSameBytes("out/" + name + ".ply", "direct/" + name + ".ply");
        expectSameBytes("out/" + name + "_zdepth.npy", "direct/" + name + "_zdepth.npy");
    }
    // The whole set exists: a second run skips both stages.
    const test::ProcessResult again =
        batch({"--pattern", "rec/*_f{hz}_0.exr", "--out", "out", "--cloud", "ply", "--fov", "60",
               "--z-map-format", "npy"});
    EXPECT_NE(again.err.find("1 exposures: 0 done, 1 skipped, 0 failed"), std::string::npos)
        << again.err;

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--pattern", "rec/*_0.exr", "--cloud", "obj", "--fov", "60"},
          {"--pattern", "rec/*_0.exr", "--cloud", "ply"},  // no camera
          {"--pattern", "rec/*_0.exr", "--cloud", "ply", "--fov", "60", "--format", "png"},
          {"--pattern", "rec/*_0.exr", "--cloud", "ply", "--fov", "60", "--format", "raw"},
          {"--pattern", "rec/*_0.exr", "--fov", "60"}}) {
        const test::ProcessResult refused = batch(bad);
        EXPECT_EQ(refused.exitStatus, 1) << refused.err;
        EXPECT_EQ(count(refused.err, "\n"), 1u) << refused.err;
    }
}

// A cloud line takes tandrel-cloud's own grammar; a word no program has is
// refused with the rest of the manifest's problems, before anything runs
// or any folder is made.
TEST_F(BatchDataset, ManifestProgramWordsComeFromTheTable) {
    fs::create_directories(dir / "rec");
    synth({"--size", "24x16", "--seed", "4", "rec/e0"});
    std::ofstream(dir / "good.tsv")
        << "rec/e0_0.exr\trec/e0_1.exr\trec/e0_2.exr\trec/e0_3.exr\tmaps/e0\n";
    ASSERT_EQ(batch({"good.tsv"}).exitStatus, 0);
    std::ofstream(dir / "clouds.tsv")
        << "cloud\t--fov\t60\t--depth-unit\tmm\tmaps/e0_depth.cimg\tclouds/e0.pcd\n";
    const test::ProcessResult cloud = batch({"clouds.tsv"});
    ASSERT_EQ(cloud.exitStatus, 0) << cloud.err;
    fs::create_directories(dir / "direct");
    ASSERT_EQ(test::runProgram(
                  TANDREL_CLOUD_BINARY,
                  {"--fov", "60", "--depth-unit", "mm", "maps/e0_depth.cimg", "direct/e0.pcd"},
                  dir.path())
                  .exitStatus,
              0);
    expectSameBytes("clouds/e0.pcd", "direct/e0.pcd");

    std::ofstream(dir / "bad.tsv")
        << "rec/e0_0.exr\trec/e0_1.exr\trec/e0_2.exr\trec/e0_3.exr\tnew/e0\n"
        << "clod\t--fov\t60\tmaps/e0_depth.cimg\tnew/e0.ply\n"
        << "cloud\tmaps/e0_depth.cimg\tnew/e1.ply\n"  // no camera
        << "cloud\t--fov\t60\tmaps/e0_depth.cimg\tnew/e2.obj\n";
    const test::ProcessResult bad = batch({"bad.tsv"});
    EXPECT_EQ(bad.exitStatus, 1);
    EXPECT_NE(bad.err.find("bad.tsv:2: 'clod' is not a program word (unwrap, cloud"),
              std::string::npos)
        << bad.err;
    EXPECT_NE(bad.err.find("bad.tsv:3: tandrel-cloud: --intrinsics"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("bad.tsv:4: tandrel-cloud: new/e2.obj"), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(dir / "new"));
}

// A folder that cannot be made stops the run before any item, in one line.
TEST_F(BatchDataset, AnOutputFolderThatCannotBeMadeRunsNothing) {
    fs::create_directories(dir / "rec");
    synth({"--size", "24x16", "--seed", "5", "rec/e0"});
    std::ofstream(dir / "taken") << "a file, not a folder\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--pattern", "rec/*_0.exr", "--out", "taken/maps"},
          {"--pattern", "rec/*_0.exr", "--out", "maps", "--log", "taken/run.jsonl"}}) {
        const test::ProcessResult run = batch(arguments);
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_TRUE(run.err.starts_with("tandrel-batch: taken")) << run.err;
        EXPECT_EQ(count(run.err, "\n"), 1u) << run.err;
        EXPECT_FALSE(fs::exists(dir / "maps"));
    }
}

// A warning is a result: an exposure written RGBA, run with --channel Y,
// converts into zeros; its record keeps every warning it printed and says
// nothing is usable, the totals count it apart and the report ranks it
// first, before a failed item.
TEST_F(BatchDataset, WarningsAreRecordedCountedAndRankedFirst) {
    synth({"--size", "24x16", "--channels", "y", "--noise", "0.01", "good"});
    synth({"--size", "24x16", "rgba"});
    std::ofstream(dir / "list.txt")
        << "--channel\tY\tgood_0.exr\tgood_1.exr\tgood_2.exr\tgood_3.exr\tout/good\t20e6\tnpy\n"
           "--channel\tY\trgba_0.exr\trgba_1.exr\trgba_2.exr\trgba_3.exr\tout/rgba\t20e6\tnpy\n"
           "--channel\tY\tgood_0.exr\tgood_1.exr\tgood_2.exr\tgone_3.exr\tout/gone\t20e6\tnpy\n";
    const test::ProcessResult run = batch({"--log", "log.jsonl", "list.txt"});
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find("3 items: 2 done (1 with warnings), 0 skipped, 1 failed"),
              std::string::npos)
        << run.err;
    const std::string log = slurp(dir / "log.jsonl");
    EXPECT_EQ(count(log, "\"warnings\":[]"), 2u) << log;  // the good and the failed item
    EXPECT_EQ(count(log, "no channel \\\"Y\\\", read as zeros"), 4u) << log;
    EXPECT_EQ(count(log, "\"valid_share\":1,\"usable_share\":0,"), 1u) << log;
    EXPECT_EQ(count(log, "\"valid_share\":1,\"usable_share\":1,"), 1u) << log;

    const test::ProcessResult summary = batch({"--summary", "log.jsonl"});
    ASSERT_EQ(summary.exitStatus, 0) << summary.err;
    EXPECT_NE(summary.out.find("3 items: 2 done (1 with warnings), 0 skipped, 1 failed"),
              std::string::npos)
        << summary.out;
    const test::ProcessResult report =
        test::runProgram(TANDREL_REPORT_BINARY, {"log.jsonl", "report.html"}, dir.path());
    ASSERT_EQ(report.exitStatus, 0) << report.err;
    const std::string page = slurp(dir / "report.html");
    EXPECT_NE(page.find("2 done (1 with warnings), 0 skipped, 1 failed"), std::string::npos);
    EXPECT_NE(page.find("<ul id=\"warnings\"><li>out/rgba: tandrel: warning: rgba_0.exr"),
              std::string::npos);
    const std::size_t rows = page.find("const ITEMS=[\n");
    ASSERT_NE(rows, std::string::npos);
    const std::string first = "[1,\"out/rgba\",\"done\"";
    EXPECT_EQ(page.compare(rows + 14, first.size(), first), 0) << page.substr(rows, 200);
}

// --strict makes every warning an error: of the batch (the warning item
// fails with it as its error line), of an item's own line, of a program run
// alone (status 2 about a file, 1 about an argument, nothing written).
TEST_F(BatchDataset, StrictMakesEveryWarningAnError) {
    synth({"--size", "24x16", "--channels", "y", "good"});
    synth({"--size", "24x16", "rgba"});
    const std::string good = "good_0.exr\tgood_1.exr\tgood_2.exr\tgood_3.exr";
    const std::string rgba = "rgba_0.exr\trgba_1.exr\trgba_2.exr\trgba_3.exr";
    std::ofstream(dir / "list.txt") << "--channel\tY\t" << good << "\tout/good\t20e6\tnpy\n"
                                    << "--channel\tY\t" << rgba << "\tout/rgba\t20e6\tnpy\n";
    std::ofstream(dir / "own.txt")
        << "--channel\tY\t--strict\t" << rgba << "\tout/own\t20e6\tnpy\n";
    const test::ProcessResult strict = batch({"--strict", "--log", "log.jsonl", "list.txt"});
    EXPECT_EQ(strict.exitStatus, 2) << strict.err;
    EXPECT_NE(strict.err.find("2 items: 1 done, 0 skipped, 1 failed"), std::string::npos)
        << strict.err;
    EXPECT_NE(slurp(dir / "log.jsonl")
                  .find("\"error\":\"tandrel: rgba_0.exr: no channel \\\"Y\\\", read as zeros"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out/rgba_depth.npy"));
    // --quiet: the warnings only in the log, on the terminal the last line.
    const test::ProcessResult quiet = batch({"--quiet", "--log", "quiet.jsonl", "list.txt"});
    EXPECT_EQ(quiet.exitStatus, 0) << quiet.err;
    EXPECT_EQ(count(quiet.err, "\n"), 1u) << quiet.err;
    EXPECT_NE(quiet.err.find("2 items: 1 done (1 with warnings), 1 skipped, 0 failed"),
              std::string::npos)
        << quiet.err;
    fs::remove_all(dir / "out");
    const test::ProcessResult again = batch({"--quiet", "--log", "again.jsonl", "list.txt"});
    EXPECT_EQ(count(again.err, ": warning: "), 0u) << again.err;
    EXPECT_EQ(count(slurp(dir / "again.jsonl"), "read as zeros"), 4u);
    EXPECT_EQ(batch({"own.txt"}).exitStatus, 2);
    EXPECT_FALSE(fs::exists(dir / "out/own_depth.npy"));

    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {TANDREL_BINARY,
         {"--strict", "--channel", "Y", "rgba_0.exr", "rgba_1.exr", "rgba_2.exr", "rgba_3.exr",
          "alone"},
         2,
         "tandrel: rgba_0.exr: no channel \"Y\", read as zeros"},
        {TANDREL_BINARY,
         {"--strict", "--channel", "Y", "good_0.exr", "good_1.exr", "good_2.exr", "good_3.exr",
          "3e7"},
         1,
         "tandrel: 3e7: the output name reads as a frequency"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.line);
        const test::ProcessResult run = test::runProgram(one.program, one.arguments, dir.path());
        EXPECT_EQ(run.exitStatus, one.status) << run.err;
        EXPECT_EQ(run.err.rfind(one.line, 0), 0u) << run.err;
        EXPECT_EQ(count(run.err, "\n"), 1u) << run.err;
    }
    const test::ProcessResult quietAlone =
        test::runProgram(TANDREL_BINARY,
                         {"--quiet", "--channel", "Y", "rgba_0.exr", "rgba_1.exr", "rgba_2.exr",
                          "rgba_3.exr", "hushed"},
                         dir.path());
    EXPECT_EQ(quietAlone.exitStatus, 0);
    EXPECT_EQ(quietAlone.err, "");
    EXPECT_FALSE(fs::exists(dir / "alone_depth.cimg"));
    EXPECT_FALSE(fs::exists(dir / "3e7_depth.cimg"));
}

// A recording as users have one, in one command: 34 single exposures at 20
// MHz and 6 at 80+100 MHz, frames of channel Y, 4 exposures with a cut
// frame, one written RGBA. The options reach every item whose program takes
// them (--maps without the words a program lacks); every exposure is counted
// once; the RGBA one is counted under warnings and ranked first.
TEST_F(BatchDataset, ARecordingInOneCommand) {
    fs::create_directories(dir / "rec");
    for (int i = 0; i < 34; ++i) {
        const std::string name = "rec/s" + std::to_string(i);
        if (i == 5) {
            synth({"--size", "16x12", "--seed", "9", name});  // RGBA
        } else {
            synth({"--size", "16x12", "--channels", "y", "--seed", std::to_string(i + 10), name});
        }
    }
    for (int i = 0; i < 6; ++i) {
        synth({"--size", "16x12", "--channels", "y", "--frequencies", "80e6,100e6",
               "rec/m" + std::to_string(i)});
    }
    for (const std::string cut :
         {"rec/s1_2.exr", "rec/s2_0.exr", "rec/s3_3.exr", "rec/m1_f100000000_1.exr"}) {
        fs::resize_file(dir / cut, 200);
    }
    const test::ProcessResult run =
        batch({"--pattern", "rec/*_0.exr", "--out", "maps", "--format", "npy", "--channel", "Y",
               "--maps", "depth,amp,phase,residual,zdepth", "--fov", "60", "--log", "rec.jsonl"});
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find("tandrel-batch: 40 exposures: 36 done (1 with warnings), 0 skipped, 4 "
                           "failed"),
              std::string::npos)
        << run.err;
    // Each program's maps: tandrel has no residual, tandrel-unwrap no phase.
    for (const char* map : {"s0_depth.npy", "s0_amp.npy", "s0_phase.npy", "s0_zdepth.npy",
                            "m0_depth.npy", "m0_amp.npy", "m0_residual.npy", "m0_zdepth.npy"}) {
        EXPECT_TRUE(fs::exists(dir / ("maps/" + std::string(map)))) << map;
    }
    EXPECT_FALSE(fs::exists(dir / "maps/s0_residual.npy"));
    EXPECT_FALSE(fs::exists(dir / "maps/m0_phase.npy"));
    const test::ProcessResult direct =
        test::runProgram(TANDREL_BINARY,
                         {"--channel", "Y", "--maps", "depth,zdepth", "--fov", "60", "rec/s0_0.exr",
                          "rec/s0_1.exr", "rec/s0_2.exr", "rec/s0_3.exr", "s0", "20e6", "npy"},
                         dir.path());
    ASSERT_EQ(direct.exitStatus, 0) << direct.err;
    expectSameBytes("maps/s0_zdepth.npy", "s0_zdepth.npy");

    const test::ProcessResult report =
        test::runProgram(TANDREL_REPORT_BINARY, {"rec.jsonl", "report.html"}, dir.path());
    ASSERT_EQ(report.exitStatus, 0) << report.err;
    const std::string page = slurp(dir / "report.html");
    EXPECT_NE(page.find("A data set of 40 exposures"), std::string::npos);
    EXPECT_NE(page.find("const ITEMS=[\n[1,\"maps/s5\",\"done\""), std::string::npos)
        << page.substr(page.find("const ITEMS"), 300);

    // What the options cannot be: a map no program has, --threads, the
    // maps' zdepth and the cloud stage's one file.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--pattern", "rec/*_0.exr", "--maps", "depth,zork"},
          {"--pattern", "rec/*_0.exr", "--threads", "2"},
          {"--pattern", "rec/*_0.exr", "--fov", "60"}}) {
        const test::ProcessResult refused = batch(bad);
        EXPECT_EQ(refused.exitStatus, 1) << refused.err;
        EXPECT_EQ(count(refused.err, "\n"), 1u) << refused.err;
    }
    const test::ProcessResult shared = batch(
        {"--pattern", "rec/s0_0.exr", "--out", "again", "--channel", "Y", "--maps", "depth,zdepth",
         "--fov", "60", "--format", "npy", "--cloud", "ply", "--z-map-format", "npy"});
    EXPECT_EQ(shared.exitStatus, 1) << shared.err;
    EXPECT_NE(shared.err.find("again/s0_zdepth.npy is written by both the maps and the cloud "
                              "stage"),
              std::string::npos)
        << shared.err;
    EXPECT_FALSE(fs::exists(dir / "again"));
}

// With --pattern an option of the item programs goes to the items of each
// program that takes it: the maps are those of the programs run by hand with
// it. --keep-frequencies is tandrel-unwrap's alone (tandrel refuses it);
// an option neither takes is refused before anything runs.
TEST_F(BatchDataset, PatternPassesEachItemProgramItsOwnOptions) {
    fs::create_directories(dir / "rec");
    synth({"--size", "24x16", "--noise", "0.05", "--seed", "3", "rec/e0"});
    synth({"--size", "24x16", "--noise", "0.05", "--frequencies", "80e6,100e6", "rec/m0"});
    const test::ProcessResult run =
        batch({"--pattern", "rec/*_0.exr", "--out", "maps", "--format", "npy", "--denoise", "1",
               "--keep-frequencies", "--min-confidence", "0.5", "--multipath", "off"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto direct = [&](const char* program, const std::vector<std::string>& arguments) {
        const test::ProcessResult made = test::runProgram(program, arguments, dir.path());
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    };
    const std::vector<std::string> single{"rec/e0_0.exr", "rec/e0_1.exr", "rec/e0_2.exr",
                                          "rec/e0_3.exr"};
    std::vector<std::string> denoised{"--denoise", "1"};
    denoised.insert(denoised.end(), single.begin(), single.end());
    denoised.insert(denoised.end(), {"e0", "20e6", "npy"});
    direct(TANDREL_BINARY, denoised);
    std::vector<std::string> plain = single;
    plain.insert(plain.end(), {"plain", "20e6", "npy"});
    direct(TANDREL_BINARY, plain);
    for (const std::string& map : test::mapFileNames("e0", "npy"))
        expectSameBytes("maps/" + map, map);
    EXPECT_NE(test::readBytes(dir / "maps/e0_depth.npy"), test::readBytes(dir / "plain_depth.npy"));
    std::vector<std::string> unwrap{
        "--format",         "npy", "--denoise",   "1",  "--keep-frequencies",
        "--min-confidence", "0.5", "--multipath", "off"};
    for (const char* hertz : {"80000000", "100000000"}) {
        unwrap.push_back(hertz);
        for (char k = '0'; k <= '3'; ++k)
            unwrap.push_back(std::string("rec/m0_f") + hertz + "_" + k + ".exr");
    }
    unwrap.push_back("m0");
    direct(TANDREL_UNWRAP_BINARY, unwrap);
    for (const char* map :
         {"m0_depth.npy", "m0_amp.npy", "m0_f80000000_depth.npy", "m0_f100000000_depth.npy"})
        expectSameBytes("maps/" + std::string(map), map);

    // Not an option of either item program, or one for --pattern alone.
    fs::create_directories(dir / "list");
    std::ofstream(dir / "list/one.tsv") << "rec/e0_0.exr\trec/e0_1.exr\trec/e0_2.exr\t"
                                           "rec/e0_3.exr\tagain/e0\n";
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--pattern", "rec/*_0.exr", "--out", "again", "--zork", "1"},
          {"--pattern", "rec/*_0.exr", "--out", "again", "--write-cameras"},
          {"--denoise", "1", "list/one.tsv"}}) {
        const test::ProcessResult refused = batch(bad);
        EXPECT_EQ(refused.exitStatus, 1) << refused.err;
        EXPECT_EQ(count(refused.err, "\n"), 1u) << refused.err;
        EXPECT_FALSE(fs::exists(dir / "again"));
    }
}

// The summary merges the shards' logs, the last record of an item winning;
// a log it cannot read is named with its line, in one line.
TEST_F(BatchDataset, SummaryMergesShardLogsAndRefusesBrokenOnes) {
    makeMixedRecording();
    for (const char* shard : {"0/2", "1/2"}) {
        batch({"--pattern", "rec/*_0.exr", "--out", "maps", "--shard", shard, "--log",
               std::string("log/shard-") + shard[0] + ".jsonl"});
    }
    // A second run of shard 0: its items skipped, the figures of the first stay.
    batch({"--pattern", "rec/*_0.exr", "--out", "maps", "--shard", "0/2", "--log",
           "log/shard-0.jsonl"});
    const test::ProcessResult summary =
        batch({"--summary", "log/shard-0.jsonl", "log/shard-1.jsonl"});
    ASSERT_EQ(summary.exitStatus, 0) << summary.err;
    EXPECT_EQ(summary.err, "");
    // heading, exposures, totals
    EXPECT_EQ(count(summary.out, "\n"), 1u + 5u + 1u) << summary.out;
    EXPECT_NE(summary.out.find("5 exposures: 2 done, 1 skipped, 2 failed"), std::string::npos)
        << summary.out;
    for (const char* name :
         {"maps/e0\n", "maps/e1\n", "maps/m0\n", "  rec/lost_f80000000_0.exr  ("}) {
        EXPECT_EQ(count(summary.out, name), 1u) << name << "\n" << summary.out;
    }
    EXPECT_EQ(count(summary.out, "100.0%"), 2u) << summary.out;  // e0 and e1 wholly valid

    const std::string good = slurp(dir / "log/shard-1.jsonl");
    const std::string first = good.substr(0, good.find('\n') + 1);
    const struct {
        std::string text;
        std::string error;
    } broken[] = {
        {first + first.substr(0, 40), "broken.jsonl:2: the last record is cut short"},
        {first + "{\"version\":9,\"items\":[]}\n", "broken.jsonl:2: not a tandrel-batch record"},
        {"{\"fields\":[\"a\"],\"status\":\"lost\"}\n", "broken.jsonl:1: status 'lost'"},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n",
         "broken.jsonl:1: not a JSON record: nested"},
        {"\xff\xfe{}\n", "broken.jsonl:1: not a JSON record"},
    };
    for (const auto& c : broken) {
        std::ofstream(dir / "broken.jsonl", std::ios::binary) << c.text;
        const test::ProcessResult refused =
            batch({"--summary", "log/shard-0.jsonl", "broken.jsonl"});
        EXPECT_EQ(refused.exitStatus, 2) << c.error;
        EXPECT_EQ(count(refused.err, "\n"), 1u) << refused.err;
        EXPECT_NE(refused.err.find("tandrel-batch: " + c.error), std::string::npos) << refused.err;
    }
    // Names that are not UTF-8 come back as their bytes and are shown escaped.
    std::ofstream(dir / "odd.jsonl", std::ios::binary)
        << "{\"fields\":[\"a\\udcff\"],\"outputs\":[\"m/\\udcffx_depth.npy\"],\"status\":\"done\",\"valid_share\":0.5}\n";
    const test::ProcessResult odd = batch({"--summary", "odd.jsonl"});
    EXPECT_EQ(odd.exitStatus, 0) << odd.err;
    EXPECT_NE(odd.out.find("m/\\xFFx"), std::string::npos) << odd.out;
    EXPECT_EQ(batch({"--summary"}).exitStatus, 1);
    EXPECT_EQ(batch({"--summary", "--jobs", "2", "odd.jsonl"}).exitStatus, 1);
}

// synth-frames says its camera in each frame: its intrinsics given to
// tandrel-cloud project as --fov 60 does for a landscape frame, bit for bit.
TEST_F(BatchDataset, SynthFramesCarryTheirCameraAndScene) {
    synth({"--size", "40x30", "s"});
    Imf::InputFile frame((dir / "s_0.exr").c_str());
    const auto* intrinsics =
        frame.header().findTypedAttribute<Imf::StringAttribute>("synth:intrinsics");
    ASSERT_NE(intrinsics, nullptr);
    for (const char* name : {"synth:camera", "synth:scene"}) {
        EXPECT_NE(frame.header().findTypedAttribute<Imf::StringAttribute>(name), nullptr) << name;
    }
    const test::ProcessResult help = test::runProgram(SYNTH_FRAMES_BINARY, {"--help"}, dir.path());
    EXPECT_NE(help.out.find("60 degrees across the longer"), std::string::npos) << help.out;

    ASSERT_EQ(test::runProgram(TANDREL_BINARY,
                               {"s_0.exr", "s_1.exr", "s_2.exr", "s_3.exr", "s", "2e7", "exr"},
                               dir.path())
                  .exitStatus,
              0);
    ASSERT_EQ(
        test::runProgram(TANDREL_CLOUD_BINARY,
                         {"--intrinsics", intrinsics->value(), "--z-map", "a.npy", "s_depth.exr"},
                         dir.path())
            .exitStatus,
        0);
    ASSERT_EQ(test::runProgram(TANDREL_CLOUD_BINARY,
                               {"--fov", "60", "--z-map", "b.npy", "s_depth.exr"}, dir.path())
                  .exitStatus,
              0);
    expectSameBytes("a.npy", "b.npy");
}

}  // namespace
}  // namespace tandrel
