// --threads, run as a user runs it: the same output bytes for every thread
// count, the family's one line for a bad count, and a damaged block found by
// any thread reported as one thread reports it.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/maps/map_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// Counts that split the work unevenly, one per core and more than cores.
const std::vector<std::string> kThreadCounts = {"2", "3", "0", "16"};

// Google Test builds a new fixture for each test, so each has its own directory and tests may
// reuse names such as "zip" or "out". The programs run inside that directory, which is why frames
// and outputs are passed as bare relative names.
struct ThreadsCliTest : ::testing::Test {
    TempDir dir;

    // The output prefix goes after all the options, and the frames appear as PREFIX_0.exr and so
    // on. ASSERT_EQ needs a function returning void, and a failure here leaves this helper alone:
    // the test body goes on, and the next run that needs the frames fails too.
    void synth(const std::string& prefix, const std::vector<std::string>& options) {
        std::vector<std::string> args = options;
        args.push_back(prefix);
        ASSERT_EQ(test::runProgram(SYNTH_FRAMES_BINARY, args, dir.path()).exitStatus, 0);
    }

    // The names for a set of four shifts, in the order the programs take them as arguments. It is
    // static so that lambdas which capture nothing, or no more than a prefix, can call it. Sets
    // with another number of shifts need their own list, as `shifted` makes below.
    static std::vector<std::string> frames(const std::string& prefix) {
        return {prefix + "_0.exr", prefix + "_1.exr", prefix + "_2.exr", prefix + "_3.exr"};
    }

    // The exit status is handed back unchecked, because several tests expect a failure and look at
    // the status and the error text themselves.
    ProcessResult run(const std::string& program, std::vector<std::string> args) {
        return test::runProgram(program, args, dir.path());
    }

    using Outputs = std::vector<std::pair<std::string, std::vector<char>>>;

    // Every output file of a run (named OUT*), by name, with its bytes.
    Outputs outputs(const std::string& base) {
        // rfind with position 0 matches at the start of the name and nowhere else. The base is
        // then cut off, so runs with different bases can be compared: "r3_plain_z.raw" under
        // "r3_plain" becomes "_z.raw". No base may be the beginning of another one already
        // written, or the files of both runs are collected together.
        Outputs files;
        for (const std::string& name : dir.list()) {
            if (name.rfind(base, 0) == 0)
                files.emplace_back(name.substr(base.size()), test::readBytes(dir / name));
        }
        return files;
    }

    // The run named `base` wrote the same files, byte for byte, as `expected`.
    void expectOutputs(const std::string& base, const Outputs& expected) {
        // Files are paired by position, so this rests on dir.list() giving both sets in the same
        // order. The size check must come first and be fatal, since the loop indexes `expected` by
        // the length of `got`.
        const Outputs got = outputs(base);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, expected[i].first);
            // Comparing inside EXPECT_TRUE keeps a failure to the file's suffix, where EXPECT_EQ
            // would also print elements of both byte vectors.
            EXPECT_TRUE(got[i].second == expected[i].second) << got[i].first << " differs";
        }
    }
};

// One command line to be tried with every thread count. The arguments come from a function, not a
// fixed list, because each run needs its own output prefix: it is called once for the reference
// and once more per count.
struct ProgramRun {
    const char* what;
    std::string program;
    // Arguments before and after "--threads N"; OUT is the output prefix.
    std::function<std::vector<std::string>(const std::string& out)> args;
};

