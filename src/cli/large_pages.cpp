// Frame-sized buffers on transparent huge pages.
//
// Each frame and map buffer is written from start to end right after it is
// allocated, so the run takes one page fault per 4 KiB page it touches: about
// 8000 for a full-HD exposure and 65000 at 4096x4096. On a virtual machine a
// fault costs microseconds, which made page faults a quarter of the run.
// Blocks of frame size are therefore aligned to 2 MiB and marked for huge
// pages, which the kernel grants where transparent huge pages are enabled
// ("always" or "madvise"); elsewhere the hint is ignored. Every block, large
// or small, is released with free().
//
// This replaces the global allocation functions of the tandrel binary only.
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBlock = 2 * kHugePage;

void* allocate(std::size_t size) {
    if (size < kLargeBlock) return std::malloc(size == 0 ? 1 : size);
    void* block = nullptr;
    if (::posix_memalign(&block, kHugePage, size) != 0) return nullptr;
    // Only whole huge pages can be backed by one; the hint is only a hint.
    ::madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
    return block;
}

void* allocateOrThrow(std::size_t size) {
    for (;;) {
        if (void* block = allocate(size)) return block;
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
