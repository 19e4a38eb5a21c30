// Large blocks on transparent huge pages: a block written from start to end
// right after it is allocated takes one page fault per 4 KiB page otherwise,
// microseconds each on a virtual machine. Blocks of 1 MiB and more are
// rounded up to whole 2 MiB pages, aligned to them and marked for huge pages,
// which the kernel grants where transparent huge pages are enabled ("always"
// or "madvise"; elsewhere the hint is ignored). Released with free().
#pragma once

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace tandrel {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Null when the memory cannot be had.
inline void* allocateOnHugePages(std::size_t size) {
    if (size < kHugePage / 2) return std::malloc(size == 0 ? 1 : size);
    if (size > SIZE_MAX - kHugePage) return nullptr;
    const std::size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* block = nullptr;
    if (::posix_memalign(&block, kHugePage, rounded) != 0) return nullptr;
    ::madvise(block, rounded, MADV_HUGEPAGE);  // only a hint: ignore a refusal
    return block;
}

}  // namespace tandrel
