// The library's threads. A split's other threads are a team started once
// and kept for the run: on the virtual machines this runs on, a thread that
// is started, or woken from sleep, waited milliseconds for a core, several
// times per run. Between splits a team thread spins a few milliseconds for
// the next one (a run's steps follow each other closer than that) before it
// sleeps. The caller runs its split's work too and waits only for team
// threads that have joined it, so a late one never delays a split.
// Team threads block every signal, so that a signal reaches the thread that
// handles it as in a one-thread run. A split met while the team serves
// another thread starts threads of its own for its length.
#include "tandrel/family/threads.hpp"

#include "tandrel/family/failure.hpp"

#include <ImfThreading.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace tandrel {

namespace {

std::atomic<unsigned> configuredThreads{1};
std::atomic<unsigned> heldWorkers{0};

// Set on every thread of a split while it runs: a split inside it runs on
// the thread that meets it, so that the threads are never more than the
// count.
thread_local bool insideSplit = false;

using SplitWork = std::function<void(unsigned worker)>;

// A thread the system refused (its limit of threads or of memory reached):
// the run ends as a file it cannot write would end it, rather than go on
// with fewer threads than --threads asked for.
[[noreturn]] void failThreadStart(unsigned index, unsigned wanted, const std::string& reason) {
    failFile("--threads", "could not start thread " + std::to_string(index + 1) + " of " +
                              std::to_string(wanted) + ": " + reason);
}

class Team {
  public:
    // Runs work(0) on the caller and work(1..helpers) on the team threads
    // that join before the caller is done; false (nothing run) when the
    // team is serving another split.
    bool run(unsigned helpers, const SplitWork& work) {
        const std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) return false;
        grow(helpers);
        work_ = &work;
        helpers_ = helpers;
        const std::uint32_t split = generation_.load() + 1;
        door_.store(std::uint64_t{split} << 32 | kOpen);
        generation_.store(split);
        generation_.notify_all();
        work(0);
        door_.fetch_and(~kOpen);
        while ((door_.load() & kInside) != 0) std::this_thread::yield();
        return true;
    }

  private:
    static constexpr std::uint64_t kOpen = std::uint64_t{1} << 31;
    static constexpr std::uint64_t kInside = kOpen - 1;
    static constexpr auto kSpin = std::chrono::milliseconds(2);

    // Started with every signal blocked, which they keep; detached, they
    // end with the process. A thread refused ends the split before it opens:
    // those started wait for the next one.
    void grow(unsigned helpers) {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        // A new thread waited milliseconds on its creator's busy core before
        // the scheduler moved it, though another core was idle. So it starts
        // on one of the others, and takes the process's whole set at once.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        bool placed = false;
        const int here = sched_getcpu();
        if (knowsCores_ && here >= 0 && CPU_ISSET(here, &cores_) && CPU_COUNT(&cores_) > 1) {
            cpu_set_t elsewhere = cores_;
            CPU_CLR(here, &elsewhere);
            placed = pthread_attr_setaffinity_np(&attributes, sizeof elsewhere, &elsewhere) == 0;
        }
        int refused = 0;
        while (started_ < helpers) {
            auto* start = new (std::nothrow) Start{this, started_ + 1, placed};
            pthread_t thread;
            refused = start == nullptr ? ENOMEM
                                       : pthread_create(&thread, &attributes, &Team::begin, start);
            if (refused != 0) {
                delete start;
                break;
            }
            ++started_;
        }
        pthread_attr_destroy(&attributes);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (refused != 0) failThreadStart(started_ + 1, helpers + 1, std::strerror(refused));
    }

    struct Start {
        Team* team;
        unsigned worker;
        bool placed;
    };

    static void* begin(void* argument) {
        const Start start = *static_cast<Start*>(argument);
        delete static_cast<Start*>(argument);
        Team& team = *start.team;
        if (start.placed) pthread_setaffinity_np(pthread_self(), sizeof team.cores_, &team.cores_);
        team.serve(start.worker);
        return nullptr;
    }

    void serve(unsigned worker) {
        std::uint32_t seen = 0;
        for (;;) {
            std::uint32_t split;
            const auto idleSince = std::chrono::steady_clock::now();
            while ((split = generation_.load()) == seen) {
                if (std::chrono::steady_clock::now() - idleSince < kSpin) {
                    std::this_thread::yield();
                } else {
                    generation_.wait(seen);
                }
            }
            seen = split;
            // In only while the split is open: its caller then waits for
            // this thread before it returns.
            std::uint64_t door = door_.load();
            bool joined = false;
            while ((door >> 32) == split && (door & kOpen) != 0) {
                if (door_.compare_exchange_weak(door, door + 1)) {
                    joined = true;
                    break;
                }
            }
            if (!joined) continue;
            if (worker <= helpers_) (*work_)(worker);
            door_.fetch_sub(1);
        }
    }

    std::mutex busy_;
    unsigned started_ = 0;
    // The cores the process may run on, as it started.
    cpu_set_t cores_{};
    const bool knowsCores_ = sched_getaffinity(0, sizeof cores_, &cores_) == 0;
    const SplitWork* work_ = nullptr;
    unsigned helpers_ = 0;
    std::atomic<std::uint32_t> generation_{0};
    // The split's number, whether it is open, and the team threads in it.
    std::atomic<std::uint64_t> door_{0};
};

// Never destroyed: its threads may still be waiting when the process ends.
Team& team() {
    static Team* const instance = new Team;
    return *instance;
}

}  // namespace

void setThreadCount(unsigned count) {
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    count = std::min(count, kMostThreads);
    configuredThreads.store(count);
}

unsigned threadCount() { return configuredThreads.load(); }

int libraryThreadCount() {
    // Set when first needed: its threads are started then, and joined when
    // the program ends, which a run that never needs them should not wait for.
    static std::once_flag once;
    const unsigned count = threadCount();
    if (count > 1) std::call_once(once, [count] { Imf::setGlobalThreadCount(int(count)); });
    return Imf::globalThreadCount();
}

void holdFirstWorkers(unsigned count) { heldWorkers.store(count); }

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
    const unsigned held = std::min(heldWorkers.load(), workers - 1);
    // Set when a thread of the split's own was refused: no item starts after.
    std::atomic<bool> abandoned{false};
    const SplitWork run = [&](unsigned worker) {
        if (worker < held) {
            while (next.load() < count && firstFailed.load() == count) std::this_thread::yield();
        }
        const bool outer = insideSplit;
        insideSplit = true;
        struct Restore {
            bool value;
            ~Restore() { insideSplit = value; }
        } restore{outer};
        for (;;) {
            const std::size_t item = next.fetch_add(1);
            if (item >= count || item > firstFailed.load() || abandoned.load()) return;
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
    if (!team().run(workers - 1, run)) {
        std::vector<std::thread> threads;
        threads.reserve(workers - 1);
        std::string refusal;
        try {
            for (unsigned worker = 1; worker < workers; ++worker) {
                threads.emplace_back(run, worker);
            }
        } catch (const std::system_error& refused) {
            refusal = refused.code().message();
        } catch (const std::bad_alloc&) {
            refusal = std::strerror(ENOMEM);
        }
        if (!refusal.empty()) {
            abandoned.store(true);
            for (std::thread& thread : threads) thread.join();
            failThreadStart(unsigned(threads.size()) + 1, workers, refusal);
        }
        run(0);
        for (std::thread& thread : threads) thread.join();
    }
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
