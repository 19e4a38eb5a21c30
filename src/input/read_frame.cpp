// Reads raw frames from OpenEXR files into 32-bit float images.
#include "tandrel/family/failure.hpp"
#include "tandrel/input/frames.hpp"
#include "tandrel/family/threads.hpp"

#include "core_pixels.hpp"
#include "tandrel/input/frame_file.hpp"
#include "tandrel/input/header_checks.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tandrel {

namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
// The least a thread reads ahead in a band of rows.
constexpr std::uint64_t kSmallestBand = 64 << 10;
// With threads, exposures of at most this many bytes of frames whose
// groups go in order are not streamed (unless a test asks).
constexpr std::uint64_t kWholeWithThreadsBytes = std::uint64_t{64} << 20;
std::atomic<bool> streamSmallFrames{false};
// The least of each map that a streamed group of rows holds: written in
// order, and where several threads each write the groups they made.
constexpr std::size_t kStreamedGroupBytes = 256 << 10;
constexpr std::size_t kPlacedGroupBytes = 64 << 10;

// One channel asked of a frame and where it goes; a null image skips it.
struct ChannelRequest {
    std::string name;
    Image* image = nullptr;
    bool found = false;
};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

std::string partName(const FileLayout& layout, std::size_t index) {
    const std::string& name = layout.parts[index].name;
    return std::to_string(index) + (name.empty() ? "" : " \"" + name + "\"");
}

// "" is part 0; digits only are an index; anything else is a part's name.
std::size_t findPart(const FrameFile& file, const FileLayout& layout, const std::string& part) {
    std::optional<std::size_t> index;
    if (part.empty()) {
        index = 0;
    } else if (std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::size_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error == std::errc{} && end == part.data() + part.size()) index = value;
    } else {
        for (std::size_t i = 0; i < layout.parts.size(); ++i) {
            if (layout.parts[i].name == part) index = i;
        }
    }
    if (index && *index < layout.parts.size()) return *index;
    std::vector<std::string> present;
    for (std::size_t i = 0; i < layout.parts.size(); ++i) present.push_back(partName(layout, i));
    failFile(file.path(), "no part " + (part.empty() ? "0" : part) + "; the file has " +
                              (layout.parts.size() == 1 ? "one part: " : "parts ") +
                              joined(present));
}

Window windowOf(const PartLayout& part) {
    return Window{part.minX, part.minY, part.maxX, part.maxY};
}

// The frame is held as one image indexed by int: width, height and their
// product must each be an int.
void checkWindowSize(const FrameFile& file, const PartLayout& part) {
    const std::int64_t width = std::int64_t{part.maxX} - part.minX + 1;
    const std::int64_t height = std::int64_t{part.maxY} - part.minY + 1;
    if (width <= 0 || height <= 0) failFile(file.path(), "the data window is empty");
    if (width > kIntMax || height > kIntMax || width * height > kIntMax) {
        failFile(file.path(), "a data window of " + std::to_string(width) + "x" +
                                  std::to_string(height) + " pixels is more than tandrel reads (" +
                                  std::to_string(kIntMax) + " pixels at most)");
    }
}

// A frame's samples, read as floats.
[[noreturn]] void failOutOfMemory(const std::string& path, const Window& window) {
    tandrel::failOutOfMemory(
        path, std::uint64_t(window.width()) * std::uint64_t(window.height()) * sizeof(float));
}

