// TIFF maps: one grey image of 32-bit floats in strips. libtiff parses the
// file from memory, every read bounded by the file's bytes, under a cap on
// any one allocation it makes (TIFFOpenOptionsSetMaxSingleMemAlloc): the
// most a map the file could hold needs, so that a directory declaring a
// size the file could never hold is refused before libtiff sizes its strip
// tables and buffers from it. The map's own memory is checked against the
// file's size before it is allocated, as for every format.
#include "map_readers.hpp"

#include "tandrel/family/failure.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

namespace tandrel {

using namespace map_checks;

namespace {

// Decoded bytes per stored byte, at most, for the codings read.
std::uint64_t largestExpansion(std::int64_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
        return 1;
    case COMPRESSION_PACKBITS:
        return 64;  // 128 equal bytes in 2
    case COMPRESSION_LZW:
        return 4096 * 8 / 9;  // a 4096-byte string in one 9-bit code
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return 1032;
    default:
        return 0;
    }
}

// Borrows the file's bytes, so the string must outlive the TIFF handle that reads through it. The
// position may lie past the end.
struct MemoryFile {
    const std::string* bytes;
    std::uint64_t position = 0;
};

extern "C" {
tmsize_t memoryRead(thandle_t handle, void* data, tmsize_t size) {
    auto& file = *static_cast<MemoryFile*>(handle);
    const std::uint64_t length = file.bytes->size();
    // Clamping the start makes a read past the end return 0 bytes instead of wrapping the length
    // left.
    const std::uint64_t from = std::min(file.position, length);
    const std::uint64_t count = std::min<std::uint64_t>(std::uint64_t(size), length - from);
    std::memcpy(data, file.bytes->data() + from, count);
    file.position = from + count;
    return tmsize_t(count);
}
tmsize_t memoryWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto& file = *static_cast<MemoryFile*>(handle);
    const toff_t base = whence == SEEK_CUR   ? file.position
                        : whence == SEEK_END ? file.bytes->size()
                                             : 0;
    // toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps it back.
    file.position = base + offset;
    return file.position;
}
int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes->size(); }
// Zero tells libtiff that no mapping is available, so it reads through memoryRead.
int memoryMap(thandle_t, void**, toff_t*) { return 0; }
void memoryUnmap(thandle_t, void*, toff_t) {}

// libtiff's messages for this file, through the handlers its options give
// each open file (never the process-wide ones, which a reader on another
// thread would share): the first error is kept for the one error line,
// warnings are dropped.
int keepTiffError(TIFF*, void* message, const char*, const char* format, va_list arguments) {
    auto& kept = *static_cast<std::string*>(message);
    if (kept.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, arguments);
        kept = text;
    }
    return 1;
}
int dropTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
}

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Owns the TIFF and closes it on every exit; null, from a failed open, is accepted and skipped.
class TiffHandle {
  public:
    explicit TiffHandle(TIFF* tiff) : tiff_(tiff) {}
    ~TiffHandle() {
        if (tiff_) TIFFClose(tiff_);
    }
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;
    TIFF* get() const { return tiff_; }

  private:
    TIFF* tiff_;
};

}  // namespace

// The most libtiff may allocate at once for a file of `bytes` bytes: a map's
// rows decoded from all of them at the largest expansion of any coding read,
// and never less than a small file's strip tables need.
tmsize_t largestAllocation(std::uint64_t bytes) {
    constexpr std::uint64_t kLargestExpansion = 1032;  // Deflate's
    constexpr std::uint64_t kSmallest = std::uint64_t{1} << 16;
    constexpr std::uint64_t kLargest = std::uint64_t{1} << 34;  // 2^31 floats and more
    return tmsize_t(std::clamp(bytes * kLargestExpansion, kSmallest, kLargest));
}

namespace {

// Whole numbers of `bits` in a row, as floats (one rounding each).
void integersToFloats(const unsigned char* row, std::uint32_t width, int bits, bool isSigned,
                      float* out) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned char* at = row + std::size_t(x) * std::size_t(bits / 8);
        if (bits == 8) {
            out[x] = isSigned ? float(std::int8_t(at[0])) : float(at[0]);
        } else if (bits == 16) {
            std::uint16_t value;
            std::memcpy(&value, at, 2);
            out[x] = isSigned ? float(std::int16_t(value)) : float(value);
        } else {
            std::uint32_t value;
            std::memcpy(&value, at, 4);
            out[x] = isSigned ? float(std::int32_t(value)) : float(value);
        }
    }
}

