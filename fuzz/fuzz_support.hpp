// What the fuzz targets share: the input as an in-memory file that a reader
// opens by name, and distinct outcomes made visible as coverage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace tandrel::fuzz {

// An in-memory file (memfd); aborts the run when none can be made.
inline int makeMemoryFile(const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    return fd;
}

// The file's content becomes exactly `data`.
inline bool storeBytes(int fd, const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd, 0) != 0) return false;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::pwrite(fd, data + written, size - written, off_t(written));
        if (n <= 0) return false;
        written += std::size_t(n);
    }
    return true;
}

// OpenEXR is a system library without coverage instrumentation, so the
// fuzzer cannot see how far into a file the library got. Each distinct
// outcome (the text of a rejection, the input's shape) reaches one of these
// distinct functions, which the fuzzer does see as new coverage.
template <std::size_t N>
__attribute__((noinline)) void outcome() {
    asm volatile("" ::: "memory");
}

template <std::size_t... N>
constexpr auto outcomeTable(std::index_sequence<N...>) {
    return std::array<void (*)(), sizeof...(N)>{&outcome<N>...};
}

inline constexpr auto kOutcomes = outcomeTable(std::make_index_sequence<512>());

// Digits are left out: sizes and offsets in a message are not new behaviour.
inline void noteOutcome(const std::string& text) {
    std::size_t hash = 14695981039346656037ull;
    for (const char c : text) {
        if (c >= '0' && c <= '9') continue;
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    kOutcomes[hash % kOutcomes.size()]();
}

// A size as the number of its bits: shapes that differ by powers of two.
inline int bucket(int value) { return value <= 0 ? 0 : 32 - __builtin_clz(unsigned(value)); }

}  // namespace tandrel::fuzz
