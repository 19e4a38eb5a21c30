// Frame-sized buffers on transparent huge pages.
//
// Each frame buffer is written from start to end right after it is
// allocated, so the run takes one page fault per 4 KiB page it touches: about
// 8000 for a full-HD exposure and 65000 at 4096x4096. On a virtual machine a
// fault costs microseconds, which made page faults a quarter of the run.
// Blocks of 1 MiB and more are therefore rounded up to whole 2 MiB pages,
// aligned to them and marked for huge pages, which the kernel grants where
// transparent huge pages are enabled ("always" or "madvise"); elsewhere the
// hint is ignored. The rounding costs less than 2 MiB per frame. Every block,
// large or small, is released with free().
//
// This replaces the global allocation functions of the tandrel binary only.
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBlock = kHugePage / 2;

void* allocate(std::size_t size) {
    if (size < kLargeBlock) return std::malloc(size == 0 ? 1 : size);
    if (size > SIZE_MAX - kHugePage) return nullptr;
    const std::size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* block = nullptr;
    if (::posix_memalign(&block, kHugePage, rounded) != 0) return nullptr;
    ::madvise(block, rounded, MADV_HUGEPAGE);  // only a hint: ignore a refusal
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
