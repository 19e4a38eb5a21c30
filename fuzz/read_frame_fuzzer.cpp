// libFuzzer target: arbitrary bytes as one OpenEXR frame, through the tool's
// own reader and demodulation.
//
// The bytes go to an in-memory file (memfd) that the reader opens by name,
// exactly as it opens a frame given on the command line.
#include "fuzz_support.hpp"
#include "tandrel/demod/demod.hpp"
#include "tandrel/input/frames.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace {

using tandrel::fuzz::bucket;
using tandrel::fuzz::noteOutcome;

int frameDescriptor() {
    static const int descriptor = tandrel::fuzz::makeMemoryFile("tandrel-fuzz-frame");
    return descriptor;
}

bool storeFrame(const std::uint8_t* data, std::size_t size) {
    return tandrel::fuzz::storeBytes(frameDescriptor(), data, size);
}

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
