// The library's threads: started for one split of work and joined before it
// returns, so that no thread outlives the call that needed it, and a failure
// ends the split with every thread already stopped.
#include "tandrel/threads.hpp"

#include <ImfThreading.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tandrel {

namespace {

std::atomic<unsigned> configuredThreads{1};

// Set on every thread of a split while it runs: a split inside it runs on
// the thread that meets it, so that the threads are never more than the
// count.
thread_local bool insideSplit = false;

}  // namespace

void setThreadCount(unsigned count) {
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    count = std::min(count, kMostThreads);
    configuredThreads.store(count);
    if (count > 1) Imf::setGlobalThreadCount(int(count));
}

unsigned threadCount() { return configuredThreads.load(); }

unsigned workersFor(std::size_t count) {
    if (insideSplit) return 1;
    return unsigned(std::max<std::size_t>(1, std::min<std::size_t>(threadCount(), count)));
}

void forEachInOrder(std::size_t count,
                    const std::function<void(std::size_t item, unsigned worker)>& work) {
    const unsigned workers = workersFor(count);
    if (workers == 1) {
        for (std::size_t item = 0; item < count; ++item) work(item, 0);
        return;
    }
    std::atomic<std::size_t> next{0};
    // The lowest item that failed so far; items above it are not started.
    std::atomic<std::size_t> firstFailed{count};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto run = [&](unsigned worker) {
        const bool outer = insideSplit;
        insideSplit = true;
        struct Restore {
            bool value;
            ~Restore() { insideSplit = value; }
        } restore{outer};
        for (;;) {
            const std::size_t item = next.fetch_add(1);
            if (item >= count || item > firstFailed.load()) return;
            try {
                work(item, worker);
            } catch (...) {
                const std::lock_guard<std::mutex> guard(failureLock);
                if (item < firstFailed.load()) {
                    firstFailed.store(item);
                    failure = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
        for (unsigned worker = 1; worker < workers; ++worker) threads.emplace_back(run, worker);
    } catch (...) {
        // No thread to be had: the caller's thread does the rest alone.
    }
    run(0);
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

void forEachBand(std::size_t count, std::size_t grain,
                 const std::function<void(std::size_t begin, std::size_t end)>& work) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t grains = (count + grain - 1) / grain;
    const unsigned bands = workersFor(grains);
    forEachInOrder(bands, [&](std::size_t band, unsigned) {
        const std::size_t begin = std::min(count, grains * band / bands * grain);
        const std::size_t end = std::min(count, grains * (band + 1) / bands * grain);
        if (begin < end) work(begin, end);
    });
}

}  // namespace tandrel
