// Pixel data through OpenEXR's core C library (libOpenEXRCore).
//
// The C++ reader trusts a damaged file further than it should: it rebuilds an
// offset table that points outside the file by scanning for blocks, and it
// does not check that a run-length or zlib block decodes to as many bytes as
// the header says. The rest of the block is then whatever its buffer held
// before, and the frame is "read" from memory nobody initialised. The core
// library checks every block's offset, its leader (part, position, packed
// size) against the file and the header, and the exact decoded size, before
// a value reaches the frame.
#include "core_pixels.hpp"
#include "zip_blocks.hpp"

#include "tandrel/family/constants.hpp"
#include "tandrel/family/threads.hpp"

#include <openexr.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel {

namespace {

// The library reports each error through a callback on the thread that hit
// it; the first one of a call is the most specific (later ones only say
// which stage gave up).
thread_local std::string firstCoreMessage;

void keepFirstMessage(exr_const_context_t, exr_result_t, const char* message) {
    if (firstCoreMessage.empty() && message) firstCoreMessage = message;
}

// A file cut short is the commonest damage; say so plainly, as the reader
// does for a cut header.
std::string plainReason(const std::string& message, const char* what) {
    if (message.rfind("chunk table size", 0) == 0) {
        return "truncated inside its table of chunk offsets";
    }
    if (message.find("found corrupt leader: packed size") != std::string::npos &&
        message.find(", file size ") != std::string::npos) {
        return "truncated inside its pixel data";
    }
    return std::string(what) + ": " + message;
}

[[noreturn]] void failCore(exr_result_t result, const char* what = "damaged pixel data") {
    const std::string message =
        firstCoreMessage.empty() ? exr_get_default_error_message(result) : firstCoreMessage;
    firstCoreMessage.clear();
    throw PixelsRefused(plainReason(message, what));
}

void check(exr_result_t result) {
    if (result != EXR_ERR_SUCCESS) failCore(result);
}

[[noreturn]] void failLayout(const std::string& reason) {
    throw PixelsRefused("damaged pixel data: " + reason);
}

// Through the already opened frame file, so both readers see the same bytes.
std::int64_t readFrameBytes(exr_const_context_t, void* frameFile, void* buffer, std::uint64_t size,
                            std::uint64_t offset, exr_stream_error_func_ptr_t) {
    return static_cast<const FrameFile*>(frameFile)->readAt(buffer, size, offset);
}

std::int64_t frameFileSize(exr_const_context_t, void* frameFile) {
    return static_cast<const FrameFile*>(frameFile)->size();
}

class CoreFile {
  public:
    explicit CoreFile(const FrameFile& file) {
        firstCoreMessage.clear();
        exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
        init.error_handler_fn = &keepFirstMessage;
        init.user_data = const_cast<FrameFile*>(&file);
        init.read_fn = &readFrameBytes;
        init.size_fn = &frameFileSize;
        // A table that points outside the file is damage, not an incomplete
        // write to recover from.
        init.flags = EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
        const exr_result_t result = exr_start_read(&context_, file.path().c_str(), &init);
        if (result != EXR_ERR_SUCCESS) {
            exr_finish(&context_);
            failCore(result, "damaged header");
        }
        // What it tolerated while parsing the header is not this read's error.
        firstCoreMessage.clear();
    }
    ~CoreFile() { exr_finish(&context_); }
    CoreFile(const CoreFile&) = delete;
    CoreFile& operator=(const CoreFile&) = delete;
    exr_context_t get() const { return context_; }