// All inputs are made first, then each entry of `runs` is run once without --threads, and those
// files and that error text are what every count in kThreadCounts must reproduce. A new program or
// option is covered by adding an entry to the table, plus its frames if none of these sets suit.
TEST_F(ThreadsCliTest, EveryThreadCountWritesTheSameBytes) {
    // Blocks of every decoding path: ZIP scan lines of 16 lines, single-line
    // RLE, tiles (PIZ), a coding the C++ reader decodes (B44), and an odd size
    // so that bands and blocks end unevenly.
    synth("zip", {"--size", "203x97", "--type", "float"});
    synth("rle", {"--size", "203x97", "--type", "half", "--compression", "rle"});
    synth("tiled",
          {"--size", "203x97", "--type", "half", "--compression", "piz", "--tiled", "32x16"});
    synth("b44", {"--size", "203x97", "--type", "half", "--compression", "b44"});
    synth("f60", {"--size", "203x97", "--frequency", "60e6"});
    synth("f80", {"--size", "203x97", "--frequency", "80e6"});
    synth("f100", {"--size", "203x97", "--frequency", "100e6"});
    // Noisy frames, so that denoising averages (noise-free ones it leaves).
    synth("noisy", {"--size", "203x97", "--type", "float", "--noise", "2"});
    synth("n80", {"--size", "203x97", "--frequency", "80e6", "--noise", "2"});
    synth("n100", {"--size", "203x97", "--frequency", "100e6", "--noise", "2"});
    synth("quiet", {"--size", "203x97", "--type", "float", "--noise", "0.002"});
    // A box moving sideways and away while the frames are taken.
    const std::vector<std::string> moving = {"--size",   "203x97",  "--scene", "steps",
                                             "--type",   "float",   "--noise", "2",
                                             "--motion", "1.5,0.03"};
    synth("moving", moving);
    std::vector<std::string> movingPair = moving;
    // With --frequencies one call writes a set per frequency, with the hertz in the name:
    // "moved_f80000000_0.exr" and so on. The motion entry for tandrel-unwrap builds its names from
    // the same digits.
    movingPair.insert(movingPair.end(), {"--frequencies", "80000000,100000000"});
    synth("moved", movingPair);
    // Frames at other shifts: eight of them, and three per frequency.
    const std::string eight = "0,45,90,135,180,225,270,315";
    synth("p8", {"--size", "203x97", "--type", "float", "--noise", "2", "--phases", eight});
    synth("t60",
          {"--size", "203x97", "--frequency", "60e6", "--noise", "2", "--phases", "0,120,240"});
    synth("t80",
          {"--size", "203x97", "--frequency", "80e6", "--noise", "2", "--phases", "0,120,240"});
    // The counterpart of frames() for sets that do not have four shifts: shifted("t60", 3) gives
    // t60_0.exr, t60_1.exr and t60_2.exr.
    const auto shifted = [](const std::string& prefix, int count) {
        std::vector<std::string> names;
        for (int k = 0; k < count; ++k) names.push_back(prefix + "_" + std::to_string(k) + ".exr");
        return names;
    };

    // Returns a function from output prefix to arguments. The inner lambda copies `prefix`, as it
    // is called from the table long after this call has returned.
    auto tandrelOn = [](const std::string& prefix) {
        return [prefix](const std::string& out) {
            std::vector<std::string> args = frames(prefix);
            args.insert(args.end(), {out, "2e7", "raw"});
            return args;
        };
    };
    // Each frequency is followed by its own four frames, and the output prefix ends the line. For
    // {"60e6", "f60"}, {"80e6", "f80"} that is: 60e6, f60_0.exr to f60_3.exr, 80e6, f80_0.exr to
    // f80_3.exr, OUT.
    auto unwrapOf = [](std::vector<std::pair<std::string, std::string>> frequencies) {
        return [frequencies](const std::string& out) {
            std::vector<std::string> args = {"--keep-frequencies", "--format", "raw"};
            for (const auto& [hertz, prefix] : frequencies) {
                args.push_back(hertz);
                for (const std::string& frame : frames(prefix)) args.push_back(frame);
            }
            args.push_back(out);
            return args;
        };
    };
    // The maps of a set are written at once under --threads, in each
    // format whose writer allows it.
    auto everyMapAs = [](const std::string& format) {
        return [format](const std::string& out) {
            std::vector<std::string> args = {"--maps", "int,amp,phase,depth,sigma,flags,valid"};
            const std::vector<std::string> input = frames("zip");
            args.insert(args.end(), input.begin(), input.end());
            args.insert(args.end(), {out, "2e7", format});
            return args;
        };
    };
    // Entries that capture by reference use `eight` and `shifted`, locals declared before the
    // table and so alive for as long as it is. The others copy what they need or capture nothing.
    const std::vector<ProgramRun> runs = {
        {"tandrel, float ZIP", TANDREL_BINARY, tandrelOn("zip")},
        {"tandrel, every map as EXR", TANDREL_BINARY, everyMapAs("exr")},
        {"tandrel, every map as text", TANDREL_BINARY, everyMapAs("txt")},
        {"tandrel, every map as npy", TANDREL_BINARY, everyMapAs("npy")},
        {"tandrel, half RLE", TANDREL_BINARY, tandrelOn("rle")},
        {"tandrel, half PIZ tiles", TANDREL_BINARY, tandrelOn("tiled")},
        {"tandrel, half B44", TANDREL_BINARY, tandrelOn("b44")},
        {"tandrel, every map", TANDREL_BINARY,
         [](const std::string& out) {
             std::vector<std::string> args = {"--maps", "int,amp,phase,depth,sigma,flags,valid"};
             for (const std::string& frame : frames("quiet")) args.push_back(frame);
             args.insert(args.end(), {out, "2e7", "raw"});
             return args;
         }},
        {"tandrel --denoise, estimated noise, every map", TANDREL_BINARY,
         [](const std::string& out) {
             std::vector<std::string> args = {"--denoise", "2", "--maps",
                                              "int,amp,phase,depth,sigma,flags"};
             for (const std::string& frame : frames("noisy")) args.push_back(frame);
             args.insert(args.end(), {out, "2e7", "raw"});
             return args;
         }},
        {"tandrel --denoise, noise model", TANDREL_BINARY,
         [](const std::string& out) {
             std::vector<std::string> args = {"--denoise", "3", "--noise-model", "2,0"};
             for (const std::string& frame : frames("noisy")) args.push_back(frame);
             args.insert(args.end(), {out, "2e7", "raw"});
             return args;
         }},
        {"tandrel, zdepth through a distorted lens", TANDREL_BINARY,
         [](const std::string& out) {
             std::vector<std::string> args = {"--maps",       "depth,zdepth",
                                              "--intrinsics", "150,151,101.5,48",
                                              "--distortion", "-0.3,0.1,0.001,-0.002"};
             for (const std::string& frame : frames("quiet")) args.push_back(frame);
             args.insert(args.end(), {out, "2e7", "raw"});
             return args;
         }},
        {"tandrel, eight shifts, every map", TANDREL_BINARY,
         [&](const std::string& out) {
             // The shifts come from the same string that made the p8 frames, so the list given to
             // the program and the order of the eight files cannot drift apart.
             std::vector<std::string> args = {"--phases", eight, "--maps",
                                              "int,amp,phase,depth,sigma,flags,valid"};
             for (const std::string& frame : shifted("p8", 8)) args.push_back(frame);
             args.insert(args.end(), {out, "2e7", "raw"});
             return args;
         }},
        {"tandrel-unwrap, three shifts, a noise model", TANDREL_UNWRAP_BINARY,
         [&](const std::string& out) {
             std::vector<std::string> args = {"--phases", "0,120,240", "--noise-model",
                                              "2,0",      "--format",  "raw"};
             // Spelling out std::pair in the first element settles the type of the whole list,
             // which the second, a bare brace pair, then takes. Without it the loop would have no
             // element type to deduce.
             for (const auto& [hertz, prefix] : {std::pair{"60e6", "t60"}, {"80e6", "t80"}}) {
                 args.push_back(hertz);
                 for (const std::string& frame : shifted(prefix, 3)) args.push_back(frame);
             }
             args.push_back(out);
             return args;
         }},
        {"tandrel-unwrap --denoise", TANDREL_UNWRAP_BINARY,
         [unwrapOf](const std::string& out) {
             // Options of the entry's own are put in front of what unwrapOf returns, because that
             // list already runs on into the frequencies, the frames and the output.
             std::vector<std::string> args = {"--denoise", "2"};
             const std::vector<std::string> rest =
                 unwrapOf({{"80e6", "n80"}, {"100e6", "n100"}})(out);
             args.insert(args.end(), rest.begin(), rest.end());
             return args;
         }},
        {"tandrel, motion", TANDREL_BINARY,
         [](const std::string& out) {
             std::vector<std::string> args = {"--maps", "depth,flags,valid"};
             for (const std::string& frame : frames("moving")) args.push_back(frame);
             args.insert(args.end(), {out, "2e7", "raw"});
             return args;
         }},
        {"tandrel-unwrap, motion", TANDREL_UNWRAP_BINARY,
         [](const std::string& out) {
             std::vector<std::string> args = {"--format", "raw"};
             // The frequency is written out in digits rather than as 80e6, since the same text is
             // both the argument and a part of the file names synth made.
             for (const char* hertz : {"80000000", "100000000"}) {
                 args.push_back(hertz);
                 for (const std::string& frame : frames(std::string("moved_f") + hertz))
                     args.push_back(frame);
             }
             args.push_back(out);
             return args;
         }},
        {"tandrel-unwrap, two frequencies", TANDREL_UNWRAP_BINARY,
         unwrapOf({{"60e6", "f60"}, {"80e6", "f80"}})},
        {"tandrel-unwrap, three frequencies", TANDREL_UNWRAP_BINARY,
         unwrapOf({{"60e6", "f60"}, {"80e6", "f80"}, {"100e6", "f100"}})},
        {"tandrel-unwrap, zdepth", TANDREL_UNWRAP_BINARY,
         [unwrapOf](const std::string& out) {
             std::vector<std::string> args = {"--maps", "depth,zdepth", "--fov", "70"};
             const std::vector<std::string> rest =
                 unwrapOf({{"80e6", "n80"}, {"100e6", "n100"}})(out);
             args.insert(args.end(), rest.begin(), rest.end());
             return args;
         }},
        {"tandrel-cloud, distorted lens", TANDREL_CLOUD_BINARY,
         [](const std::string& out) {
             // Both files this run writes, the z map and the cloud, must start with `out`, or
             // outputs() would not find them and they would go uncompared. Its inputs
             // one_depth.raw and one_amp.raw come from the run just below the table.
             return std::vector<std::string>{
                 "--intrinsics", "150,151,101.5,48", "--distortion",  "-0.3,0.1,0.001,-0.002",
                 "--z-map",      out + "_z.raw",     "--attach",      "one_amp.raw",
                 "--size",       "203x97",           "one_depth.raw", out + ".ply"};
         }},
    };
    // Makes the maps that the tandrel-cloud entry reads, so it has to come before the loop. It is
    // fatal, as that entry could not run without them.
    ASSERT_EQ(run(TANDREL_BINARY,
                  [&] {
                      std::vector<std::string> args = frames("zip");
                      args.insert(args.end(), {"one", "2e7", "raw"});
                      return args;
                  }())
                  .exitStatus,
              0);
    for (std::size_t index = 0; index < runs.size(); ++index) {
        const ProgramRun& r = runs[index];
        SCOPED_TRACE(r.what);
        // Index 4 gives "r4_plain" for the reference and "r4_threads2" to "r4_threads16" for the
        // counts. None of these begins another, which outputs() depends on; a count "1" listed
        // after "16" in kThreadCounts would break that, as "r4_threads1" also matches the files of
        // "r4_threads16".
        std::string prefix = std::to_string(index);
        prefix.insert(0, 1, 'r');
        prefix.push_back('_');
        const ProcessResult plain = run(r.program, r.args(prefix + "plain"));
        ASSERT_EQ(plain.exitStatus, 0) << plain.err;
        const auto expected = outputs(prefix + "plain");
        // Two empty lists would compare equal, so a run whose files do not carry the expected
        // prefix has to be caught here.
        ASSERT_FALSE(expected.empty());
        for (const std::string& count : kThreadCounts) {
            SCOPED_TRACE("--threads " + count);
            const std::string base = prefix + "threads" + count;
            // --threads goes first so that the entries' functions need not know about it, and the
            // reference differs from this run by these two words and the output prefix alone.
            std::vector<std::string> args = {"--threads", count};
            const std::vector<std::string> rest = r.args(base);
            args.insert(args.end(), rest.begin(), rest.end());
            const ProcessResult threaded = run(r.program, args);
            ASSERT_EQ(threaded.exitStatus, 0) << threaded.err;
            // Warnings have to match as well as files. The two runs have different output
            // prefixes, so this holds as long as the error text does not contain an output name.
            EXPECT_EQ(threaded.err, plain.err);
            expectOutputs(base, expected);
        }
    }
}

