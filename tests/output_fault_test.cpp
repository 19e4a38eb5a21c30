// A disk that fails under the binary: every write, close and rename of the
// maps fails in turn (through a preloaded shim), and the output paths that
// cannot be written at all. The four final names end either all with their
// old bytes or all with the complete new maps; no temporary file stays; the
// exit status and the one line on stderr tell the truth.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// Runs the built program in a temporary folder while its output fails, then judges it by the files
// left behind, the exit status and stderr. A clean run supplies the reference maps, known old
// bytes are put under the final names, and the faulty run must leave one complete set or the
// other. referenceMaps has to come before writeOldMaps, because it removes the maps it has read.
// The preloaded shim takes its orders from environment variables and reports through a log file,
// which shows whether the fault really happened.
struct OutputFaultTest : ::testing::Test {
    TempDir dir;

    // Makes the four input frames that convert names. A failed ASSERT here keeps the test body
    // from running without inputs.
    void SetUp() override {
        const ProcessResult made = test::runProgram(
            SYNTH_FRAMES_BINARY, {"--size", "64x48", "--noise", "0.01", "f"}, dir.path());
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }

    // The program runs inside the folder with relative names, so error lines start with the bare
    // map name. The prefix is shell text, such as an export or a ulimit, that affects the child
    // and not the test process.
    ProcessResult convert(const std::string& base, const std::string& format,
                          const std::string& shellPrefix = "") {
        return test::runProgram(TANDREL_BINARY,
                                {"f_0.exr", "f_1.exr", "f_2.exr", "f_3.exr", base, "2e7", format},
                                dir.path(), shellPrefix);
    }

    // The maps of a clean run, by name.
    std::map<std::string, std::vector<char>> referenceMaps(const std::string& format) {
        const ProcessResult clean = convert("out", format);
        EXPECT_EQ(clean.exitStatus, 0) << clean.err;
        std::map<std::string, std::vector<char>> maps;
        for (const std::string& name : test::mapFileNames("out", format)) {
            maps[name] = test::readBytes(dir / name);
            std::filesystem::remove(dir / name);
        }
        return maps;
    }

    // The name is part of the content, for example "old out_int.raw", so old maps restored under
    // each other's names are noticed.
    static std::vector<char> oldBytes(const std::string& name) {
        const std::string text = "old " + name + "\n";
        return {text.begin(), text.end()};
    }

    void writeOldMaps(const std::string& format) const {
        for (const std::string& name : test::mapFileNames("out", format)) {
            test::writeBytes(dir / name, oldBytes(name));
        }
    }

    // Every final name holds the complete new map, or every one its old bytes.
    void expectAllOldOrAllNew(const std::map<std::string, std::vector<char>>& reference,
                              bool allNew) const {
        for (const auto& [name, complete] : reference) {
            const std::vector<char> bytes = test::readBytes(dir / name);
            EXPECT_EQ(bytes, allNew ? complete : oldBytes(name)) << name;
        }
        // Checked after success as well as after failure: neither may leave a temporary file.
        EXPECT_EQ(dir.temporaries(), std::vector<std::string>{});
    }

    void expectOneLineNamingAMap(const ProcessResult& result, const std::string& format) const {
        // A signal of 0 means the program ended by itself, so a crash cannot pass as an ordinary
        // failure.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        const auto names = test::mapFileNames("out", format);
        // Which map is named depends on the call that failed, so any of the four will do, but the
        // line must begin with it.
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return result.err.find("tandrel: " + name + ": ") == 0;
        })) << result.err;
    }
};

struct ShimLog {
    long calls = 0;
    long injected = 0;
};

// If the log is missing or unreadable, nothing is parsed and both counts stay 0, which the
// callers' checks then catch.
ShimLog readShimLog(const std::string& path) {
    ShimLog log;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::sscanf(line.c_str(), "calls=%ld injected=%ld", &log.calls, &log.injected);
    return log;
}

