#include "tandrel/input/header_checks.hpp"

#include "tandrel/family/failure.hpp"

#include <openexr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tandrel {

namespace {

constexpr std::uint32_t kMagic = 20000630;
constexpr std::uint64_t kOffsetBytes = 8;  // one offset per chunk in the table
constexpr const char* kDamagedOrCut = " (a damaged header, or the file was cut short)";

struct CoreReadState {
    const FrameFile* file = nullptr;
    std::string firstError;
};

std::int64_t coreRead(exr_const_context_t, void* userData, void* buffer, std::uint64_t size,
                      std::uint64_t offset, exr_stream_error_func_ptr_t) {
    return static_cast<CoreReadState*>(userData)->file->readAt(buffer, size, offset);
}

std::int64_t coreSize(exr_const_context_t, void* userData) {
    return static_cast<CoreReadState*>(userData)->file->size();
}

// The core library reports each problem through this; the first one is the
// cause, later ones follow from it.
void coreError(exr_const_context_t context, exr_result_t code, const char* message) {
    void* userData = nullptr;
    if (exr_get_user_data(context, &userData) != EXR_ERR_SUCCESS || !userData) return;
    auto& state = *static_cast<CoreReadState*>(userData);
    if (state.firstError.empty()) {
        state.firstError = message && *message ? message : exr_get_default_error_message(code);
    }
}

class CoreContext {
  public:
    ~CoreContext() {
        if (context_) exr_finish(&context_);
    }
    exr_context_t* address() { return &context_; }
    exr_const_context_t get() const { return context_; }

