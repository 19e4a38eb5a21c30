// TIFF maps: one grey image of 32-bit floats in strips. The first image
// directory is parsed here before libtiff sees the file, so that a size the
// file could never hold is refused before libtiff sizes its strip tables
// and buffers from it.
#include "map_readers.hpp"

#include "tandrel/failure.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace tandrel {

using namespace map_checks;

namespace {

// A value of -1 means the tag was absent or had an integer type that is not read; readTiffMap
// refuses a negative width or height. Compression starts at 1, the TIFF default of no compression,
// because a file may leave that tag out.
struct Directory {
    std::int64_t width = -1;
    std::int64_t height = -1;
    std::int64_t compression = 1;
};

// Byte i is weighted by its place in the file's order, whatever the host's: 2A 00 little-endian
// and 00 2A big-endian both give 42. The count may be at most 8, and the caller checks that the
// bytes exist.
std::uint64_t readUnsigned(const unsigned char* bytes, int count, bool bigEndian) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        const int shift = 8 * (bigEndian ? count - 1 - i : i);
        value |= std::uint64_t(bytes[i]) << shift;
    }
    return value;
}

// The size and coding the first directory declares; classic and BigTIFF.
Directory firstDirectory(const std::string& path, const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    if (size < 8 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
        failFile(path, "not a TIFF file");
    }
    const bool big = data[0] == 'M';
    const std::uint64_t version = readUnsigned(data + 2, 2, big);
    if (version != 42 && version != 43) failFile(path, "not a TIFF file");
    const bool bigTiff = version == 43;
    const int offsetBytes = bigTiff ? 8 : 4;
    const int countBytes = bigTiff ? 8 : 2;
    const std::size_t entryBytes = bigTiff ? 20 : 12;
    // BigTIFF keeps its first directory offset in bytes 8 to 15, beyond the 8 bytes already
    // checked.
    if (bigTiff && size < 16) failFile(path, "truncated inside its header");
    const std::uint64_t first = readUnsigned(data + (bigTiff ? 8 : 4), offsetBytes, big);
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (first > size || size - first < std::uint64_t(countBytes)) {
        failFile(path, "damaged header: the first directory lies outside the file");
    }
    const std::uint64_t entries = readUnsigned(data + first, countBytes, big);
    // Dividing the space left avoids multiplying a 64-bit count from the file, which could
    // overflow. With 200 bytes and a classic directory at 8, 190 bytes remain, so at most 15
    // entries of 12 bytes pass.
    if (entries > (size - first - countBytes) / entryBytes) {
        failFile(path, "damaged header: the first directory runs past the end of the file");
    }
    Directory directory;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const unsigned char* entry = data + first + countBytes + i * entryBytes;
        const std::uint64_t tag = readUnsigned(entry, 2, big);
        const std::uint64_t type = readUnsigned(entry + 2, 2, big);
        // The value follows a 2-byte tag, a 2-byte type and a count of 4 or 8 bytes: offset 8 in a
        // classic entry, 12 in a BigTIFF one.
        const unsigned char* value = entry + 4 + (bigTiff ? 8 : 4);
        std::int64_t number = -1;
        if (type == 3) number = std::int64_t(readUnsigned(value, 2, big));  // SHORT
        if (type == 4) number = std::int64_t(readUnsigned(value, 4, big));  // LONG
        if (type == 16)
            number = std::int64_t(readUnsigned(value, 8, big) >> 1);  // LONG8, kept positive
        // When a tag is repeated the last entry wins; readTiffMap later compares the size with
        // libtiff's own reading.
        if (tag == 256) directory.width = number;
        if (tag == 257) directory.height = number;
        if (tag == 259) directory.compression = number;
    }
    return directory;
}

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

// libtiff reports through handlers that would print; the first message is
// kept for the one error line.
thread_local std::string* tiffMessage = nullptr;
void keepTiffError(const char*, const char* format, va_list arguments) {
    // Later errors are usually consequences of the first, so only that one is kept; with no
    // message registered on this thread the text is dropped.
    if (!tiffMessage || !tiffMessage->empty()) return;
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    *tiffMessage = text;
}
}

