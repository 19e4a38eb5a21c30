// libFuzzer target: arbitrary bytes as a calibration file, through the
// reader every program's --calibration uses.
//
// The bytes go to an in-memory file (memfd) that the reader opens by name,
// exactly as it opens a calibration given on the command line.
#include "fuzz_support.hpp"
#include "tandrel/demod/phase_correction.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

using tandrel::fuzz::bucket;
using tandrel::fuzz::noteOutcome;

int fileDescriptor() {
    static const int descriptor = tandrel::fuzz::makeMemoryFile("tandrel-fuzz-calibration");
    return descriptor;
}

bool storeFile(const std::uint8_t* data, std::size_t size) {
    return tandrel::fuzz::storeBytes(fileDescriptor(), data, size);
}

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
