// Runs of the binary that are interrupted or race each other. A signal whose
// default action ends the process removes every temporary, changes no final
// name and exits 128+n (crash signals end with the signal itself); a signal
// ignored at start stays ignored; SIGKILL, which no program can handle, still
// never leaves a truncated map under a final name.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel {
namespace {

using test::TempDir;
using Clock = std::chrono::steady_clock;
using test::Environment;
using test::startProgram;
using test::waitFor;

struct InterruptTest : ::testing::Test {
    TempDir dir;

    void makeFrames(const std::string& prefix, const std::string& size, const std::string& seed) {
        const test::ProcessResult made = test::runProgram(
            SYNTH_FRAMES_BINARY, {"--size", size, "--noise", "0.01", "--seed", seed, prefix},
            dir.path());
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }

    static std::vector<std::string> convertArgs(const std::string& frames,
                                                const std::string& base) {
        return {frames + "_0.exr",
                frames + "_1.exr",
                frames + "_2.exr",
                frames + "_3.exr",
                base,
                "2e7",
                "txt"};
    }

    static std::vector<std::string> mapNames(const std::string& base) {
        return test::mapFileNames(base, "txt");
    }

    // The four maps of an uninterrupted run over `frames`, removed afterwards.
    std::vector<std::vector<char>> referenceMaps(const std::string& frames) {
        const int status =
            waitFor(startProgram(TANDREL_BINARY, convertArgs(frames, "ref"), dir.path()));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::vector<std::vector<char>> maps;
        for (const std::string& name : mapNames("ref")) {
            maps.push_back(test::readBytes(dir / name));
            std::filesystem::remove(dir / name);
        }
        return maps;
    }

    static std::vector<char> oldBytes() { return {'o', 'l', 'd', '\n'}; }