// The library's message without the sentence that names the file (the
// error line names it already) and on one line.
std::string libraryDetail(std::string text, const std::string& path) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    const std::string quoted = "\"" + path + "\"";
    for (std::size_t at; (at = text.find(quoted)) != std::string::npos;) {
        const std::size_t sentenceEnd = text.rfind(". ", at);
        const std::size_t begin = sentenceEnd == std::string::npos ? 0 : sentenceEnd + 2;
        std::size_t end = text.find(". ", at + quoted.size());
        end = end == std::string::npos ? text.size() : end + 2;
        text.erase(begin, end - begin);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// A frame file with its part chosen and its headers checked, the requested
// channels' images allocated: everything before the pixels.
struct OpenedPart {
    std::unique_ptr<FrameFile> file;
    std::size_t index = 0;
    FrameInfo info;
};

// Everything the headers can tell is checked before the pixel reader sees
// the file.
OpenedPart openPart(const std::string& path, const std::string& partSelection,
                    std::vector<ChannelRequest>& requests, bool allocate = true) {
    OpenedPart opened;
    opened.file = std::make_unique<FrameFile>(path);
    const FrameFile& file = *opened.file;
    const FileLayout layout = checkHeaders(file);
    opened.index = findPart(file, layout, partSelection);
    const PartLayout& part = layout.parts[opened.index];
    if (part.deep) failFile(path, "deep image: raw frames are flat");
    checkWindowSize(file, part);

    FrameInfo& info = opened.info;
    info.dataWindow = windowOf(part);
    for (const ChannelLayout& channel : part.channels) info.channels.push_back(channel.name);
    for (ChannelRequest& request : requests) {
        for (const ChannelLayout& channel : part.channels) {
            if (channel.name != request.name) continue;
            request.found = true;
            if (request.image && (channel.xSampling != 1 || channel.ySampling != 1)) {
                failFile(path, "channel \"" + channel.name + "\" is stored at " +
                                   std::to_string(channel.xSampling) + "x" +
                                   std::to_string(channel.ySampling) +
                                   " sampling; raw frames need one value per pixel");
            }
        }
    }
    try {
        for (ChannelRequest& request : requests) {
            if (!request.image || !allocate) continue;
            request.image->assign(static_cast<unsigned>(info.dataWindow.width()),
                                  static_cast<unsigned>(info.dataWindow.height()), 1, 1);
        }
    } catch (const std::bad_alloc&) {
        failOutOfMemory(path, info.dataWindow);
    } catch (const cimg_library::CImgException&) {
        failOutOfMemory(path, info.dataWindow);
    }
    return opened;
}

// Reads the requested channels of one part over its data window.
FrameInfo readChannels(const std::string& path, const std::string& partSelection,
                       std::vector<ChannelRequest>& requests) {
    const OpenedPart openedPart = openPart(path, partSelection, requests);
    const FrameFile& file = *openedPart.file;
    const std::size_t index = openedPart.index;
    FrameInfo info = openedPart.info;

    // Pixels come through the core library, which checks every block's
    // offset, leader and decoded size. The blocks it cannot decode (B44,
    // DWA) it has still checked before the C++ reader below decodes them.
    std::vector<CoreChannelRequest> wanted;
    try {
        for (ChannelRequest& request : requests) {
            if (request.image) wanted.push_back({request.name.c_str(), request.image});
        }
        if (readPixelsThroughCore(file, static_cast<int>(index), wanted)) return info;
    } catch (const std::bad_alloc&) {
        failOutOfMemory(path, info.dataWindow);
    } catch (const cimg_library::CImgException&) {
        failOutOfMemory(path, info.dataWindow);
    } catch (const std::runtime_error& e) {
        failFile(path, e.what());
    }

    FrameStream stream(file);
    bool opened = false;
    try {
        Imf::MultiPartInputFile input(stream, libraryThreadCount());
        Imf::InputPart inputPart(input, static_cast<int>(index));
        opened = true;
        const Imath::Box2i window = inputPart.header().dataWindow();
        const int width = info.dataWindow.width();
        const int height = info.dataWindow.height();
        Imf::FrameBuffer frameBuffer;
        for (ChannelRequest& request : requests) {
            if (!request.image) continue;
            // Allocated at its final size; every value is overwritten by the
            // read, or by the fill value for a channel the part lacks.
            request.image->assign(static_cast<unsigned>(width), static_cast<unsigned>(height), 1,
                                  1);
            frameBuffer.insert(
                request.name,
                Imf::Slice::Make(Imf::FLOAT, request.image->data(), window, sizeof(float),
                                 sizeof(float) * std::size_t(width), 1, 1, 0.0));
        }
        inputPart.setFrameBuffer(frameBuffer);
        inputPart.readPixels(window.min.y, window.max.y);
    } catch (const Failure&) {
        throw;
    } catch (const std::bad_alloc&) {
        failOutOfMemory(path, info.dataWindow);
    } catch (const cimg_library::CImgException&) {
        failOutOfMemory(path, info.dataWindow);
    } catch (const std::exception& e) {
        // The library's worker tasks pass an allocation failure on as text.
        if (std::string_view(e.what()).find("bad_alloc") != std::string_view::npos) {
            failOutOfMemory(path, info.dataWindow);
        }
        if (stream.ranPastEnd()) {
            failFile(path, opened ? "truncated inside its pixel data"
                                  : "truncated inside its table of chunk offsets");
        }
        const std::string detail = libraryDetail(e.what(), path);
        if (stream.readFailed()) failFile(path, "read error: " + detail);
        failFile(path, std::string(opened ? "damaged pixel data" : "damaged file") +
                           (detail.empty() ? "" : ": " + detail));
    }
    return info;
}

std::string windowText(const Window& window) {
    std::string text = "(";
    text += std::to_string(window.minX) + ", " + std::to_string(window.minY);
    text += ")-(";
    text += std::to_string(window.maxX) + ", " + std::to_string(window.maxY);
    return text + ")";
}

std::string sizeText(const Window& window) {
    return std::to_string(window.width()) + "x" + std::to_string(window.height());
}

}  // namespace

