// The four frames of one exposure, read and checked against each other.
#include "tandrel/failure.hpp"
#include "tandrel/tandrel.hpp"

#include <utility>

namespace tandrel {

namespace {

std::string sizeText(const Window& window) {
    return std::to_string(window.width()) + "x" + std::to_string(window.height());
}

std::string windowText(const Window& window) {
    return "(" + std::to_string(window.minX) + ", " + std::to_string(window.minY) + ")-(" +
           std::to_string(window.maxX) + ", " + std::to_string(window.maxY) + ")";
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    // The separator depends on the text so far, so {"G", "B"} gives "G, B" and an empty list gives
    // "none".
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

}  // namespace

FrameInfo readFrame(const std::string& path, const FrameSelection& selection, Image& frame) {
    // Compared as text before the file is opened: "" and "0" both pass for part 0, while "00" is
    // refused.
    if (selection.channel != "R" || !(selection.part.empty() || selection.part == "0")) {
        failUsage(path, "only channel R of part 0 can be read");
    }
    int width = 0;
    int height = 0;
    ChannelReport report;
    // Null images for G, B and A leave them out of the read and out of `report.missing`, so an
    // empty `missing` below means that R was found.
    readRgbaChannels(path, &frame, nullptr, nullptr, nullptr, width, height, &report);
    FrameInfo info;
    // Maxima are inclusive: a 640x480 frame gives (0, 0)-(639, 479).
    info.dataWindow = {0, 0, width - 1, height - 1};
    info.channelFound = report.missing.empty();
    info.channels = report.present;
    return info;
}

// Frames are read in order and frame 0 is the reference for size, so a failure in frame 2 comes
// after any warnings about frames 0 and 1.
Exposure readExposure(const std::array<std::string, 4>& paths, const FrameSelection& selection,
                      std::string_view program, std::ostream& warnings) {
    Exposure exposure;
    // Sized before the loop, because each read fills its own list element in place.
    exposure.frames.assign(4);
    std::array<Window, 4> windows;
    for (std::size_t k = 0; k < 4; ++k) {
        const FrameInfo info = readFrame(paths[k], selection, exposure.frames[k]);
        windows[k] = info.dataWindow;
        // A missing channel only warns; the frame still goes through the size check.
        if (!info.channelFound) {
            printWarning(warnings, program, paths[k],
                         "no channel \"" + selection.channel +
                             "\", read as zeros (channels: " + joined(info.channels) +
                             "; choose one with --channel)");
        }
        if (k == 0) continue;
        // Either dimension differing ends the read, since pixels are paired by position: 640x481
        // against 640x480 fails.
        if (windows[k].width() != windows[0].width() || windows[k].height() != windows[0].height()) {
            failFile(paths[k], sizeText(windows[k]) + ", but the 0\u00b0 frame " + paths[0] +
                                   " is " + sizeText(windows[0]));
        }
        if (windows[k].minX != windows[0].minX || windows[k].minY != windows[0].minY) {
            printWarning(warnings, program, paths[k],
                         "data window " + windowText(windows[k]) + " differs from the 0\u00b0 frame's " +
                             windowText(windows[0]) + "; pixels are paired by position in the window");
        }
    }
    exposure.dataWindow = windows[0];
    return exposure;
}

}  // namespace tandrel
