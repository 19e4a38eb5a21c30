// Reads raw frames from OpenEXR files into 32-bit float channel buffers.
#include "tandrel/tandrel.hpp"

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfThreading.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/stat.h>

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

// The size of a regular file; -1 for anything else (a pipe, a device).
std::int64_t regularFileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return info.st_size;
}

// The library allocates what a header attribute declares before it reads
// it, so a damaged size field in a small file costs gigabytes of memory.
// Every attribute must fit in the rest of the file. Anything else odd in the
// header is left to the library to report.
void checkHeaderFitsFile(const std::string& path, std::int64_t fileSize) {
    std::ifstream in(path, std::ios::binary);
    char start[8];
    if (!in.read(start, sizeof start)) return;
    const bool multiPart = (static_cast<unsigned char>(start[5]) & 0x10) != 0;
    std::int64_t offset = sizeof start;
    const auto readName = [&](std::string& name) {
        name.clear();
        for (char c; in.get(c);) {
            ++offset;
            if (c == '\0') return true;
            if (name.size() == 255) return false;
            name += c;
        }
        return false;
    };
    std::string name;
    std::string type;
    bool headerEmpty = true;
    while (readName(name)) {
        if (name.empty()) {
            // The end of one header; multi-part files end the list with an
            // empty header.
            if (!multiPart || headerEmpty) return;
            headerEmpty = true;
            continue;
        }
        headerEmpty = false;
        unsigned char sizeBytes[4];
        if (!readName(type) || !in.read(reinterpret_cast<char*>(sizeBytes), 4)) return;
        offset += 4;
        const std::int32_t size = static_cast<std::int32_t>(
            std::uint32_t{sizeBytes[0]} | std::uint32_t{sizeBytes[1]} << 8 |
            std::uint32_t{sizeBytes[2]} << 16 | std::uint32_t{sizeBytes[3]} << 24);
        if (size < 0 || size > fileSize - offset) {
            throw FrameError(path, "damaged header: attribute \"" + name + "\" declares " +
                                       std::to_string(size) + " bytes, the file has " +
                                       std::to_string(fileSize - offset) + " left");
        }
        in.seekg(size, std::ios::cur);
        offset += size;
    }
}

// Uncompressed, run-length and zlib-coded blocks are not checked by the
// library for holding all the pixels they should: a data window larger than
// the file can hold reads as stale memory, and the run "succeeds". Reject a
// window that could not fit even at the coding's largest expansion. (The
// other decoders check the size of what they deliver.)
void checkWindowFitsFile(const std::string& path, const Imf::Header& header, int width,
                         int height, std::int64_t fileSize) {
    std::int64_t largestExpansion = 0;
    switch (header.compression()) {
    case Imf::NO_COMPRESSION: largestExpansion = 1; break;
    case Imf::RLE_COMPRESSION: largestExpansion = 64; break;  // 128 equal bytes in 2
    case Imf::ZIPS_COMPRESSION:
    case Imf::ZIP_COMPRESSION: largestExpansion = 1032; break;  // deflate's limit
    default: return;
    }
    std::int64_t pixelBytes = 0;
    const Imf::ChannelList& channels = header.channels();
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        const Imf::Channel& channel = it.channel();
        const std::int64_t sampleBytes = channel.type == Imf::HALF ? 2 : 4;
        const std::int64_t xSampling = std::max(channel.xSampling, 1);
        const std::int64_t ySampling = std::max(channel.ySampling, 1);
        pixelBytes += (width / xSampling) * (height / ySampling) * sampleBytes;
    }
    if (pixelBytes / largestExpansion > fileSize) {
        throw FrameError(path, "the data window (" + std::to_string(width) + " x " +
                                   std::to_string(height) + ") needs more pixel data than the " +
                                   std::to_string(fileSize) + "-byte file holds");
    }
}

}  // namespace

void readRgbaChannels(const std::string& path, ChannelBuffer* r, ChannelBuffer* g,
                      ChannelBuffer* b, ChannelBuffer* a, int& width, int& height,
                      ChannelReport* report) {
    try {
        const std::int64_t fileSize = regularFileSize(path);
        if (fileSize >= 0) checkHeaderFitsFile(path, fileSize);
        Imf::InputFile file(path.c_str(), Imf::globalThreadCount());
        const Imath::Box2i window = file.header().dataWindow();
        int w = 0;
        int h = 0;
        checkedWindowSize(path, window, w, h);
        if (fileSize >= 0) checkWindowFitsFile(path, file.header(), w, h, fileSize);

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