// A map's TIFF (32-bit floats), or with `integers` a frame's, whose samples
// may also be 8, 16 or 32-bit whole numbers, signed or not.
LoadedMap readTiff(const MapSource& source, bool integers) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    const std::string bytes = readAll(file);
    if (bytes.size() < 8 || !(bytes.starts_with("II*\0") || bytes.starts_with("MM\0*") ||
                              bytes.starts_with("II+\0") || bytes.starts_with("MM\0+"))) {
        failFile(path, "not a TIFF file");
    }
    // Where the first directory starts, the header's last field: said here in
    // the family's words (libtiff says only that it cannot read a count).
    const bool bigTiff = bytes[2] == '+' || bytes[3] == '+';
    const std::size_t fieldBytes = bigTiff ? 8 : 4;
    if (bytes.size() < 2 * fieldBytes) failFile(path, "truncated inside its header");
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < fieldBytes; ++i) {
        const std::size_t at = bytes[0] == 'I' ? fieldBytes + fieldBytes - 1 - i : fieldBytes + i;
        first = first << 8 | static_cast<unsigned char>(bytes[at]);
    }
    if (first >= bytes.size())
        failFile(path, "damaged header: the first directory lies outside the file");

    std::string message;
    const auto fail = [&](const std::string& reason) {
        failFile(path, reason + (message.empty() ? "" : ": " + message));
    };
    const std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), largestAllocation(bytes.size()));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepTiffError, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropTiffWarning, nullptr);
    MemoryFile memory{&bytes};
    TiffHandle tiff(TIFFClientOpenExt("map", "rm", &memory, memoryRead, memoryWrite, memorySeek,
                                      memoryClose, memorySize, memoryMap, memoryUnmap,
                                      options.get()));
    if (!tiff.get()) fail("damaged TIFF file");
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 1, bits = 0, format = SAMPLEFORMAT_UINT;
    std::uint16_t compression = COMPRESSION_NONE;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)) {
        failFile(path, "damaged header: no image width or height");
    }
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    const std::uint64_t expansion = largestExpansion(compression);
    if (expansion == 0) {
        failFile(path, "TIFF compression " + std::to_string(compression) +
                           " is not read (maps are read uncompressed, PackBits, LZW or Deflate)");
    }
    const bool wholeNumbers = integers && samples == 1 &&
                              (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT) &&
                              (bits == 8 || bits == 16 || bits == 32);
    const std::uint64_t sampleBytes = wholeNumbers ? bits / 8 : sizeof(float);
    checkDeclaredSize(path, width, height, sampleBytes, bytes.size(), expansion);
    if (!wholeNumbers && (samples != 1 || bits != 32 || format != SAMPLEFORMAT_IEEEFP)) {
        failFile(path, "holds " + std::to_string(samples) + " sample(s) of " +
                           std::to_string(bits) + "-bit " +
                           (format == SAMPLEFORMAT_IEEEFP ? "float" : "integer") + " a pixel; " +
                           (integers ? "frames are one 8, 16 or 32-bit whole number or 32-bit "
                                       "float"
                                     : "maps are one 32-bit float"));
    }
    if (TIFFIsTiled(tiff.get())) failFile(path, "a tiled TIFF; maps are read from strips");
    if (std::uint64_t(TIFFScanlineSize64(tiff.get())) != std::uint64_t(width) * sampleBytes) {
        fail("damaged header (rows of an unexpected size)");
    }
    LoadedMap loaded;
    loaded.values.assign(width, height, 1, 1);
    std::vector<unsigned char> row(wholeNumbers ? std::size_t(width) * sampleBytes : 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        float* values = loaded.values.data(0, int(y));
        if (TIFFReadScanline(tiff.get(), wholeNumbers ? row.data() : static_cast<void*>(values), y,
                             0) < 0) {
            fail("damaged pixel data in row " + std::to_string(y));
        }
        if (wholeNumbers) {
            integersToFloats(row.data(), width, bits, format == SAMPLEFORMAT_INT, values);
        }
    }
    if (TIFFReadDirectory(tiff.get())) failFile(path, "holds more than one image; a map is one");
    return loaded;
}

}  // namespace

LoadedMap readTiffMap(const MapSource& source) { return readTiff(source, false); }

LoadedMap readTiffFrame(const MapSource& source) { return readTiff(source, true); }

}  // namespace tandrel