void readRgbaChannels(const std::string& path, ChannelBuffer* r, ChannelBuffer* g, ChannelBuffer* b,
                      ChannelBuffer* a, int& width, int& height, ChannelReport* report) {
    std::vector<ChannelRequest> requests = {{"R", r}, {"G", g}, {"B", b}, {"A", a}};
    const FrameInfo info = readChannels(path, "", requests);
    if (report) {
        report->present = info.channels;
        report->missing.clear();
        for (const ChannelRequest& request : requests) {
            if (request.image && !request.found) report->missing.push_back(request.name);
        }
    }
    width = info.dataWindow.width();
    height = info.dataWindow.height();
}

FrameInfo readFrame(const std::string& path, const FrameSelection& selection, Image& frame) {
    std::vector<ChannelRequest> requests = {{selection.channel, &frame}};
    FrameInfo info = readChannels(path, selection.part, requests);
    info.channelFound = requests[0].found;
    return info;
}

FrameInfo readFrameChannels(const std::string& path, const FrameSelection& selection,
                            std::span<const std::string> channels, std::span<Image> images) {
    std::vector<ChannelRequest> requests;
    for (std::size_t k = 0; k < channels.size(); ++k) requests.push_back({channels[k], &images[k]});
    FrameInfo info = readChannels(path, selection.part, requests);
    for (const ChannelRequest& request : requests) {
        if (!request.found) {
            failFile(path, "no channel \"" + request.name +
                               "\" (channels: " + joined(info.channels) + ")");
        }
    }
    return info;
}

// What frame k said, looked at in frame order once the frames before it
// are: the warnings and the failure of a one-thread run, which reads the
// frames in order.
void checkFrame(std::size_t k, std::span<const std::string> paths, const FrameSelection& selection,
                std::string_view program, std::ostream& warnings, const FrameInfo& info,
                Exposure& exposure) {
    if (!info.channelFound) {
        printWarning(warnings, program, paths[k],
                     "no channel \"" + selection.channel + "\", read as zeros (channels: " +
                         joined(info.channels) + "; choose one with --channel)");
    }
    if (k == 0) {
        exposure.dataWindow = info.dataWindow;
        return;
    }
    const Window& reference = exposure.dataWindow;
    if (info.dataWindow.width() != reference.width() ||
        info.dataWindow.height() != reference.height()) {
        failFile(paths[k], sizeText(info.dataWindow) + ", but the 0° frame " + paths[0] + " is " +
                               sizeText(reference));
    }
    if (info.dataWindow.minX != reference.minX || info.dataWindow.minY != reference.minY) {
        printWarning(warnings, program, paths[k],
                     "data window " + windowText(info.dataWindow) +
                         " differs from the 0° frame's " + windowText(reference) +
                         "; pixels are paired by position in the window");
    }
}

