// libFuzzer target: arbitrary bytes as a batch manifest, through the parser
// that reads every line and each item's arguments as its program would.
#include "tandrel/batch/batch.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const tandrel::ManifestReading reading = tandrel::readManifest(text);
        // Every item has its outputs, and its place among the items.
        for (std::size_t i = 0; i < reading.items.size(); ++i) {
            if (reading.items[i].index != i || reading.items[i].outputs.empty()) std::abort();
        }
    } catch (const std::exception&) {
        // a refusal the batch reports as one line
    }
    return 0;
}
