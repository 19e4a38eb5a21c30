// libFuzzer target: arbitrary bytes as a calibration file, through the
// reader every program's --calibration uses.
//
// The bytes go to an in-memory file (memfd) that the reader opens by name,
// exactly as it opens a calibration given on the command line.
#include "tandrel/calibration.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

int fileDescriptor() {
    static const int descriptor = [] {
        const int fd = ::memfd_create("tandrel-fuzz-calibration", MFD_CLOEXEC);
        if (fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return fd;
    }();
    return descriptor;
}

bool storeFile(const std::uint8_t* data, std::size_t size) {
    const int fd = fileDescriptor();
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!storeFile(data, size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fileDescriptor());
    tandrel::LoadedCalibration loaded;
    try {
        loaded = tandrel::readCalibration(path);
    } catch (const std::exception& e) {
        noteOutcome(e.what());
        return 0;  // a clean, reported rejection
    }
    const tandrel::Calibration& calibration = loaded.calibration;
    noteOutcome(std::string("read ") + char('a' + bucket(calibration.width)) +
                char('a' + bucket(calibration.height)));
    const std::size_t count = std::size_t(calibration.width) * std::size_t(calibration.height);
    if (calibration.frequencies.empty() || loaded.sha256.size() != 64) std::abort();
    for (const tandrel::FrequencyCalibration& frequency : calibration.frequencies) {
        if (frequency.pixelOffset.size() != count ||
            frequency.cosine.size() != frequency.sine.size() ||
            frequency.cosine.size() > std::size_t(tandrel::kMostHarmonics)) {
            std::abort();
        }
        // The correction runs on what the reader accepted.
        std::vector<float> phase(frequency.pixelOffset.size(), 1.0f);
        tandrel::correctPhase(phase.data(), phase.size(), tandrel::constantOffset(frequency, 30.0),
                              frequency.pixelOffset.data(), frequency.cosine, frequency.sine);
    }
    return 0;
}