// Scan lines decoded here stream: each group of rows is written as it is
// made. Tiles are read whole. The same samples either way give the same
// files, in every format that streams, with the options the streamed run
// takes, on one thread and several.
TEST_F(ThreadsCliTest, StreamedMapsAreTheBytesOfTheWholeFrameRun) {
    const std::vector<std::string> scene = {"--size",  "203x97", "--type",   "float",
                                            "--noise", "0.01",   "--offset", "3,-2"};
    // Takes its argument by value and puts the shared scene in front, so the four sets differ in
    // channels, compression and layout but not in size, type, noise or offset.
    const auto withScene = [&](std::vector<std::string> more) {
        more.insert(more.begin(), scene.begin(), scene.end());
        return more;
    };
    synth("lines", withScene({}));
    synth("lines_none", withScene({"--channels", "r", "--compression", "none"}));
    synth("tiles", withScene({"--tiled", "32x16"}));
    synth("tiles_none", withScene({"--channels", "r", "--compression", "none", "--tiled", "64"}));
    // Each pair has the same channels and compression and differs in the tiling, which is what
    // decides whether the run streams.
    const struct {
        std::string streamed, whole;
    } inputs[] = {{"lines", "tiles"}, {"lines_none", "tiles_none"}};
    // The empty list is the plain run with no options. The last list adds threads to both runs of
    // the pair, so there too the streamed files are compared with whole-frame files made under the
    // same options.
    const std::vector<std::vector<std::string>> options = {
        {}, {"--min-amplitude", "0.05"}, {"--depth-unit", "mm", "--threads", "3"}};
    // Counts across all three loops, so no two steps share a base: the first writes s0whole and
    // s0streamed, the next s1whole and s1streamed.
    int runNumber = 0;
    for (const auto& input : inputs) {
        // The formats come from the library's own table, so one added there with `rows` set is
        // tested without a change here. Those without it are skipped, as they cannot be written
        // group by group.
        for (const MapFormat& rowFormat : mapFormats()) {
            if (!rowFormat.rows) continue;
            const std::string format(rowFormat.name);
            for (const std::vector<std::string>& option : options) {
                const auto convert = [&](const std::string& frames, const std::string& out) {
                    std::vector<std::string> args = option;
                    // The lambda's parameter `frames` hides the method of that name, hence the
                    // qualified call.
                    const std::vector<std::string> paths = ThreadsCliTest::frames(frames);
                    args.insert(args.end(), paths.begin(), paths.end());
                    args.insert(args.end(), {out, "2e7", format});
                    return run(TANDREL_BINARY, args);
                };
                // option[0] may not be read for the empty list, so that case adds nothing to the
                // trace.
                SCOPED_TRACE(input.streamed + " " + format + " " +
                             (option.empty() ? "" : option[0]));
                std::string prefix = std::to_string(runNumber++);
                prefix.insert(0, 1, 's');
                const ProcessResult whole = convert(input.whole, prefix + "whole");
                ASSERT_EQ(whole.exitStatus, 0) << whole.err;
                const ProcessResult streamed = convert(input.streamed, prefix + "streamed");
                ASSERT_EQ(streamed.exitStatus, 0) << streamed.err;
                // The inputs have different names, "lines" and "tiles", as do the outputs, so
                // equal error text also means that no file is named in it.
                EXPECT_EQ(streamed.err, whole.err);
                const Outputs expected = outputs(prefix + "whole");
                // Without --maps a run writes four files. Checking the number on the reference
                // stops the comparison from passing when both runs leave out the same map.
                ASSERT_EQ(expected.size(), 4u);
                expectOutputs(prefix + "streamed", expected);
            }
        }
    }
}

