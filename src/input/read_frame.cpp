// Reads raw frames from OpenEXR files into 32-bit float channel buffers.
#include "tandrel/tandrel.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfThreading.h>

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

namespace tandrel {

namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

// An error that already names the frame's file.
struct FrameError : std::runtime_error {
    FrameError(const std::string& path, const std::string& reason)
        : std::runtime_error(path + ": " + reason) {}
};

// Width and height of the data window, rejected before anything is allocated
// when the window is empty or its size does not fit a 32-bit signed integer.
void checkedWindowSize(const std::string& path, const Imath::Box2i& window, int& width,
                       int& height) {
    const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
    if (w <= 0 || h <= 0) {
        throw FrameError(path, "the data window is empty");
    }
    if (w > kIntMax || h > kIntMax || w * h > kIntMax) {
        throw FrameError(path, "the data window (" + std::to_string(w) + " x " +
                                   std::to_string(h) + ") is too large to read");
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
}

}  // namespace

void readRgbaChannels(const std::string& path, ChannelBuffer* r, ChannelBuffer* g,
                      ChannelBuffer* b, ChannelBuffer* a, int& width, int& height,
                      ChannelReport* report) {
    try {
        Imf::InputFile file(path.c_str(), Imf::globalThreadCount());
        const Imath::Box2i window = file.header().dataWindow();
        int w = 0;
        int h = 0;
        checkedWindowSize(path, window, w, h);

        const struct {
            const char* name;
            ChannelBuffer* buffer;
        } requests[] = {{"R", r}, {"G", g}, {"B", b}, {"A", a}};

        const Imf::ChannelList& channels = file.header().channels();
        if (report) {
            report->missing.clear();
            report->present.clear();
            for (auto it = channels.begin(); it != channels.end(); ++it) {
                report->present.emplace_back(it.name());
            }
        }

        Imf::FrameBuffer frameBuffer;
        for (const auto& request : requests) {
            if (!request.buffer) continue;
            // Allocated at its final size; every value is overwritten by the
            // read, or by the fill value for a channel the file lacks.
            request.buffer->assign(static_cast<unsigned>(w), static_cast<unsigned>(h), 1, 1);
            frameBuffer.insert(request.name,
                               Imf::Slice::Make(Imf::FLOAT, request.buffer->data(), window,
                                                sizeof(float), sizeof(float) * std::size_t(w),
                                                1, 1, 0.0));
            if (report && !channels.findChannel(request.name)) {
                report->missing.emplace_back(request.name);
            }
        }

        file.setFrameBuffer(frameBuffer);
        file.readPixels(window.min.y, window.max.y);
        width = w;
        height = h;
    } catch (const FrameError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw FrameError(path, "not enough memory to read the frame");
    } catch (const cimg_library::CImgException&) {
        throw FrameError(path, "not enough memory to read the frame");
    } catch (const std::exception& e) {
        throw FrameError(path, e.what());
    }
}

}  // namespace tandrel
