// The splits of work between threads: every item once, no worker shared by
// two threads at a time, the lowest failure rethrown; and the team of
// threads kept between splits serving split after split, and a split from
// a second thread while it serves another.
#include "tandrel/family/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace tandrel {
namespace {

struct Threads : ::testing::Test {
    void SetUp() override { setThreadCount(4); }
    void TearDown() override { setThreadCount(1); }
};

// Runs one split of `count` items and checks that each ran once and that
// no worker was in use by two threads at once.
void checkOneSplit(std::size_t count) {
    std::vector<std::atomic<int>> runs(count);
    std::vector<std::atomic<int>> busy(kMostThreads);
    std::atomic<bool> shared{false};
    const unsigned workers = workersFor(count);
    forEachInOrder(count, [&](std::size_t item, unsigned worker) {
        if (worker >= workers || busy[worker].fetch_add(1) != 0) shared = true;
        runs[item].fetch_add(1);
        busy[worker].fetch_sub(1);
    });
    EXPECT_FALSE(shared);
    for (std::size_t item = 0; item < count; ++item) ASSERT_EQ(runs[item].load(), 1) << item;
}

TEST_F(Threads, SplitAfterSplitRunsEveryItemOnce) {
    // Back to back (the team still spinning), and after a pause long enough
    // for it to sleep.
    for (int round = 0; round < 200; ++round) checkOneSplit(std::size_t(round % 37));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    checkOneSplit(1000);
}

TEST_F(Threads, TwoCallersSplitAtOnce) {
    // One gets the team, the other threads of its own; both complete.
    std::thread other([] {
        for (int round = 0; round < 100; ++round) checkOneSplit(64);
    });
    for (int round = 0; round < 100; ++round) checkOneSplit(64);
    other.join();
}

TEST_F(Threads, LowestFailureIsRethrownAndTheNextSplitRuns) {
    for (int round = 0; round < 50; ++round) {
        try {
            forEachInOrder(100, [](std::size_t item, unsigned) {
                if (item == 70 || item == 30) throw std::runtime_error(std::to_string(item));
            });
            FAIL() << "no failure rethrown";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "30");
        }
        checkOneSplit(100);
    }
}

TEST_F(Threads, SplitInsideASplitIsAPlainLoop) {
    std::atomic<int> inner{0};
    forEachInOrder(8, [&](std::size_t, unsigned) {
        EXPECT_EQ(workersFor(100), 1u);
        forEachBand(100, 1,
                    [&](std::size_t begin, std::size_t end) { inner.fetch_add(int(end - begin)); });
    });
    EXPECT_EQ(inner.load(), 800);
}

TEST_F(Threads, TeamThreadsRunOnEveryCoreTheProcessMay) {
    // A team thread starts away from its creator's core; once running it
    // must not stay held off it.
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
    std::mutex lock;
    std::vector<cpu_set_t> seen;
    for (int split = 0; split < 3; ++split) {
        forEachInOrder(32, [&](std::size_t, unsigned) {
            cpu_set_t mine;
            ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
            const std::lock_guard<std::mutex> guard(lock);
            seen.push_back(mine);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    for (const cpu_set_t& mine : seen) EXPECT_TRUE(CPU_EQUAL(&mine, &process));
}

}  // namespace
}  // namespace tandrel