// Maps whose rows lie at known offsets are written by the thread that made
// each group, in any order, while the ring of rows is reused many times
// over: the files are those of one thread.
TEST_F(ThreadsCliTest, MapsWrittenWhereTheirRowsLieAreTheBytesOfOneThread) {
    // Tall and narrow, to get many groups of rows out of little data: 2000 rows in ZIP blocks of
    // 16 lines are 125 blocks a frame, and without compression, at one line a block, they are
    // 2000.
    synth("tall", {"--size", "203x2000", "--type", "float", "--noise", "0.01"});
    synth("tall_none", {"--size", "203x2000", "--channels", "r", "--compression", "none"});
    for (const std::string input : {"tall", "tall_none"}) {
        for (const std::string format : {"raw", "npy", "cimg", "inr"}) {
            SCOPED_TRACE(input + " " + format);
            const auto convert = [&](const std::string& threads, const std::string& out) {
                std::vector<std::string> args = {"--threads", threads, "--min-amplitude", "0.05"};
                const std::vector<std::string> paths = frames(input);
                args.insert(args.end(), paths.begin(), paths.end());
                args.insert(args.end(), {out, "2e7", format});
                return run(TANDREL_BINARY, args);
            };
            // Both the input and the format are part of the base, as in "tallrawone" and
            // "tallrawsix", because the files of all eight combinations stay in the one directory.
            const std::string one = input + format + "one", several = input + format + "six";
            ASSERT_EQ(convert("1", one).exitStatus, 0);
            const ProcessResult threaded = convert("6", several);
            ASSERT_EQ(threaded.exitStatus, 0) << threaded.err;
            // The options used here call for no warning, so anything on the error stream is a
            // failure even when the status is 0.
            EXPECT_EQ(threaded.err, "");
            const Outputs expected = outputs(one);
            ASSERT_EQ(expected.size(), 4u);
            expectOutputs(several, expected);
        }
    }
}