    void writeOldMaps() const {
        for (const std::string& name : mapNames("out")) test::writeBytes(dir / name, oldBytes());
    }
};

// The shim's log says "injected=1" once the stalled write is reached.
bool waitForStall(const std::string& log, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    const auto stalled = [&] {
        std::string line;
        std::getline(std::ifstream(log), line);
        return line.find("injected=1") != std::string::npos;
    };
    while (!stalled()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The shim stalls the last block but one (inside the depth map, the last
// one written), so the signal arrives while a temporary file is open and half
// written.
TEST_F(InterruptTest, SignalMidWriteChangesNoFinalNameAndRemovesEveryTemporary) {
    makeFrames("f", "64x48", "1");
    const auto reference = referenceMaps("f");
    const std::string log = dir / "stalled.log";
    const auto shim = [&](const std::string& n) -> Environment {
        return {{"LD_PRELOAD", TANDREL_FAULT_SHIM},
                {"TANDREL_FAULT_OP", "stall"},
                {"TANDREL_FAULT_N", n},
                {"TANDREL_FAULT_LOG", log},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    };
    // Count the blocks of a whole run first.
    ASSERT_EQ(
        waitFor(startProgram(TANDREL_BINARY, convertArgs("f", "count"), dir.path(), shim("0"))), 0);
    long blocks = 0;
    std::ifstream(log).ignore(6) >> blocks;
    ASSERT_GE(blocks, 8);
    const auto stallThenSignal = [&](const std::string& program, std::vector<std::string> args,
                                     int signalNumber) {
        writeOldMaps();
        std::filesystem::remove(log);
        const pid_t pid = startProgram(program, args, dir.path(), shim(std::to_string(blocks - 1)));
        EXPECT_TRUE(waitForStall(log, std::chrono::seconds(60)));
        // All four maps are staged; none is in place yet.
        EXPECT_EQ(dir.temporaries().size(), 4u);
        ::kill(pid, signalNumber);
        return pid;
    };
    const auto expectAllOldNoTemporary = [&] {
        EXPECT_EQ(dir.temporaries(), std::vector<std::string>{});
        for (const std::string& name : mapNames("out")) {
            EXPECT_EQ(test::readBytes(dir / name), oldBytes()) << name;
        }
    };
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2,
                                   SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGRTMIN}) {
        SCOPED_TRACE(strsignal(signalNumber));
        const int status =
            waitFor(stallThenSignal(TANDREL_BINARY, convertArgs("f", "out"), signalNumber));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + signalNumber);
        expectAllOldNoTemporary();
    }
#ifndef TANDREL_SANITIZE  // the sanitizers keep their own crash handlers
    for (const int signalNumber : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        SCOPED_TRACE(strsignal(signalNumber));
        const int status =
            waitFor(stallThenSignal(TANDREL_BINARY, convertArgs("f", "out"), signalNumber));
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signalNumber);
        expectAllOldNoTemporary();
    }
#endif
    // nohup and schedulers ignore SIGHUP on purpose: it stays ignored, and
    // the run goes on until something else stops it.
    std::vector<std::string> ignoringHangup{"-c", "trap '' HUP; exec \"$0\" \"$@\"",
                                            TANDREL_BINARY};
    for (const std::string& arg : convertArgs("f", "out")) ignoringHangup.push_back(arg);
    const pid_t pid = stallThenSignal("/bin/sh", ignoringHangup, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "SIGHUP ended the run";
    ::kill(pid, SIGTERM);
    status = waitFor(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    expectAllOldNoTemporary();
}

// SIGKILL at spread-out moments of a run over a large frame.
TEST_F(InterruptTest, KillAtAnyMomentLeavesEveryFinalNameOldOrComplete) {
    makeFrames("f", "800x600", "1");
    const auto reference = referenceMaps("f");
    writeOldMaps();
    const auto start = Clock::now();
    EXPECT_EQ(waitFor(startProgram(TANDREL_BINARY, convertArgs("f", "out"), dir.path())), 0);
    const auto runTime =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);

    std::mt19937 random(20261215);
    std::uniform_int_distribution<long> moment(0, runTime.count());
    int sawOld = 0;
    int sawNew = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        writeOldMaps();
        const pid_t pid = startProgram(TANDREL_BINARY, convertArgs("f", "out"), dir.path());
        const long delay = moment(random);
        SCOPED_TRACE("killed after " + std::to_string(delay) + " us of " +
                     std::to_string(runTime.count()));
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        ::kill(pid, SIGKILL);
        waitFor(pid);
        const std::vector<std::string> names = mapNames("out");
        for (std::size_t m = 0; m < 4; ++m) {
            const std::vector<char> bytes = test::readBytes(dir / names[m]);
            const bool isOld = bytes == oldBytes();
            const bool isNew = bytes == reference[m];
            EXPECT_TRUE(isOld || isNew) << names[m] << ": " << bytes.size() << " bytes";
            sawOld += isOld;
            sawNew += isNew;
        }
        // A killed run cannot clean up; its hidden temporary goes with the next test.
        for (const std::string& name : dir.temporaries()) std::filesystem::remove(dir / name);
    }
    std::cout << "SIGKILL: 20 runs, " << sawNew << " final names complete, " << sawOld << " old\n";
}

// Two runs writing the same names at once: each map is one run's, complete.
TEST_F(InterruptTest, ConcurrentRunsLeaveEachMapCompleteFromOneOfThem) {
    makeFrames("a", "400x300", "1");
    makeFrames("b", "400x300", "2");
    const auto fromA = referenceMaps("a");
    const auto fromB = referenceMaps("b");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const pid_t first = startProgram(TANDREL_BINARY, convertArgs("a", "out"), dir.path());
        const pid_t second = startProgram(TANDREL_BINARY, convertArgs("b", "out"), dir.path());
        EXPECT_EQ(waitFor(first), 0);
        EXPECT_EQ(waitFor(second), 0);
        const std::vector<std::string> names = mapNames("out");
        for (std::size_t m = 0; m < 4; ++m) {
            const std::vector<char> bytes = test::readBytes(dir / names[m]);
            EXPECT_TRUE(bytes == fromA[m] || bytes == fromB[m]) << names[m];
        }
        EXPECT_EQ(dir.temporaries(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tandrel
