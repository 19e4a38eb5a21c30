// How many threads the library's work on one exposure may use, and the two
// ways it splits that work. One thread unless a program's --threads says
// otherwise; every split gives the same values bit for bit for any count,
// since each pixel, band or block is computed by the same operations
// whichever thread runs it.
#pragma once

#include <cstddef>
#include <functional>

namespace tandrel {

inline constexpr unsigned kMostThreads = 1024;

// 0 means every core the machine reports.
void setThreadCount(unsigned count);
unsigned threadCount();

// OpenEXR's global thread count, for the codings its C++ reader decodes:
// set to threadCount() when first asked for above one thread.
int libraryThreadCount();

// Runs work(item, worker) for every item in [0, count) on up to
// threadCount() threads, the caller's among them; worker is in
// [0, workersFor(count)) and no two threads share one. Items are taken in
// increasing order. After an item throws, items after it are skipped and
// those before it still run, and the exception of the lowest item that threw
// is rethrown once every other thread has left the split: the failure one
// thread meets first. The other threads are kept between splits (see
// threads.cpp), idle and with every signal blocked.
void forEachInOrder(std::size_t count,
                    const std::function<void(std::size_t item, unsigned worker)>& work);
unsigned workersFor(std::size_t count);

// For tests: in every split, the workers numbered below `count` take no item
// until the others have taken them all, the schedule in which the first
// threads come late. The last worker is never held; 0, the default, holds
// none.
void holdFirstWorkers(unsigned count);

// Runs work(begin, end) over [0, count) in one band per thread, each band's
// bounds a multiple of `grain` (but the last).
//
// A split met inside another (by work that runs on a split's thread) is a
// plain loop on that thread: the threads never outnumber threadCount().
void forEachBand(std::size_t count, std::size_t grain,
                 const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace tandrel
