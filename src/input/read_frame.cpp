// Reads raw frames from OpenEXR files into 32-bit float channel buffers.
#include "tandrel/tandrel.hpp"

#include "input/core_pixels.hpp"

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
#include <utility>
#include <vector>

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

// Bytes the library reads for a value of a fixed-size attribute type,
// whatever size the file declares for it; 0 for any other type.
std::int64_t fixedValueSize(const std::string& type) {
    static const std::pair<const char*, std::int64_t> kFixed[] = {
        {"int", 4},       {"float", 4},           {"double", 8},        {"box2i", 16},
        {"box2f", 16},    {"v2i", 8},             {"v2f", 8},           {"v2d", 16},
        {"v3i", 12},      {"v3f", 12},            {"v3d", 24},          {"compression", 1},
        {"lineOrder", 1}, {"envmap", 1},          {"deepImageState", 1}, {"tiledesc", 9},
        {"rational", 8},  {"timecode", 8},        {"keycode", 28},      {"chromaticities", 32},
        {"m33f", 36},     {"m44f", 64},           {"m33d", 72},         {"m44d", 128}};
    for (const auto& [name, size] : kFixed) {
        if (type == name) return size;
    }
    return 0;
}

// The library allocates what a header attribute declares (a string, a
// preview image, an attribute of a type it does not know) before reading it:
// a damaged size field in a file of a few hundred bytes costs gigabytes of
// memory and half a minute. This walks the header(s) the way the library
// reads them and refuses any value that cannot fit in the rest of the file.
// Whatever else is odd is left to the library to report.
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
    const auto readInt = [&](std::int64_t& value) {
        unsigned char bytes[4];
        if (!in.read(reinterpret_cast<char*>(bytes), 4)) return false;
        offset += 4;
        value = static_cast<std::int32_t>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                          std::uint32_t{bytes[2]} << 16 |
                                          std::uint32_t{bytes[3]} << 24);
        return true;
    };
    const auto skip = [&](std::int64_t bytes) {
        in.seekg(bytes, std::ios::cur);
        offset += bytes;
    };
    const auto refuse = [&](const std::string& name, const std::string& declared) {
        throw FrameError(path, "damaged header: attribute \"" + name + "\" declares " +
                                   declared + ", the file has " +
                                   std::to_string(std::max<std::int64_t>(fileSize - offset, 0)) +
                                   " bytes left");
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
        std::int64_t size = 0;
        if (!readName(type) || !readInt(size)) return;
        if (type == "chlist") {
            // Channel entries up to an empty name, whatever the size says.
            std::string channel;
            while (readName(channel) && !channel.empty()) skip(16);
        } else if (const std::int64_t fixed = fixedValueSize(type)) {
            skip(fixed);
        } else if (type == "preview") {
            std::int64_t width = 0;
            std::int64_t height = 0;
            if (!readInt(width) || !readInt(height)) return;
            // Four bytes a pixel; compared by division so that no product overflows.
            const std::uint64_t pixels =
                std::uint64_t{std::uint32_t(width)} * std::uint32_t(height);
            const std::int64_t left = std::max<std::int64_t>(fileSize - offset, 0);
            if (pixels > static_cast<std::uint64_t>(left) / 4) {
                refuse(name, "a " + std::to_string(std::uint32_t(width)) + " x " +
                                 std::to_string(std::uint32_t(height)) + " preview");
            }
            skip(static_cast<std::int64_t>(pixels) * 4);
        } else {
            if (size < 0 || size > fileSize - offset) refuse(name, std::to_string(size) + " bytes");
            skip(size);
        }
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
        std::vector<CoreChannelRequest> wanted;
        for (const auto& request : requests) {
            if (!request.buffer) continue;
            // Allocated at its final size; every value is overwritten by the
            // read, or by the fill value for a channel the file lacks.
            request.buffer->assign(static_cast<unsigned>(w), static_cast<unsigned>(h), 1, 1);
            wanted.push_back({request.name, request.buffer});
            frameBuffer.insert(request.name,
                               Imf::Slice::Make(Imf::FLOAT, request.buffer->data(), window,
                                                sizeof(float), sizeof(float) * std::size_t(w),
                                                1, 1, 0.0));
            if (report && !channels.findChannel(request.name)) {
                report->missing.emplace_back(request.name);
            }
        }

        // Pixels come through the core library, which checks each block;
        // what it cannot decode it has still checked before the C++ reader
        // decodes it.
        if (!readPixelsThroughCore(path, 0, wanted)) {
            file.setFrameBuffer(frameBuffer);
            file.readPixels(window.min.y, window.max.y);
        }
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