// The peak resident memory of a program run, in bytes.
long peakMemory(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& directory) {
    // argv holds pointers into these strings, so `line` must be complete before the first data()
    // is taken and must stay alive and unchanged until the program has been started. The program's
    // own path is argv[0], and a null pointer ends the list.
    std::vector<std::string> line = {program};
    line.insert(line.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : line) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The child inherits the working directory at the moment it is started, so the test process
    // changes its own for the call and goes back at once, before looking at whether the start
    // succeeded. The directory belongs to the whole process: no other thread may rely on it
    // meanwhile, and a relative `program` would be looked up from `directory`.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    pid_t child = 0;
    const int started =
        ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    std::filesystem::current_path(before);
    if (started != 0) return -1;
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, so the peak of an earlier run does not enter the
    // figure. A run that was killed or ended with a status other than 0 gives -1, since its peak
    // would say nothing about a complete conversion.
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    // Linux gives ru_maxrss in units of 1024 bytes: 20480 becomes 20971520, that is 20 MiB.
    return usage.ru_maxrss * 1024;
}

// A streamed run holds bands of rows, not frames: sixteen times the pixels
// take less than 16 MiB more, where the larger frames alone are 64 MiB.
TEST_F(ThreadsCliTest, AStreamedRunsMemoryDoesNotGrowWithTheFrame) {
#if defined(__SANITIZE_ADDRESS__) || defined(TANDREL_SANITIZE)
    GTEST_SKIP() << "the sanitizers' shadow and quarantine are memory of their own";
#endif
    const std::vector<std::string> frame = {"--type", "float", "--channels", "r"};
    for (const char* compression : {"zip", "none"}) {
        SCOPED_TRACE(compression);
        const std::string small = std::string("small_") + compression;
        const std::string large = std::string("large_") + compression;
        std::vector<std::string> options = frame;
        // "--size" is left as the last word so that its value can be pushed after it, then
        // replaced through back() for the larger set. Nothing may be appended after the size, or
        // back() would overwrite the wrong word.
        options.insert(options.end(), {"--compression", compression, "--size"});
        options.push_back("512x512");
        synth(small, options);
        options.back() = "2048x2048";
        synth(large, options);
        // Both sizes write to the same "out" prefix, the second over the first. The files are not
        // compared here; what counts is the memory.
        const auto peak = [&](const std::string& prefix) {
            std::vector<std::string> args = frames(prefix);
            args.insert(args.end(), {"out", "2e7", "raw"});
            return peakMemory(TANDREL_BINARY, args, dir.path());
        };
        const long smallPeak = peak(small), largePeak = peak(large);
        // peakMemory returns -1 on failure, and a failed large run would make the difference below
        // negative and pass the limit, so both values are checked first.
        ASSERT_GT(smallPeak, 0);
        ASSERT_GT(largePeak, 0);
        // One float channel of 2048x2048 is 16 MiB, so four frames are 64 MiB, against 4 MiB for
        // four of 512x512. A run that held its frames would therefore grow by about 60 MiB, well
        // past this limit of 16 MiB.
        EXPECT_LT(largePeak - smallPeak, 16L << 20) << smallPeak << " then " << largePeak;
    }
}