  private:
    exr_context_t context_ = nullptr;
};

class Decoder {
  public:
    explicit Decoder(exr_const_context_t context) : context_(context) {}
    ~Decoder() {
        if (initialised_) exr_decoding_destroy(context_, &pipeline_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    exr_decode_pipeline_t& start(int part, const exr_chunk_info_t& chunk) {
        if (initialised_) {
            check(exr_decoding_update(context_, part, &chunk, &pipeline_));
        } else {
            check(exr_decoding_initialize(context_, part, &chunk, &pipeline_));
            initialised_ = true;
        }
        zipDecoded_ = false;
        return pipeline_;
    }

    // After the library's routines are chosen: ZIP blocks are decoded by
    // the routine below, which falls back on the library's for a block it
    // does not take.
    void takeZipBlocks() {
        const exr_chunk_info_t& chunk = pipeline_.chunk;
        if ((chunk.compression != EXR_COMPRESSION_ZIP &&
             chunk.compression != EXR_COMPRESSION_ZIPS) ||
            chunk.packed_size >= chunk.unpacked_size || !pipeline_.decompress_fn) {
            return;
        }
        libraryDecompress_ = pipeline_.decompress_fn;
        pipeline_.decompress_fn = &decompressZip;
        pipeline_.decoding_user_data = this;
    }

    std::vector<SampleRun>& runs() { return runs_; }

    // The runs' samples, once the pipeline has run: from the bytes this
    // thread inflated for this decoder, or from the library's bytes in
    // storage order.
    void store(std::span<const SampleRun> runs) const {
        if (zipDecoded_) return threadZip().store(runs);
        const auto* bytes = static_cast<const std::uint8_t*>(pipeline_.unpacked_buffer);
        for (const SampleRun& run : runs)
            storeSamples(bytes + run.offset, run.count, run.type, run.to);
    }

  private:
    static exr_result_t decompressZip(exr_decode_pipeline_t* pipeline) {
        auto* self = static_cast<Decoder*>(pipeline->decoding_user_data);
        if (threadZip().decode(static_cast<const std::uint8_t*>(pipeline->packed_buffer),
                               pipeline->chunk.packed_size, pipeline->chunk.unpacked_size)) {
            self->zipDecoded_ = true;
            return EXR_ERR_SUCCESS;
        }
        return self->libraryDecompress_(pipeline);
    }

    exr_const_context_t context_;
    exr_decode_pipeline_t pipeline_{};
    bool initialised_ = false;
    // One inflating state a thread, shared by the decoders of every frame
    // it decodes: a thread inflates and stores one block at a time, and a
    // buffer of its own for each frame would be fresh memory for each. It
    // is kept until the thread ends (one block's bytes at most).
    static ZipBlockDecoder& threadZip() {
        static thread_local ZipBlockDecoder decoder;
        return decoder;
    }

    std::vector<SampleRun> runs_;
    exr_result_t (*libraryDecompress_)(exr_decode_pipeline_t*) = nullptr;
    bool zipDecoded_ = false;
};

struct Region {
    int x = 0;  // first column and row, relative to the data window
    int y = 0;
};

// An uncompressed block is copied as it lies in the file: one that is
// shorter than its pixels would leave part of the decoder's buffer unwritten.
// A coded block longer than its pixels is one no writer makes (they store a
// block that does not shrink as its pixels, of their size), and the two
// readers of OpenEXR read it two ways: the C++ reader takes its first bytes
// as stored pixels, the core library inflates it. Refused, so that a file
// never gives two different frames.
void checkBlockSize(const exr_chunk_info_t& chunk) {
    if (chunk.compression == EXR_COMPRESSION_NONE && chunk.packed_size != chunk.unpacked_size) {
        failLayout("an uncompressed block holds " + std::to_string(chunk.packed_size) +
                   " bytes for " + std::to_string(chunk.unpacked_size) + " bytes of pixels");
    }
    if (chunk.compression != EXR_COMPRESSION_NONE && chunk.packed_size > chunk.unpacked_size) {
        failLayout("a coded block holds " + std::to_string(chunk.packed_size) +
                   " bytes, more than its " + std::to_string(chunk.unpacked_size) +
                   " bytes of pixels");
    }
}

// How a channel's samples are stored, for the conversions of the C++ reader
// (Imath's half, a uint's nearest float).
StoredSample storedSample(uint16_t type) {
    switch (type) {
    case EXR_PIXEL_HALF:
        return StoredSample::half;
    case EXR_PIXEL_FLOAT:
        return StoredSample::float32;
    default:
        return StoredSample::uint32;
    }
}

// The library reads the block and decompresses it, checking that it decodes
// to exactly the bytes the block's pixels take; the samples are then copied
// out here, line by line and channel by channel as a block stores them.
void decodeBlock(exr_const_context_t context, int part, Decoder& decoder,
                 const exr_chunk_info_t& chunk, Region at, int windowWidth,
                 std::span<const CoreChannelRequest> requests) {
    checkBlockSize(chunk);
    if (requests.empty()) return;
    exr_decode_pipeline_t& pipeline = decoder.start(part, chunk);
    std::vector<float*> targets(std::size_t(pipeline.channel_count), nullptr);
    for (int c = 0; c < pipeline.channel_count; ++c) {
        exr_coding_channel_info_t& channel = pipeline.channels[c];
        channel.decode_to_ptr = nullptr;
        for (const CoreChannelRequest& request : requests) {
            if (std::strcmp(request.name, channel.channel_name) != 0) continue;
            const std::size_t row =
                request.ring ? std::size_t(at.y) % request.buffer->_height : std::size_t(at.y);
            targets[std::size_t(c)] =
                request.buffer->data() + (row * std::size_t(windowWidth) + std::size_t(at.x));
        }
    }
    check(exr_decoding_choose_default_routines(context, part, &pipeline));
    pipeline.unpack_and_convert_fn = nullptr;
    decoder.takeZipBlocks();
    check(exr_decoding_run(context, part, &pipeline));

    // Where each requested line lies among the block's bytes, checked
    // against the block's size before a sample is stored.
    std::vector<SampleRun>& runs = decoder.runs();
    runs.clear();
    std::uint64_t used = 0;
    for (int line = 0; line < chunk.height; ++line) {
        const int y = chunk.start_y + line;
        for (int c = 0; c < pipeline.channel_count; ++c) {
            const exr_coding_channel_info_t& channel = pipeline.channels[c];
            if (channel.y_samples > 1 && y % channel.y_samples != 0) continue;
            const std::uint64_t size =
                std::uint64_t(channel.width) * std::uint64_t(channel.bytes_per_element);
            if (used + size > chunk.unpacked_size) failLayout("a block holds too few pixels");
            if (float* target = targets[std::size_t(c)]) {
                runs.push_back(SampleRun{std::size_t(used), std::size_t(channel.width),
                                         storedSample(channel.data_type),
                                         target + std::size_t(line) * std::size_t(windowWidth)});
            }
            used += size;
        }
    }
    decoder.store(runs);
}

// Blocks are independent: each thread decodes the blocks it takes through
// its own pipeline into rows no other block writes. The first block is read
// alone, so that the table of block offsets is loaded before any thread
// shares the file. A damaged block stops the blocks after it; the error
// reported is that of the first damaged block, as when one thread reads them
// all in order.
void decodeBlocks(exr_const_context_t context, std::size_t blocks,
                  const std::function<void(std::size_t block, Decoder& decoder)>& decode) {
    if (blocks == 0) return;
    std::vector<std::unique_ptr<Decoder>> decoders;
    decoders.push_back(std::make_unique<Decoder>(context));
    decode(0, *decoders[0]);
    const std::size_t rest = blocks - 1;
    for (unsigned worker = 1; worker < workersFor(rest); ++worker) {
        decoders.push_back(std::make_unique<Decoder>(context));
    }
    forEachInOrder(rest, [&](std::size_t block, unsigned worker) {
        // The library reports errors on the thread that met them.
        firstCoreMessage.clear();
        decode(block + 1, *decoders[worker]);
    });
}

// With no requests the blocks are only checked, not decoded.
void readScanlines(exr_const_context_t context, int part, const exr_attr_box2i_t& window,
                   std::span<const CoreChannelRequest> requests) {
    int32_t linesPerBlock = 0;
    check(exr_get_scanlines_per_chunk(context, part, &linesPerBlock));
    if (linesPerBlock <= 0) failLayout("no scan lines per block");
    const int width = window.max.x - window.min.x + 1;
    const std::int64_t lines = std::int64_t{window.max.y} - window.min.y + 1;
    const std::size_t blocks = std::size_t((lines + linesPerBlock - 1) / linesPerBlock);
    decodeBlocks(context, blocks, [&](std::size_t block, Decoder& decoder) {
        const std::int64_t y = window.min.y + std::int64_t(block) * linesPerBlock;
        exr_chunk_info_t chunk{};
        check(exr_read_scanline_chunk_info(context, part, int(y), &chunk));
        decodeBlock(context, part, decoder, chunk, Region{0, chunk.start_y - window.min.y}, width,
                    requests);
    });
}

// The full-resolution level only: that is the frame. Other levels are not
// read, so their blocks cannot reach a decoder.
void readTiles(exr_const_context_t context, int part, const exr_attr_box2i_t& window,
               std::span<const CoreChannelRequest> requests) {
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    check(exr_get_tile_descriptor(context, part, &tileWidth, &tileHeight, nullptr, nullptr));
    int32_t levelWidth = 0;
    int32_t levelHeight = 0;
    check(exr_get_level_sizes(context, part, 0, 0, &levelWidth, &levelHeight));
    if (tileWidth == 0 || tileHeight == 0) failLayout("tiles of no size");
    const std::int64_t columns = (std::int64_t{levelWidth} + tileWidth - 1) / tileWidth;
    const std::int64_t rows = (std::int64_t{levelHeight} + tileHeight - 1) / tileHeight;
    const int width = window.max.x - window.min.x + 1;
    const std::size_t blocks = columns > 0 && rows > 0 ? std::size_t(columns * rows) : 0;
    decodeBlocks(context, blocks, [&](std::size_t block, Decoder& decoder) {
        const std::int64_t row = std::int64_t(block) / columns;
        const std::int64_t column = std::int64_t(block) % columns;
        exr_chunk_info_t chunk{};
        check(exr_read_tile_chunk_info(context, part, int(column), int(row), 0, 0, &chunk));
        const Region at{int(column * tileWidth), int(row * tileHeight)};
        if (std::int64_t{at.x} + chunk.width > width ||
            std::int64_t{at.y} + chunk.height > window.max.y - window.min.y + 1) {
            failLayout("a tile reaches outside the data window");
        }
        decodeBlock(context, part, decoder, chunk, at, width, requests);
    });
}

const exr_attr_chlist_entry_t* findChannel(const exr_attr_chlist_t& channels, const char* name) {
    for (int c = 0; c < channels.num_channels; ++c) {
        if (std::strcmp(channels.entries[c].name.str, name) == 0) return &channels.entries[c];
    }
    return nullptr;
}

}  // namespace

namespace {

// What the part's header must hold before any block is read, checked
// against the requests; a requested channel the part lacks is filled with 0.
struct PartPixels {
    exr_attr_box2i_t window{};
    bool decodeHere = false;
    exr_storage_t storage = EXR_STORAGE_SCANLINE;
};

PartPixels checkPart(exr_const_context_t context, int partIndex,
                     std::span<const CoreChannelRequest> requests) {
    int parts = 0;
    check(exr_get_count(context, &parts));
    if (partIndex < 0 || partIndex >= parts) failLayout("no part " + std::to_string(partIndex));
    PartPixels part;
    exr_attr_box2i_t& window = part.window;
    check(exr_get_data_window(context, partIndex, &window));
    const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
    const exr_attr_chlist_t* channels = nullptr;
    check(exr_get_channels(context, partIndex, &channels));
    for (const CoreChannelRequest& request : requests) {
        // The caller sized the buffers from the C++ reader's header; both
        // libraries must agree on the window before anything is written.
        if (!request.ring &&
            (request.buffer->width() != width || request.buffer->height() != height)) {
            failLayout("the data window differs between readings of the header");
        }
        const exr_attr_chlist_entry_t* entry = findChannel(*channels, request.name);
        if (!entry) {
            if (request.ring) failLayout("no channel " + std::string(request.name));
            request.buffer->fill(0.0f);
        } else if (entry->x_sampling != 1 || entry->y_sampling != 1) {
            throw PixelsRefused(std::string("channel ") + request.name +
                                " is subsampled; only full-resolution channels are read");
        }
    }
    // OpenEXR 3.1's core library has no DWA decoder, and its B44 decoder
    // differs from the C++ one (float and uint channels, blocks stored
    // uncoded): those blocks are checked here and decoded by the C++ reader.
    exr_compression_t compression = EXR_COMPRESSION_NONE;
    check(exr_get_compression(context, partIndex, &compression));
    part.decodeHere = compression <= EXR_COMPRESSION_PXR24;
    check(exr_get_storage(context, partIndex, &part.storage));
    return part;
}

}  // namespace

bool readPixelsThroughCore(const FrameFile& frameFile, int partIndex,
                           std::span<const CoreChannelRequest> requests) {
    const CoreFile file(frameFile);
    exr_const_context_t context = file.get();
    const PartPixels part = checkPart(context, partIndex, requests);
    const std::span<const CoreChannelRequest> decoded =
        part.decodeHere ? requests : std::span<const CoreChannelRequest>();
    switch (part.storage) {
    case EXR_STORAGE_SCANLINE:
        readScanlines(context, partIndex, part.window, decoded);
        break;
    case EXR_STORAGE_TILED:
        readTiles(context, partIndex, part.window, decoded);
        break;
    default:
        failLayout("deep data holds no flat frame");
    }
    firstCoreMessage.clear();
    return part.decodeHere;
}

struct ScanlineBlocks::State {
    explicit State(const FrameFile& frameFile) : file(frameFile) {}
    CoreFile file;
    int part = 0;
    exr_attr_box2i_t window{};
    int linesPerBlock = 0;
    std::size_t blocks = 0;
    std::uint64_t blockBytes = 0;
    std::vector<CoreChannelRequest> requests;
    std::vector<std::unique_ptr<Decoder>> decoders;  // one per worker
};

std::unique_ptr<ScanlineBlocks> ScanlineBlocks::open(const FrameFile& file, int partIndex,
                                                     std::span<const CoreChannelRequest> requests,
                                                     unsigned workers) {
    auto state = std::make_unique<State>(file);
    exr_const_context_t context = state->file.get();
    const PartPixels part = checkPart(context, partIndex, requests);
    if (!part.decodeHere || part.storage != EXR_STORAGE_SCANLINE) return nullptr;
    int32_t linesPerBlock = 0;
    check(exr_get_scanlines_per_chunk(context, partIndex, &linesPerBlock));
    if (linesPerBlock <= 0) failLayout("no scan lines per block");
    const std::int64_t lines = std::int64_t{part.window.max.y} - part.window.min.y + 1;
    state->part = partIndex;
    state->window = part.window;
    state->linesPerBlock = linesPerBlock;
    state->blocks = std::size_t((lines + linesPerBlock - 1) / linesPerBlock);
    state->requests.assign(requests.begin(), requests.end());
    // The first block's place loads the table of block offsets, before any
    // thread shares the file.
    exr_chunk_info_t chunk{};
    check(exr_read_scanline_chunk_info(context, partIndex, part.window.min.y, &chunk));
    state->blockBytes = chunk.unpacked_size;
    for (unsigned worker = 0; worker < workers; ++worker) {
        state->decoders.push_back(std::make_unique<Decoder>(context));
    }
    firstCoreMessage.clear();
    return std::unique_ptr<ScanlineBlocks>(new ScanlineBlocks(std::move(state)));
}

ScanlineBlocks::ScanlineBlocks(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScanlineBlocks::~ScanlineBlocks() = default;

int ScanlineBlocks::linesPerBlock() const { return state_->linesPerBlock; }
std::size_t ScanlineBlocks::count() const { return state_->blocks; }
std::uint64_t ScanlineBlocks::blockBytes() const { return state_->blockBytes; }

void ScanlineBlocks::decode(std::size_t block, unsigned worker) {
    State& state = *state_;
    exr_const_context_t context = state.file.get();
    // The library reports errors on the thread that met them.
    firstCoreMessage.clear();
    const std::int64_t y = state.window.min.y + std::int64_t(block) * state.linesPerBlock;
    exr_chunk_info_t chunk{};
    check(exr_read_scanline_chunk_info(context, state.part, int(y), &chunk));
    decodeBlock(context, state.part, *state.decoders[worker], chunk,
                Region{0, chunk.start_y - state.window.min.y},
                state.window.max.x - state.window.min.x + 1, state.requests);
}

}  // namespace tandrel
