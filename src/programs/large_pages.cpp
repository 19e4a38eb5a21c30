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

namespace {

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