// An n of 0 injects nothing and only counts. AddressSanitizer stops a program when another library
// is loaded ahead of its runtime, as a preloaded shim is, so that check is turned off. Options
// already set are kept: "a=1" becomes "a=1:verify_asan_link_order=0".
std::string shimPrefix(const std::string& op, long n, int errorNumber, const std::string& log) {
    return "export LD_PRELOAD='" TANDREL_FAULT_SHIM "' TANDREL_FAULT_OP=" + op +
           " TANDREL_FAULT_N=" + std::to_string(n) +
           " TANDREL_FAULT_ERRNO=" + std::to_string(errorNumber) + " TANDREL_FAULT_LOG='" + log +
           "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
}

// Formats written by the tool as the rows are made (TIFF's offsets patched
// afterwards, PFM's rows placed bottom to top), and PNG written by libpng.
TEST_F(OutputFaultTest, EveryFailingWriteCloseOrRenameChangesNoFinalName) {
    const std::string log = dir / "shim.log";
    long casesRun = 0;
    std::string counts;
    for (const std::string format : {"cimg", "raw", "txt", "tif", "pfm", "png"}) {
        const auto reference = referenceMaps(format);
        for (const std::string op : {"write", "close", "rename"}) {
            // A run without a fault counts the calls.
            writeOldMaps(format);
            const ProcessResult counted = convert("out", format, shimPrefix(op, 0, 0, log));
            ASSERT_EQ(counted.exitStatus, 0) << counted.err;
            const long calls = readShimLog(log).calls;
            ASSERT_GE(calls, 4) << format << " " << op;
            counts += " " + format + "/" + op + "=" + std::to_string(calls);

            for (long n = 1; n <= calls + 1; ++n) {
                SCOPED_TRACE(format + " " + op + " #" + std::to_string(n) + " of " +
                             std::to_string(calls));
                const int errorNumber = n % 2 ? ENOSPC : EIO;
                std::filesystem::remove(log);
                writeOldMaps(format);
                const ProcessResult result =
                    convert("out", format, shimPrefix(op, n, errorNumber, log));
                const ShimLog shim = readShimLog(log);
                if (n <= calls) {
                    EXPECT_EQ(shim.injected, 1);
                    expectOneLineNamingAMap(result, format);
                    EXPECT_NE(result.err.find(std::strerror(errorNumber)), std::string::npos)
                        << result.err;
                    expectAllOldOrAllNew(reference, false);
                } else {
                    EXPECT_EQ(shim.injected, 0);
                    EXPECT_EQ(result.exitStatus, 0) << result.err;
                    EXPECT_EQ(result.err, "");
                    expectAllOldOrAllNew(reference, true);
                }
                if (op == "rename" && n <= calls) {
                    // Without old maps, the names already made are taken back.
                    for (const auto& entry : reference) std::filesystem::remove(dir / entry.first);
                    const ProcessResult fresh =
                        convert("out", format, shimPrefix(op, n, errorNumber, log));
                    expectOneLineNamingAMap(fresh, format);
                    for (const auto& entry : reference) {
                        EXPECT_FALSE(std::filesystem::exists(dir / entry.first)) << entry.first;
                    }
                    EXPECT_EQ(dir.temporaries(), std::vector<std::string>{});
                }
                ++casesRun;
                if (HasFailure()) return;
            }
        }
    }
    std::cout << "fault-injection cases run: " << casesRun << " (calls per run:" << counts << ")\n";
}

// A file-size limit (512 bytes) reached in the middle of a map.
TEST_F(OutputFaultTest, FileSizeLimitMidMapKeepsOldMaps) {
    for (const std::string format : {"cimg", "raw", "txt", "tif", "pfm", "png"}) {
        SCOPED_TRACE(format);
        const auto reference = referenceMaps(format);
        writeOldMaps(format);
        const ProcessResult result = convert("out", format, "ulimit -f 1");
        expectOneLineNamingAMap(result, format);
        EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
        expectAllOldOrAllNew(reference, false);
    }
}