// A count outside 0 to 1024, or one that is not a whole number, must end all three programs with
// status 1. The rest of each command line is filled in, so that the error is about the count and
// not about a missing argument.
TEST_F(ThreadsCliTest, BadThreadCountIsOneLineAndNothingRead) {
    synth("zip", {"--size", "8x4"});
    const std::vector<std::string> before = dir.list();
    for (const std::string& program :
         {std::string(TANDREL_BINARY), std::string(TANDREL_UNWRAP_BINARY),
          std::string(TANDREL_CLOUD_BINARY)}) {
        // 1025 is the first value past the limit, and the last one, near 1e20, does not fit in 64
        // bits, so it must be refused rather than wrap round to a valid count. "2x" and "1.5"
        // begin with a valid number and must not be cut short to it.
        for (const char* count : {"-1", "abc", "1025", "", "1.5", "2x", "99999999999999999999"}) {
            SCOPED_TRACE(testing::Message() << program << " --threads '" << count << "'");
            // The one-word form with "=" ties the value to the option, so that "-1" cannot be
            // taken for an option of its own and the empty value still arrives as a value.
            std::vector<std::string> args = {"--threads=" + std::string(count)};
            if (program == TANDREL_BINARY) {
                const std::vector<std::string> f = frames("zip");
                args.insert(args.end(), f.begin(), f.end());
                args.push_back("out");
            } else if (program == TANDREL_UNWRAP_BINARY) {
                // The same four frames stand in for both frequencies. That is enough here, because
                // the run has to stop at the count before their samples matter.
                args.push_back("60e6");
                for (const std::string& f : frames("zip")) args.push_back(f);
                args.push_back("80e6");
                for (const std::string& f : frames("zip")) args.push_back(f);
                args.push_back("out");
            } else {
                args.insert(args.end(), {"--fov", "60", "zip_0.exr", "out.ply"});
            }
            const ProcessResult result = run(program, args);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_NE(result.err.find("--threads"), std::string::npos) << result.err;
            // The list was taken after synth, so equality means that the run neither added nor
            // removed a file.
            EXPECT_EQ(dir.list(), before);
        }
    }
}