  private:
    exr_context_t context_ = nullptr;
};

// Magic number first: a file of another kind is named plainly, not through
// the parser's words about a bad header.
void checkMagic(const FrameFile& file) {
    if (file.size() == 0) failFile(file.path(), "not an OpenEXR file (empty)");
    unsigned char bytes[4] = {};
    if (file.readAt(bytes, 4, 0) != 4 ||
        (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24) != kMagic) {
        failFile(file.path(), "not an OpenEXR file");
    }
}

std::string partLabel(const FileLayout& layout, int index) {
    if (!layout.multiPart) return "";
    const std::string& name = layout.parts[static_cast<std::size_t>(index)].name;
    return " (part " + std::to_string(index) + (name.empty() ? "" : " \"" + name + "\"") + ")";
}

std::string windowSize(const PartLayout& part) {
    return std::to_string(std::int64_t{part.maxX} - part.minX + 1) + "x" +
           std::to_string(std::int64_t{part.maxY} - part.minY + 1);
}

// Decoded bytes over stored bytes, at most, for each coding, with a margin
// wherever the figure comes from reasoning about the coder rather than
// from its definition. A window whose pixels need more bytes than the file
// times this could not be stored in it; without the check the pixel reader
// fills chunk-sized buffers of that size (a 400-byte PIZ file declaring
// 4194304x128 pixels cost 1 GB and 8 s before it failed).
std::uint64_t largestExpansion(exr_compression_t compression) {
    constexpr std::uint64_t kDeflate = 1032;  // a 258-byte match in two bits
    switch (compression) {
    case EXR_COMPRESSION_NONE:
        return 1;
    case EXR_COMPRESSION_RLE:
        return 64;  // 128 equal bytes coded in 2
    case EXR_COMPRESSION_ZIPS:
    case EXR_COMPRESSION_ZIP:
        return kDeflate;
    // Huffman codes a run of at most 256 equal 16-bit values in 10 bits or
    // more: about 410.
    case EXR_COMPRESSION_PIZ:
        return 1024;
    // 32-bit floats kept as 24 bits, then deflated: 1376.
    case EXR_COMPRESSION_PXR24:
        return 2048;
    // A flat 4x4 block of halves in 3 bytes; other types are stored as is.
    case EXR_COMPRESSION_B44:
    case EXR_COMPRESSION_B44A:
        return 16;
    // One deflated 16-bit DC value per 8x8 block of floats: 128 x 1032,
    // doubled.
    case EXR_COMPRESSION_DWAA:
    case EXR_COMPRESSION_DWAB:
        return 256 * kDeflate;
    default:
        return 1;
    }
}

std::uint64_t pixelBytes(const exr_attr_chlist_t& channels, const PartLayout& part) {
    const std::uint64_t width = std::uint64_t(std::int64_t{part.maxX} - part.minX + 1);
    const std::uint64_t height = std::uint64_t(std::int64_t{part.maxY} - part.minY + 1);
    std::uint64_t bytes = 0;
    for (int i = 0; i < channels.num_channels; ++i) {
        const exr_attr_chlist_entry_t& channel = channels.entries[i];
        const std::uint64_t sampleBytes = channel.pixel_type == EXR_PIXEL_HALF ? 2 : 4;
        const std::uint64_t xSampling = std::uint64_t(std::max(channel.x_sampling, 1));
        const std::uint64_t ySampling = std::uint64_t(std::max(channel.y_sampling, 1));
        // At most 2^32 x 2^32 / 1 x 4: the sum of a few channels stays far
        // below 2^64 / 2 only if each term is bounded, so saturate.
        const std::uint64_t samples = (width / xSampling) * (height / ySampling);
        const std::uint64_t term =
            samples > UINT64_MAX / 8 ? UINT64_MAX / 8 : samples * sampleBytes;
        bytes = std::min(bytes + term, UINT64_MAX / 4);
    }
    return bytes;
}

PartLayout describePart(exr_const_context_t context, int index,
                        const exr_attr_chlist_t*& channels) {
    PartLayout part;
    const char* name = nullptr;
    if (exr_get_name(context, index, &name) == EXR_ERR_SUCCESS && name) part.name = name;
    exr_storage_t storage = EXR_STORAGE_SCANLINE;
    exr_get_storage(context, index, &storage);
    part.deep = storage == EXR_STORAGE_DEEP_SCANLINE || storage == EXR_STORAGE_DEEP_TILED;
    exr_attr_box2i_t window{};
    exr_get_data_window(context, index, &window);
    part.minX = window.min.x;
    part.minY = window.min.y;
    part.maxX = window.max.x;
    part.maxY = window.max.y;
    int attributes = 0;
    exr_get_attribute_count(context, index, &attributes);
    for (int i = 0; i < attributes; ++i) {
        const exr_attribute_t* attribute = nullptr;
        if (exr_get_attribute_by_index(context, index, EXR_ATTR_LIST_FILE_ORDER, i, &attribute) !=
                EXR_ERR_SUCCESS ||
            !attribute || !attribute->name) {
            continue;
        }
        const std::string key = attribute->name;
        if (attribute->type == EXR_ATTR_STRING && attribute->string) {
            part.strings[key] = std::string(attribute->string->str ? attribute->string->str : "",
                                            std::size_t(std::max(attribute->string->length, 0)));
        } else if (attribute->type == EXR_ATTR_DOUBLE) {
            part.doubles[key] = attribute->d;
        } else if (attribute->type == EXR_ATTR_BOX2I && attribute->box2i) {
            const exr_attr_box2i_t& box = *attribute->box2i;
            part.boxes[key] = {box.min.x, box.min.y, box.max.x, box.max.y};
        }
    }
    channels = nullptr;
    exr_get_channels(context, index, &channels);
    if (channels) {
        for (int i = 0; i < channels->num_channels; ++i) {
            const exr_attr_chlist_entry_t& entry = channels->entries[i];
            part.channels.push_back({std::string(entry.name.str, std::size_t(entry.name.length)),
                                     entry.x_sampling, entry.y_sampling});
        }
    }
    return part;
}

// The chunk count the pixel reader sizes its offset table by: the count the
// header implies, or the part's "chunkCount" attribute if that is larger.
std::uint64_t chunksToIndex(exr_const_context_t context, int index) {
    std::int32_t computed = 0;
    exr_get_chunk_count(context, index, &computed);
    std::uint64_t chunks = std::uint64_t(std::max(computed, 0));
    const exr_attribute_t* declared = nullptr;
    if (exr_get_attribute_by_name(context, index, "chunkCount", &declared) == EXR_ERR_SUCCESS &&
        declared && declared->type == EXR_ATTR_INT) {
        chunks = std::max(chunks, std::uint64_t(std::max(declared->i, 0)));
    }
    return chunks;
}

}  // namespace

