// One conversion: read the four frames, compute the maps, write them.
#include "run.hpp"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace tandrel {

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

std::string sizeText(const Image& frame) {
    return std::to_string(frame.width()) + "x" + std::to_string(frame.height());
}

}  // namespace

void runConversion(const RunSettings& settings, std::ostream& warnings) {
    RawFrameSet frames(4);
    for (std::size_t k = 0; k < 4; ++k) {
        const std::string& path = settings.inputPaths[k];
        int width = 0;
        int height = 0;
        ChannelReport report;
        // Only the red channel is used; it lands directly in frame k.
        readRgbaChannels(path, &frames[k], nullptr, nullptr, nullptr, width, height, &report);
        if (!report.missing.empty()) {
            warnings << "tandrel: warning: " << path
                     << ": no \"R\" channel, read as zeros (channels: " << joined(report.present)
                     << ")\n";
        }
        if (!frames[k].is_sameXY(frames[0])) {
            throw std::runtime_error("frames differ in size: " + settings.inputPaths[0] + " is " +
                                     sizeText(frames[0]) + ", " + path + " is " +
                                     sizeText(frames[k]));
        }
    }
    // The maps take over the frames' storage: four images of frame size in
    // memory, not eight, and no page faults for new ones.
    const MapSet maps = computeMaps(std::move(frames), settings.modulationFrequency);
    writeMaps(maps, settings.outputBase, settings.outputFormat);
}

}  // namespace tandrel