namespace {

// The four frames read whole: one after the other, or with threads a frame
// per thread (each decoding its blocks alone); what each frame says is then
// looked at in frame order, so that the warnings and the failure are those
// of a one-thread run.
void readFramesWhole(const std::array<std::string, 4>& paths, const FrameSelection& selection,
                     std::string_view program, std::ostream& warnings, Exposure& exposure) {
    exposure.frames.assign(4);
    std::array<FrameInfo, 4> infos;
    std::array<std::exception_ptr, 4> failures;
    const bool atOnce = workersFor(paths.size()) > 1;
    if (atOnce) {
        forEachInOrder(paths.size(), [&](std::size_t k, unsigned) {
            try {
                infos[k] = readFrame(paths[k], selection, exposure.frames[k]);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        });
    }
    for (std::size_t k = 0; k < paths.size(); ++k) {
        if (!atOnce) infos[k] = readFrame(paths[k], selection, exposure.frames[k]);
        if (failures[k]) std::rethrow_exception(failures[k]);
        checkFrame(k, paths, selection, program, warnings, infos[k], exposure);
    }
}

// One frame opened for the shared queue of blocks.
struct QueuedFrame {
    OpenedPart part;
    std::vector<ChannelRequest> requests;
    std::vector<CoreChannelRequest> wanted;
    std::unique_ptr<ScanlineBlocks> blocks;
};

// The blocks of all four frames as one queue that every thread takes from,
// in groups of rows: a group is the blocks of all four frames over the
// same rows, handed to `rowsDone` as soon as they are decoded, while they
// are in the cache. The frames are opened first, a frame per thread. False
// when the frames cannot be read so (blocks not decoded here, frames of
// different sizes, block heights that do not nest) or when anything
// failed: the caller then reads them whole, as one thread does, which
// reports the failure in that run's words (`checkSize` is called once the
// frames' sizes agree; its refusal, too, is made again after reading whole).
bool readInRowGroups(const std::array<std::string, 4>& paths, const FrameSelection& selection,
                     const RowsDone& rowsDone, const SizeCheck& checkSize, Exposure& exposure,
                     std::array<FrameInfo, 4>& infos, const RowStream* stream = nullptr,
                     std::exception_ptr* streamFailure = nullptr) {
    constexpr std::size_t kFrames = 4;
    exposure.frames.assign(kFrames);
    const unsigned workers = workersFor(kMostThreads);
    std::array<QueuedFrame, kFrames> frames;
    std::atomic<std::size_t> nextFrame{0};
    std::atomic<std::size_t> nextGroup{0};
    std::atomic<std::size_t> opened{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    // Set by the thread that opens the last frame, read after `ready`.
    std::size_t groups = 0;
    std::size_t groupLines = 0;
    std::size_t groupsPerBand = 1;
    std::uint64_t bandBytes = kReadAheadBytes;
    // Streamed: the frames are a ring of ringGroups groups; a group is
    // decoded into its place once the group there before it is handed on:
    // in order (`handedOn` groups so far, by whichever thread finds the next
    // one made; `made` marks them, under `order`), or, with `anyOrder`, by
    // the thread that made it (`handed` marks them).
    std::size_t ringGroups = 0;
    bool anyOrder = false;
    std::atomic<std::size_t> handedOn{0};
    std::mutex order;
    std::vector<std::uint8_t> made;
    std::unique_ptr<std::atomic<bool>[]> handed;
    bool handing = false;
    std::size_t height = 0;
    unsigned decoding = 1;  // the threads that decode, the others end
    // The threads that have taken a place among them. A place is taken, not
    // given by the worker's number: any thread may be the one that runs the
    // split's items, and a worker above `decoding` must not leave the
    // groups undecoded.
    std::atomic<unsigned> decoders{0};
    // The refusals this path falls back from are a file it does not take or
    // cannot read (a Failure, the decoder's PixelsRefused) and memory it
    // could not have: the whole-frame reader then reads the file or says
    // what is wrong in its own words. Anything else is a fault of the code,
    // kept (the first) and passed on once every thread has left the split.
    std::mutex faultLock;
    std::exception_ptr fault;
    const auto refused = [&](const std::function<void()>& attempt) {
        try {
            attempt();
            return false;
        } catch (const Failure&) {
        } catch (const PixelsRefused&) {
        } catch (const std::bad_alloc&) {
        } catch (const cimg_library::CImgException&) {
        } catch (...) {
            const std::lock_guard<std::mutex> guard(faultLock);
            if (!fault) fault = std::current_exception();
        }
        return true;
    };

    auto open = [&](std::size_t k) {
        QueuedFrame& frame = frames[k];
        frame.requests = {{selection.channel, &exposure.frames[k]}};
        frame.part = openPart(paths[k], selection.part, frame.requests, !stream);
        frame.wanted = {{frame.requests[0].name.c_str(), &exposure.frames[k], stream != nullptr}};
        frame.blocks =
            ScanlineBlocks::open(*frame.part.file, int(frame.part.index), frame.wanted, workers);
        infos[k] = frame.part.info;
        infos[k].channelFound = frame.requests[0].found;
        return frame.blocks != nullptr;
    };
    // The groups are as tall as the tallest block; every block height must
    // divide it, so that no block straddles two groups.
    auto plan = [&] {
        const Window& reference = infos[0].dataWindow;
        for (const QueuedFrame& frame : frames) {
            const Window& window = frame.part.info.dataWindow;
            if (window.width() != reference.width() || window.height() != reference.height()) {
                return false;
            }
            groupLines = std::max(groupLines, std::size_t(frame.blocks->linesPerBlock()));
        }
        for (const QueuedFrame& frame : frames) {
            if (groupLines % std::size_t(frame.blocks->linesPerBlock()) != 0) return false;
        }
        if (checkSize) checkSize(reference.width(), reference.height());
        height = std::size_t(reference.height());
        // Each thread that decodes holds a buffer of a block's size per
        // frame as read, and one it inflates into (shared by the frames,
        // counted for each here: a bound): at most 4 bytes a pixel and
        // 4 MiB for them all, so that many threads do not raise the run's
        // peak.
        std::uint64_t perThread = 0;
        for (const QueuedFrame& frame : frames) perThread += 2 * frame.blocks->blockBytes();
        const std::uint64_t budget = 4 * std::uint64_t(reference.width()) * height + (4u << 20);
        decoding = unsigned(
            std::clamp<std::uint64_t>(budget / std::max<std::uint64_t>(perThread, 1), 1, workers));
        if (stream) {
            // A failure to begin the maps is one of writing: kept, and the
            // frames still read, as after a failure of inOrder below.
            try {
                anyOrder = stream->begin(reference) && stream->anyOrder;
            } catch (const Failure&) {
                *streamFailure = std::current_exception();
            }
            // Streamed groups are written as they come: each at least
            // kStreamedGroupBytes of a map, so that the writes stay large;
            // less where several threads write their own, so that the
            // ring, two bands a thread, stays small.
            const std::size_t rowBytes = 4 * std::size_t(reference.width());
            const std::size_t least =
                anyOrder && decoding > 1 ? kPlacedGroupBytes : kStreamedGroupBytes;
            const std::size_t lines = (least + rowBytes - 1) / rowBytes;
            groupLines *= std::max<std::size_t>((lines + groupLines - 1) / groupLines, 1);
        }
        groups = (height + groupLines - 1) / groupLines;
        // Each thread takes a band of consecutive groups and reads each
        // frame's band in large reads, ahead no further than the band:
        // kReadAheadBytes of the largest frame file, or, with threads, less, so that
        // every thread that decodes has at least four bands to take.
        std::uint64_t fileBytes = 0;
        for (const QueuedFrame& frame : frames) {
            fileBytes = std::max<std::uint64_t>(fileBytes, std::uint64_t(frame.part.file->size()));
        }
        bandBytes = decoding == 1 ? kReadAheadBytes
                                  : std::clamp<std::uint64_t>(fileBytes / (4 * decoding),
                                                              kSmallestBand, kReadAheadBytes);
        const std::uint64_t groupFileBytes = std::max<std::uint64_t>(fileBytes / groups, 1);
        groupsPerBand = std::size_t(std::max<std::uint64_t>(bandBytes / groupFileBytes, 1));
        if (stream) {
            // Several threads write whole maps at once, each its own;
            // streamed maps in order are written one after another. Frames
            // that take little memory together go whole, then (but for
            // maps that could not begin: their failure is the one to say).
            if (decoding > 1 && !anyOrder && !*streamFailure && !streamSmallFrames.load() &&
                16 * std::uint64_t(reference.width()) * height <= kWholeWithThreadsBytes) {
                return false;
            }
            // A band holds at most kReadAheadBytes of each frame's ring as
            // well (one group at least): a band of a ZIP file holds many
            // times its size in floats.
            const std::size_t groupBytes = groupLines * 4 * std::size_t(reference.width());
            groupsPerBand = std::clamp<std::size_t>(kReadAheadBytes / groupBytes, 1, groupsPerBand);
            // One group at a time on one thread; with threads, two bands
            // for each, so that none waits for the others' writing.
            // The four rings are one block of at least a MiB, which the
            // programs' allocator puts on one huge page: a smaller ring
            // costs a page fault per 4 KiB of it, and a ring of its own
            // for each frame clears a huge page for each.
            const std::size_t huge = ((1u << 18) + groupBytes - 1) / groupBytes;
            ringGroups =
                std::min(groups, std::max(huge, decoding == 1 ? 1 : 2 * decoding * groupsPerBand));
            const std::size_t ringValues = std::size_t(reference.width()) * ringGroups * groupLines;
            exposure.rings = std::make_shared_for_overwrite<float[]>(kFrames * ringValues);
            for (std::size_t k = 0; k < kFrames; ++k) {
                exposure.frames[k].assign(exposure.rings.get() + k * ringValues,
                                          unsigned(reference.width()),
                                          unsigned(ringGroups * groupLines), 1, 1, true);
            }
            made.assign(groups, 0);
            handed = std::make_unique<std::atomic<bool>[]>(groups);
        }
        return true;
    };
    // The groups made so far, in order, to stream->inOrder, by one thread
    // at a time. A failure there stops the handing on but not the reading,
    // so that a frame that cannot be read is still found and said first, as
    // a run that reads before it writes says it.
    auto handOn = [&](std::size_t group) {
        std::unique_lock lock(order);
        made[group] = 1;
        if (handing) return;
        handing = true;
        for (std::size_t next; (next = handedOn.load()) < groups && made[next];) {
            lock.unlock();
            if (!*streamFailure) {
                try {
                    stream->inOrder(exposure.frames, next * groupLines,
                                    std::min(height, (next + 1) * groupLines));
                } catch (...) {
                    *streamFailure = std::current_exception();
                }
            }
            lock.lock();
            handedOn.store(next + 1);
        }
        handing = false;
    };
    // The group made, to stream->anyOrder on this thread; the first failure
    // in time is kept, and reading goes on as above.
    auto handOnHere = [&](std::size_t group, std::size_t first, std::size_t end) {
        try {
            stream->anyOrder(exposure.frames, first, end);
        } catch (...) {
            const std::lock_guard<std::mutex> guard(order);
            if (!*streamFailure) *streamFailure = std::current_exception();
        }
        handed[group].store(true);
    };
    // Whether the group's place in the ring is still another group's.
    auto placeTaken = [&](std::size_t group) {
        if (group < ringGroups) return false;
        return anyOrder ? !handed[group - ringGroups].load()
                        : group >= handedOn.load() + ringGroups;
    };
    auto work = [&](unsigned worker) {
        for (std::size_t k; (k = nextFrame.fetch_add(1)) < kFrames;) {
            bool usable = false;
            if (refused([&] { usable = open(k); }) || !usable) failed.store(true);
            if (opened.fetch_add(1) + 1 == kFrames) {
                if (refused([&] {
                        if (!failed.load() && !plan()) failed.store(true);
                    })) {
                    failed.store(true);
                }
                ready.store(true);
            }
        }
        // Spun, not slept: the wait is a frame's header at most, and a
        // thread put to sleep here took milliseconds to get a core back.
        while (!ready.load()) std::this_thread::yield();
        if (failed.load() || decoders.fetch_add(1) >= decoding) return;
        FrameFile::readAheadOnThisThread(bandBytes);
        for (std::size_t band; (band = nextGroup.fetch_add(groupsPerBand)) < groups;) {
            for (std::size_t group = band; group < std::min(groups, band + groupsPerBand);
                 ++group) {
                const std::size_t first = group * groupLines;
                const std::size_t end = std::min(height, first + groupLines);
                // Spun, as above: the wait is for another group's writing.
                while (stream && placeTaken(group) && !failed.load()) {
                    std::this_thread::yield();
                }
                if (failed.load()) break;
                if (refused([&] {
                        for (QueuedFrame& frame : frames) {
                            const std::size_t lines = std::size_t(frame.blocks->linesPerBlock());
                            for (std::size_t block = first / lines; block * lines < end; ++block) {
                                frame.blocks->decode(block, worker);
                            }
                        }
                        if (rowsDone) rowsDone(exposure.frames, first, end);
                    })) {
                    failed.store(true);
                }
                if (failed.load()) break;
                if (stream && anyOrder) {
                    handOnHere(group, first, end);
                } else if (stream) {
                    handOn(group);
                }
            }
            if (failed.load()) break;
        }
        FrameFile::readAheadOnThisThread(kReadAheadBytes);
    };
    forEachInOrder(workers, [&](std::size_t, unsigned worker) { work(worker); });
    if (fault) std::rethrow_exception(fault);
    return !failed.load();
}

}  // namespace

Exposure readExposure(const std::array<std::string, 4>& paths, const FrameSelection& selection,
                      std::string_view program, std::ostream& warnings) {
    return readExposureInRows(paths, selection, program, warnings, {});
}

void streamSmallFramesOnThreads(bool always) { streamSmallFrames.store(always); }

bool readExposureStreamed(const std::array<std::string, 4>& paths, const FrameSelection& selection,
                          std::string_view program, std::ostream& warnings,
                          const RowsDone& rowsDone, const RowStream& stream,
                          const SizeCheck& checkSize, Exposure& exposure) {
    std::array<FrameInfo, 4> infos;
    std::exception_ptr streamFailure;
    if (!readInRowGroups(paths, selection, rowsDone, checkSize, exposure, infos, &stream,
                         &streamFailure)) {
        return false;
    }
    for (std::size_t k = 0; k < paths.size(); ++k) {
        checkFrame(k, paths, selection, program, warnings, infos[k], exposure);
    }
    if (streamFailure) std::rethrow_exception(streamFailure);
    return true;
}

Exposure readExposureInRows(const std::array<std::string, 4>& paths,
                            const FrameSelection& selection, std::string_view program,
                            std::ostream& warnings, const RowsDone& rowsDone,
                            const SizeCheck& checkSize) {
    // One Exposure, returned by name: a CImgList has no move constructor,
    // so any other return would copy the frames.
    Exposure exposure;
    std::array<FrameInfo, 4> infos;
    if (readInRowGroups(paths, selection, rowsDone, checkSize, exposure, infos)) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            checkFrame(k, paths, selection, program, warnings, infos[k], exposure);
        }
        return exposure;
    }
    exposure.frames.assign();
    readFramesWhole(paths, selection, program, warnings, exposure);
    if (checkSize) checkSize(exposure.frames[0].width(), exposure.frames[0].height());
    if (rowsDone) {
        const std::size_t height = std::size_t(exposure.frames[0].height());
        forEachBand(height, 1, [&](std::size_t first, std::size_t end) {
            rowsDone(exposure.frames, first, end);
        });
    }
    return exposure;
}

}  // namespace tandrel
