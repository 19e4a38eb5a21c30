// libFuzzer target: arbitrary bytes as one OpenEXR frame, through the tool's
// own reader and demodulation.
//
// The bytes go to an in-memory file (memfd) that the reader opens by name,
// exactly as it opens a frame given on the command line.
#include "tandrel/demod.hpp"
#include "tandrel/tandrel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace {

int frameDescriptor() {
    static const int descriptor = [] {
        const int fd = ::memfd_create("tandrel-fuzz-frame", MFD_CLOEXEC);
        if (fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return fd;
    }();
    return descriptor;
}

bool storeFrame(const std::uint8_t* data, std::size_t size) {
    const int fd = frameDescriptor();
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
// outcome (the text of a rejection, the frame's shape) reaches one of these
// distinct functions, which the fuzzer does see as new coverage.
template <std::size_t N>
__attribute__((noinline)) void outcome() {
    asm volatile("" ::: "memory");
}

template <std::size_t... N>
constexpr auto outcomeTable(std::index_sequence<N...>) {
    return std::array<void (*)(), sizeof...(N)>{&outcome<N>...};
}

constexpr auto kOutcomes = outcomeTable(std::make_index_sequence<512>());

// Digits are left out: sizes and offsets in a message are not new behaviour.
void noteOutcome(const std::string& text) {
    std::size_t hash = 14695981039346656037ull;
    for (const char c : text) {
        if (c >= '0' && c <= '9') continue;
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    kOutcomes[hash % kOutcomes.size()]();
}

int bucket(int value) { return value <= 0 ? 0 : 32 - __builtin_clz(unsigned(value)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library's error reports would flood the fuzzer's output.
    cimg_library::cimg::exception_mode(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!storeFrame(data, size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(frameDescriptor());

    // All four channels, each as one frame of the exposure: the reader's full
    // contract, and four frames of equal size for the demodulation.
    tandrel::RawFrameSet frames(4);
    int width = 0;
    int height = 0;
    try {
        tandrel::readRgbaChannels(path, &frames[0], &frames[1], &frames[2], &frames[3], width,
                                  height);
    } catch (const std::exception& e) {
        noteOutcome(e.what());
        return 0;  // a clean, reported rejection
    }
    noteOutcome(std::string("read ") + char('a' + bucket(width)) + char('a' + bucket(height)));
    for (const tandrel::Image& frame : frames) {
        if (frame.width() != width || frame.height() != height) std::abort();
    }
    const tandrel::MapSet maps = tandrel::computeMaps(frames, 20000000.0f);
    if (maps.depth.width() != width || maps.depth.height() != height) std::abort();

    // The conversion run's own call: only R, straight into the frame.
    tandrel::Image red;
    int redWidth = 0;
    int redHeight = 0;
    tandrel::readRgbaChannels(path, &red, nullptr, nullptr, nullptr, redWidth, redHeight);
    // Same bytes, same values (bit patterns: NaN payloads compare unequal).
    if (redWidth != width || redHeight != height ||
        std::memcmp(red.data(), frames[0].data(), red.size() * sizeof(float)) != 0) {
        std::abort();
    }
    return 0;
}