// Holds the handlers for one scope and puts the previous ones back on any exit, exceptions
// included. The message passed in must outlive it.
class QuietTiff {
  public:
    explicit QuietTiff(std::string& message)
        : error_(TIFFSetErrorHandler(keepTiffError)), warning_(TIFFSetWarningHandler(nullptr)) {
        tiffMessage = &message;
    }
    ~QuietTiff() {
        TIFFSetErrorHandler(error_);
        TIFFSetWarningHandler(warning_);
        tiffMessage = nullptr;
    }
    // A copy would restore the handlers a second time.
    QuietTiff(const QuietTiff&) = delete;
    QuietTiff& operator=(const QuietTiff&) = delete;

  private:
    TIFFErrorHandler error_;
    TIFFErrorHandler warning_;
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

LoadedMap readTiffMap(const MapSource& source) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    const std::string bytes = readAll(file);
    const Directory directory = firstDirectory(path, bytes);
    if (directory.width < 0 || directory.height < 0) {
        failFile(path, "damaged header: no image width or height");
    }
    const std::uint64_t expansion = largestExpansion(directory.compression);
    if (expansion == 0) {
        failFile(path, "TIFF compression " + std::to_string(directory.compression) +
                           " is not read (maps are read uncompressed, PackBits, LZW or Deflate)");
    }
    checkDeclaredSize(path, directory.width, directory.height, sizeof(float), bytes.size(),
                      expansion);

    std::string message;
    // Captures the message by reference, so each failure carries whatever libtiff has reported by
    // then.
    const auto fail = [&](const std::string& reason) {
        failFile(path, reason + (message.empty() ? "" : ": " + message));
    };
    // Declaration order matters: the handle is destroyed first, while the memory file, its bytes
    // and the quiet handlers that TIFFClose may use still exist.
    QuietTiff quiet(message);
    MemoryFile memory{&bytes};
    // In the mode, "r" opens for reading and "m" turns off memory mapping.
    TiffHandle tiff(TIFFClientOpen("map", "rm", &memory, memoryRead, memoryWrite, memorySeek,
                                   memoryClose, memorySize, memoryMap, memoryUnmap));
    if (!tiff.get()) fail("damaged TIFF file");
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 1, bits = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    // Agreement here means that the size checked against the file's length is also the one
    // allocated below.
    if (std::int64_t(width) != directory.width || std::int64_t(height) != directory.height) {
        fail("damaged header (its size reads two ways)");
    }
    if (samples != 1 || bits != 32 || format != SAMPLEFORMAT_IEEEFP) {
        failFile(path, "holds " + std::to_string(samples) + " sample(s) of " +
                           std::to_string(bits) + "-bit " +
                           (format == SAMPLEFORMAT_IEEEFP ? "float" : "integer") +
                           " a pixel; maps are one 32-bit float");
    }
    if (TIFFIsTiled(tiff.get())) failFile(path, "a tiled TIFF; maps are read from strips");
    // Each scanline is decoded straight into its image row, so it must fill it exactly: 640 pixels
    // need 2560 bytes, and a longer line would overrun the row.
    if (std::uint64_t(TIFFScanlineSize64(tiff.get())) != std::uint64_t(width) * sizeof(float)) {
        fail("damaged header (rows of an unexpected size)");
    }
    LoadedMap loaded;
    loaded.values.assign(width, height, 1, 1);
    // Rows are read in ascending order because a compressed strip can only be decoded from its
    // start.
    for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff.get(), loaded.values.data(0, int(y)), y, 0) < 0) {
            fail("damaged pixel data in row " + std::to_string(y));
        }
    }
    // This moves libtiff to the next directory, so it must come after the last row is read;
    // success means a second image exists.
    if (TIFFReadDirectory(tiff.get())) failFile(path, "holds more than one image; a map is one");
    return loaded;
}

}  // namespace tandrel
