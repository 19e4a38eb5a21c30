// Frame-sized buffers on transparent huge pages (tandrel/family/huge_pages.hpp):
// each frame buffer is written from start to end right after it is
// allocated, and on 4 KiB pages a run spends a quarter of its time in page
// faults on a virtual machine. Every block, large or small, is released with
// free().
//
// This replaces the global allocation functions of the tandrel binary only.
#include "tandrel/family/huge_pages.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

// Blocks below 4 MiB (the buffers of the decoding threads, the read-ahead
// windows, a streamed run's ring) come from the heap, which keeps what is
// freed: a block of its own mapping is unmapped when freed, and with
// threads each unmapping interrupts every core the program runs on (over
// a millisecond for the blocks a threaded run frees, on a virtual
// machine), and the next block faults its pages in again. Larger blocks
// keep their own mappings, so that a run's address space stays that of
// its blocks (under a limit such as ulimit -v).
const bool heapKeepsFreedBlocks = [] {
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();

void* allocateOrThrow(std::size_t size) {
    for (;;) {
        if (void* block = tandrel::allocateOnHugePages(size)) return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