FileLayout checkHeaders(const FrameFile& file) {
    checkMagic(file);

    CoreReadState state;
    state.file = &file;
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = coreError;
    init.user_data = &state;
    init.read_fn = coreRead;
    init.size_fn = coreSize;
    init.flags = EXR_CONTEXT_FLAG_STRICT_HEADER;
    CoreContext context;
    const exr_result_t started = exr_start_read(context.address(), file.path().c_str(), &init);
    if (started != EXR_ERR_SUCCESS) {
        // The parser reads ahead in blocks, so only its own verdict tells
        // a cut header from a damaged one.
        if (started == EXR_ERR_READ_IO) failFile(file.path(), "truncated inside its header");
        if (started == EXR_ERR_OUT_OF_MEMORY) {
            failFile(file.path(), "not enough memory to read its header");
        }
        failFile(file.path(),
                 "damaged header: " + (state.firstError.empty()
                                           ? std::string(exr_get_default_error_message(started))
                                           : state.firstError));
    }

    FileLayout layout;
    int partCount = 0;
    exr_get_count(context.get(), &partCount);
    layout.multiPart = partCount > 1;
    std::vector<const exr_attr_chlist_t*> channelLists;
    for (int index = 0; index < partCount; ++index) {
        const exr_attr_chlist_t* channels = nullptr;
        layout.parts.push_back(describePart(context.get(), index, channels));
        channelLists.push_back(channels);
        // A part is chosen by its name (--part NAME), and OpenEXR's library
        // refuses a file whose parts share one.
        for (int earlier = 0; layout.multiPart && earlier < index; ++earlier) {
            if (layout.parts[std::size_t(earlier)].name == layout.parts.back().name) {
                failFile(file.path(), "parts " + std::to_string(earlier) + " and " +
                                          std::to_string(index) + " are both named \"" +
                                          layout.parts.back().name +
                                          "\" (the parts of a file have names of their own)");
            }
        }
    }

    const std::uint64_t fileSize = std::uint64_t(file.size());
    std::uint64_t tableBytes = 0;
    for (int index = 0; index < partCount; ++index) {
        const PartLayout& part = layout.parts[std::size_t(index)];
        const std::uint64_t chunks = chunksToIndex(context.get(), index);
        tableBytes += chunks * kOffsetBytes;
        if (tableBytes > fileSize) {
            failFile(file.path(), "a data window of " + windowSize(part) + " pixels" +
                                      partLabel(layout, index) + " in " + std::to_string(chunks) +
                                      " chunks cannot fit in a file of " +
                                      std::to_string(fileSize) + " bytes" + kDamagedOrCut);
        }
        exr_compression_t compression = EXR_COMPRESSION_NONE;
        exr_get_compression(context.get(), index, &compression);
        const std::uint64_t expansion = largestExpansion(compression);
        if (!part.deep && channelLists[std::size_t(index)] &&
            pixelBytes(*channelLists[std::size_t(index)], part) / expansion > fileSize) {
            failFile(file.path(), "a data window of " + windowSize(part) + " pixels" +
                                      partLabel(layout, index) + " cannot fit in a file of " +
                                      std::to_string(fileSize) + " bytes" + kDamagedOrCut);
        }
    }
    return layout;
}

}  // namespace tandrel