// With threads, maps whose rows lie at known offsets are written by the
// thread that made each group, in any order: a file-size limit met there is
// said as one thread, writing the maps one after another, says it.
TEST_F(OutputFaultTest, FileSizeLimitUnderThreadsIsTheOneThreadFailure) {
    const ProcessResult made = test::runProgram(
        SYNTH_FRAMES_BINARY, {"--size", "512x256", "--noise", "0.01", "g"}, dir.path());
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    for (const std::string format : {"raw", "npy", "cimg", "inr"}) {
        for (const std::string limit : {"ulimit -f 1", "ulimit -f 700"}) {
            SCOPED_TRACE(format + ", " + limit);
            writeOldMaps(format);
            const auto convertWith = [&](const std::string& threads) {
                return test::runProgram(TANDREL_BINARY,
                                        {"--threads", threads, "g_0.exr", "g_1.exr", "g_2.exr",
                                         "g_3.exr", "out", "2e7", format},
                                        dir.path(), limit);
            };
            const ProcessResult one = convertWith("1");
            expectOneLineNamingAMap(one, format);
            EXPECT_NE(one.err.find("File too large"), std::string::npos) << one.err;
            for (const std::string threads : {"2", "7"}) {
                const ProcessResult several = convertWith(threads);
                EXPECT_EQ(several.exitStatus, 2);
                EXPECT_EQ(several.err, one.err) << "--threads " << threads;
                for (const std::string& name : test::mapFileNames("out", format)) {
                    EXPECT_EQ(test::readBytes(dir / name), oldBytes(name)) << name;
                }
                EXPECT_EQ(dir.temporaries(), std::vector<std::string>{});
            }
        }
    }
}

// A disk that fills (a small tmpfs in a mount namespace of its own): a run
// that streams the four maps fails on the map a run writing them one after
// another fails on, in the same words, and leaves nothing on the disk.
TEST_F(OutputFaultTest, AFullDiskFailsOnTheMapAWholeFrameRunFailsOn) {
    const auto onDisk = [&](const std::string& kibibytes, const std::string& command) {
        return test::runProgram(
            "/usr/bin/unshare",
            {"-m", "sh", "-c",
             "mkdir -p disk && mount -t tmpfs -o size=" + kibibytes + "k tmpfs disk && { " +
                 command + "; status=$?; ls -A disk >&2; exit $status; }"},
            dir.path());
    };
    if (onDisk("64", "true").exitStatus != 0) GTEST_SKIP() << "no tmpfs in a mount namespace here";
    const ProcessResult made = test::runProgram(
        SYNTH_FRAMES_BINARY, {"--size", "512x256", "--noise", "0.01", "g"}, dir.path());
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    const std::string frames = " g_0.exr g_1.exr g_2.exr g_3.exr disk/out 2e7 ";
    const std::string tandrel = std::string("'") + TANDREL_BINARY + "'";
    // Each map takes 512 KiB: room for half a map, then for one and a half...
    const char* maps[] = {"int", "amp", "phase", "depth"};
    const char* sizes[] = {"256", "768", "1280", "1792"};
    for (const std::string format : {"raw", "npy", "cimg", "inr", "pfm", "tif"}) {
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(format + " on " + sizes[k] + " KiB");
            const ProcessResult whole =
                onDisk(sizes[k], tandrel + " --maps int,amp,phase,depth" + frames + format);
            EXPECT_EQ(whole.exitStatus, 2);
            EXPECT_EQ(whole.err, "tandrel: disk/out_" + std::string(maps[k]) + "." + format +
                                     ": cannot write: No space left on device\n");
            for (const std::string threads : {"1", "4"}) {
                const ProcessResult streamed =
                    onDisk(sizes[k], tandrel + " --threads " + threads + frames + format);
                EXPECT_EQ(streamed.exitStatus, 2);
                EXPECT_EQ(streamed.err, whole.err) << "--threads " << threads;
            }
        }
    }
}

TEST_F(OutputFaultTest, UnwritableOutputPathsWriteNothing) {
    const struct {
        std::string base, reason;
    } cases[] = {
        {"f_0.exr/out", "Not a directory"},
        {"f_0.exr/missing/out", "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const std::vector<std::string> before = dir.list();
        const ProcessResult result = convert(c.base, "raw");
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.find("tandrel: " + c.base + "_int.raw: "), 0u) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(dir.list(), before);
    }
}

}  // namespace
}  // namespace tandrel