// A thread the system refuses (here: its stack does not fit under an
// address-space cap) ends the run in one line naming --threads with the
// system's reason, status 2, nothing written; never an abort, never a run
// on fewer threads than asked for.
TEST_F(ThreadsCliTest, AThreadTheSystemRefusesEndsTheRunInOneLine) {
#if TANDREL_SANITIZE
    GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space cap";
#endif
    // One-line blocks: more blocks than threads asked for.
    synth("lines", {"--size", "64x300", "--compression", "none"});
    const std::vector<std::string> before = dir.list();
    std::vector<std::string> unwrapArgs = {"60e6"};
    for (const std::string& f : frames("lines")) unwrapArgs.push_back(f);
    unwrapArgs.push_back("80e6");
    for (const std::string& f : frames("lines")) unwrapArgs.push_back(f);
    std::vector<std::string> tandrelArgs = frames("lines");
    const std::pair<std::string, std::vector<std::string>> runs[] = {
        {TANDREL_BINARY, tandrelArgs}, {TANDREL_UNWRAP_BINARY, unwrapArgs}};
    for (const auto& [program, inputs] : runs) {
        SCOPED_TRACE(program);
        // 1024 is the largest count accepted, so this gets past the check of the previous test and
        // fails when the threads are started. Four frames of 300 one-line blocks are 1200 blocks,
        // more than the threads asked for, so the count is not limited by a lack of work.
        std::vector<std::string> args = {"--threads", "1024"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.push_back("out");
        // ulimit -v counts in KiB, so the cap is a little under 3 GiB. With the usual Linux stack
        // of 8 MiB a thread, 1024 stacks would need 8 GiB of address space; fewer than 370 fit,
        // while the program itself still has room to start.
        const ProcessResult result =
            test::runProgram(program, args, dir.path(), "ulimit -v 3000000");
        // Status 2, not the 1 of a malformed count: the command line was valid and the run failed.
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // The number of the refused thread depends on how much address space was already taken, so
        // the text is matched on both sides of it and the number is left open.
        EXPECT_NE(result.err.find(": --threads: could not start thread "), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(" of 1024: Resource temporarily unavailable"), std::string::npos)
            << result.err;
        EXPECT_EQ(dir.list(), before);
    }
}

// The four frames of an exposure may each have their own coding, so blocks
// of 16, 32 and 1 lines, and their own data window origin: the maps (and
// the warning) are those of the same samples in frames of one coding, for
// every thread count.
TEST_F(ThreadsCliTest, FramesOfMixedBlockHeightsGiveTheMapsOfOneCoding) {
    const std::vector<std::string> size = {"--size", "203x97", "--type", "half", "--channels", "r"};
    // The shared options go in front, so all five sets hold the same samples. That needs lossless
    // codings, which ZIP, PIZ, RLE and ZIPS are; a lossy one such as B44 would change the maps and
    // could not be compared with `expected`.
    auto synthWith = [&](const std::string& prefix, std::vector<std::string> options) {
        options.insert(options.begin(), size.begin(), size.end());
        synth(prefix, options);
    };
    synthWith("zip", {});
    synthWith("piz", {"--compression", "piz"});
    synthWith("rle", {"--compression", "rle"});
    synthWith("zips", {"--compression", "zips"});
    synthWith("moved", {"--offset", "5,-3"});
    // The reference has all four frames in ZIP with the data window where synth puts it by
    // default, and runs without --threads.
    std::vector<std::string> args = frames("zip");
    args.insert(args.end(), {"expected", "2e7", "raw"});
    const ProcessResult reference = run(TANDREL_BINARY, args);
    ASSERT_EQ(reference.exitStatus, 0) << reference.err;
    const auto expected = outputs("expected");
    ASSERT_EQ(expected.size(), 4u);

    struct Case {
        const char* what;
        std::vector<std::string> frames;
        bool warns;
    };
    // The blocks do not end at the same rows: one PIZ block of 32 lines spans two of ZIP and 32 of
    // RLE or ZIPS. With 97 rows both ZIP (6 x 16 + 1) and PIZ (3 x 32 + 1) end in a block of a
    // single row. The second case puts the smallest blocks in the first frame, so the first
    // frame's height cannot stand for all.
    const std::vector<Case> cases = {
        {"ZIP, PIZ, RLE, ZIPS", {"zip_0.exr", "piz_1.exr", "rle_2.exr", "zips_3.exr"}, false},
        {"RLE first, then PIZ", {"rle_0.exr", "zip_1.exr", "piz_2.exr", "piz_3.exr"}, false},
        {"a moved data window", {"zip_0.exr", "zip_1.exr", "zip_2.exr", "moved_3.exr"}, true},
    };
    // "1" has to run before "16". The base "c0t1" is also the beginning of "c0t16", and outputs()
    // would collect both sets if the files of the longer name were already there.
    std::vector<std::string> counts = {"1"};
    counts.insert(counts.end(), kThreadCounts.begin(), kThreadCounts.end());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.what);
        for (const std::string& count : counts) {
            SCOPED_TRACE("--threads " + count);
            // Appended piece by piece: GCC 12 warns of a false overlap in
            // "c" + std::to_string(...).
            std::string base = std::to_string(index);
            base.insert(0, 1, 'c');
            base += 't';
            base += count;
            std::vector<std::string> line = {"--threads", count};
            line.insert(line.end(), c.frames.begin(), c.frames.end());
            line.insert(line.end(), {base, "2e7", "raw"});
            const ProcessResult result = run(TANDREL_BINARY, line);
            ASSERT_EQ(result.exitStatus, 0) << result.err;
            // A difference in coding is no reason to warn, but a data window that moved is, and it
            // takes one line for the run, whatever the number of threads.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), c.warns ? 1 : 0)
                << result.err;
            if (c.warns) {
                EXPECT_NE(result.err.find("moved_3.exr"), std::string::npos);
            }
            expectOutputs(base, expected);
        }
    }
}

// Damaged blocks far apart, in one frame or in several, and a damaged
// header after a damaged block: whichever thread meets one first, the run
// reports the failure one thread reading the frames in order meets first,
// and leaves nothing behind.
TEST_F(ThreadsCliTest, DamagedBlockEndsEveryThreadCountAlike) {
    // One stretch of 96 bytes to overwrite. `at` must leave room for it before the end of the
    // file, as the write below does not check: at 0.9 the file has to be at least 960 bytes long.
    struct Damage {
        int frame;
        double at;  // where in the file, as a share of its size
    };
    struct Case {
        const char* what;
        std::vector<Damage> damage;
        const char* named;  // the file the error line names
    };
    // The file named is the one that comes first in frame order, not the one whose damage lies
    // earliest in its file. In the second case frame 1 is damaged at 0.3 and frame 3 at 0.2, yet
    // frame 0, damaged at 0.85, is the one to report.
    const std::vector<Case> cases = {
        {"two blocks of one frame", {{2, 0.45}, {2, 0.85}}, "_2.exr"},
        {"a late block before an early one", {{0, 0.85}, {1, 0.3}, {3, 0.2}}, "_0.exr"},
        {"a block before a header", {{1, 0.6}, {3, 0.0}}, "_1.exr"},
        // Read, and with it written, after the first rows of every map.
        {"a late block of the last frame", {{3, 0.9}}, "_3.exr"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.what);
        std::string prefix = std::to_string(index);
        // Case 0 gives "good0", so the error line is searched for "good0_2.exr". Each case makes
        // its own frames, as the damage is written into the files.
        prefix.insert(0, "good");
        synth(prefix, {"--size", "256x512", "--type", "float", "--channels", "r"});
        for (const Damage& damage : c.damage) {
            const std::filesystem::path path =
                dir / (prefix + "_" + std::to_string(damage.frame) + ".exr");
            // The file is read again for each entry, so a second entry for the same frame adds to
            // the first instead of undoing it.
            std::vector<char> bytes = test::readBytes(path);
            const std::size_t offset = std::size_t(double(bytes.size()) * damage.at);
            // Each of the 96 bytes gets a different value, so the stretch is not a plain run of
            // one byte. At share 0.0 it covers the start of the file, where an EXR file has its
            // magic number, so that frame fails at its header.
            for (std::size_t i = 0; i < 96; ++i) bytes[offset + i] = char(0x5a ^ i);
            test::writeBytes(path, bytes);
        }
        // Taken after the damage is done and before any run, so that a partly written map or a
        // temporary file left by a failed run would show up as a difference.
        const std::vector<std::string> before = dir.list();
        std::vector<std::string> args = frames(prefix);
        args.insert(args.end(), {"out", "2e7", "exr"});
        // Runs without --threads and sets the error text the others must repeat. The threaded runs
        // use the same arguments, output prefix included, so the text can be compared whole, file
        // names and all.
        const ProcessResult one = run(TANDREL_BINARY, args);
        ASSERT_EQ(one.exitStatus, 2);
        EXPECT_EQ(std::count(one.err.begin(), one.err.end(), '\n'), 1) << one.err;
        EXPECT_NE(one.err.find(prefix + c.named), std::string::npos) << one.err;
        for (const std::string& count : kThreadCounts) {
            SCOPED_TRACE("--threads " + count);
            std::vector<std::string> threaded = {"--threads", count};
            threaded.insert(threaded.end(), args.begin(), args.end());
            // Which thread reaches a damaged block first changes from run to run, so one pass
            // proves little; five give a wrong order more chances to appear.
            for (int repeat = 0; repeat < 5; ++repeat) {
                const ProcessResult result = run(TANDREL_BINARY, threaded);
                EXPECT_EQ(result.exitStatus, 2);
                EXPECT_EQ(result.err, one.err);
                EXPECT_EQ(dir.list(), before);
            }
        }
    }
}

}  // namespace
}  // namespace tandrel
