// The exact float formats tandrel writes itself, byte for byte.
#include "writers.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

namespace tandrel {

namespace {

// Whole rows of floats as they lie in memory, or byte-swapped into a
// buffer of its own where the format wants little-endian and the machine
// is not (never the caller's memory). The file's blocks are reserved first:
// its size is known once the header is written, and so is where each row
// lies (writeAt).
class FloatRows : public RowWriter {
  public:
    FloatRows(int width, int height, bool littleEndian, std::FILE* out)
        : width_(static_cast<std::size_t>(width)),
          swap_(littleEndian && std::endian::native != std::endian::little),
          out_(out) {
        // A stream on no file is no failure of the writes: errno kept.
        const int saved = errno;
        descriptor_ = ::fileno(out);
        rowsStart_ = std::ftell(out);
        errno = saved;
        reserveFileSpace(out, std::uint64_t(width_) * std::uint64_t(height) * sizeof(float));
    }
    void write(const float* rows, std::size_t rowCount) override {
        const std::size_t count = rowCount * width_;
        if (!swap_) {
            std::fwrite(rows, sizeof(float), count, out_);
            return;
        }
        const std::vector<float> swapped = swappedRows(rows, count);
        std::fwrite(swapped.data(), sizeof(float), count, out_);
    }
    bool placesRows() const override { return descriptor_ >= 0 && rowsStart_ >= 0; }
    int writeAt(const float* rows, std::size_t first, std::size_t rowCount) override {
        const std::size_t count = rowCount * width_;
        std::vector<float> swapped;
        if (swap_) swapped = swappedRows(rows, count);
        const char* bytes = reinterpret_cast<const char*>(swap_ ? swapped.data() : rows);
        std::uint64_t offset = std::uint64_t(rowsStart_) + first * width_ * sizeof(float);
        for (std::size_t left = count * sizeof(float); left > 0;) {
            if (offset > std::uint64_t(std::numeric_limits<off_t>::max())) return EFBIG;
            const ssize_t done = ::pwrite(descriptor_, bytes, left, off_t(offset));
            if (done < 0 && errno == EINTR) continue;
            if (done < 0) return errno;
            if (done == 0) return EIO;
            bytes += done;
            offset += std::uint64_t(done);
            left -= std::size_t(done);
        }
        return 0;
    }

  private:
    static std::vector<float> swappedRows(const float* rows, std::size_t count) {
        std::vector<float> swapped(rows, rows + count);
        cimg_library::cimg::invert_endianness(swapped.data(), swapped.size());
        return swapped;
    }

    std::size_t width_;
    bool swap_;
    std::FILE* out_;
    int descriptor_ = -1;
    long rowsStart_ = -1;  // -1 when the stream cannot tell
};

// PFM's rows go bottom to top. Its size is known, so each group of rows is
// written where it lies in the file, its rows reversed and big-endian in
// blocks of about 1 MiB; the blocks of a group go from its last row up, one
// after another in the file, so a whole map is written without a seek.
class PfmRows : public RowWriter {
  public:
    PfmRows(int width, int height, std::FILE* out)
        : width_(static_cast<std::size_t>(width)),
          height_(static_cast<std::size_t>(height)),
          out_(out) {
        const int header = std::fprintf(out, "Pf\n%u %u\n1.0\n", unsigned(width), unsigned(height));
        dataStart_ = header > 0 ? static_cast<std::uint64_t>(header) : 0;
        streamPosition_ = dataStart_;
        reserveFileSpace(out, height_ * rowBytes());
    }
    void write(const float* rows, std::size_t rowCount) override {
        const std::size_t rowsPerBlock = std::max<std::size_t>(1, kBlockBytes / rowBytes());
        block_.resize(std::min(rowsPerBlock, rowCount) * width_);
        // Rows [nextRow_, nextRow_ + rowCount); `below` is one past the
        // lowest row of the group not yet written.
        for (std::size_t below = nextRow_ + rowCount; below > nextRow_;) {
            const std::size_t count = std::min(rowsPerBlock, below - nextRow_);
            float* reversed = block_.data();
            for (std::size_t row = below; row-- > below - count; reversed += width_) {
                std::copy_n(rows + (row - nextRow_) * width_, width_, reversed);
            }
            if (std::endian::native == std::endian::little) {
                cimg_library::cimg::invert_endianness(block_.data(), count * width_);
            }
            const std::uint64_t offset = dataStart_ + (height_ - below) * rowBytes();
            if (offset != streamPosition_) seekStream(out_, offset);
            std::fwrite(block_.data(), sizeof(float), count * width_, out_);
            streamPosition_ = offset + count * rowBytes();
            below -= count;
        }
        nextRow_ += rowCount;
    }
    void finish() override {
        const std::uint64_t end = dataStart_ + height_ * rowBytes();
        if (streamPosition_ != end) seekStream(out_, end);
    }

  private:
    static constexpr std::size_t kBlockBytes = 1 << 20;
    std::size_t rowBytes() const { return width_ * sizeof(float); }

    std::size_t width_;
    std::size_t height_;
    std::FILE* out_;
    std::uint64_t dataStart_ = 0;
    std::uint64_t streamPosition_ = 0;  // from the file's start, as the stream stands
    std::size_t nextRow_ = 0;
    std::vector<float> block_;
};

}  // namespace

void seekStream(std::FILE* out, std::uint64_t offset) {
    if (offset > std::uint64_t(std::numeric_limits<off_t>::max()) ||
        ::fseeko(out, static_cast<off_t>(offset), SEEK_SET) != 0) {
        throw std::system_error(errno, std::generic_category());
    }
}

void ValueRange::add(const float* values, std::size_t count) {
    if (count == 0) return;
    if (!seen) {
        smallest = largest = values[0];
        seen = true;
    }
    for (const float* value = values; value != values + count; ++value) {
        if (*value > largest) largest = *value;
        if (*value < smallest) smallest = *value;
    }
}

void writeWhole(RowWriterMaker rows, const Image& map, const MapInfo& info, std::FILE* out) {
    const std::unique_ptr<RowWriter> writer = rows(map.width(), map.height(), info, out);
    writer->write(map.data(), static_cast<std::size_t>(map.height()));
    writer->finish();
}

std::unique_ptr<RowWriter> rawRows(int width, int height, const MapInfo&, std::FILE* out) {
    return std::make_unique<FloatRows>(width, height, false, out);
}

std::unique_ptr<RowWriter> cimgRows(int width, int height, const MapInfo&, std::FILE* out) {
    const char* byteOrder = std::endian::native == std::endian::little ? "little" : "big";
    std::fprintf(out, "%u %s %s_endian\n", 1u, "float", byteOrder);
    std::fprintf(out, "%u %u %u %u\n", unsigned(width), unsigned(height), 1u, 1u);
    return std::make_unique<FloatRows>(width, height, false, out);
}

// NumPy's array file, version 1.0: numpy.load gives the (H, W) float32 map.
std::unique_ptr<RowWriter> npyRows(int width, int height, const MapInfo&, std::FILE* out) {
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                         std::to_string(height) + ", " + std::to_string(width) + "), }";
    // Magic (6), version (2) and length (2) come first; numpy pads the whole
    // preamble with spaces and a final newline to a multiple of 64 bytes.
    constexpr std::size_t kPreamble = 10;
    constexpr std::size_t kAlignment = 64;
    const std::size_t unpadded = kPreamble + header.size() + 1;
    header.append((kAlignment - unpadded % kAlignment) % kAlignment, ' ');
    header += '\n';
    const std::size_t length = header.size();
    const unsigned char preamble[kPreamble] = {0x93,
                                               'N',
                                               'U',
                                               'M',
                                               'P',
                                               'Y',
                                               1,
                                               0,
                                               static_cast<unsigned char>(length & 0xff),
                                               static_cast<unsigned char>(length >> 8)};
    std::fwrite(preamble, 1, kPreamble, out);
    std::fwrite(header.data(), 1, header.size(), out);
    return std::make_unique<FloatRows>(width, height, true, out);
}

std::unique_ptr<RowWriter> pfmRows(int width, int height, const MapInfo&, std::FILE* out) {
    return std::make_unique<PfmRows>(width, height, out);
}

// INRIMAGE-4: a header of 256 bytes padded with newlines, then the floats in
// the machine's byte order, which the header names.
std::unique_ptr<RowWriter> inrRows(int width, int height, const MapInfo&, std::FILE* out) {
    constexpr std::size_t kHeaderBytes = 256;
    constexpr std::string_view kEnd = "##}\n";
    char header[kHeaderBytes + 1];
    const int used = std::snprintf(
        header, sizeof header,
        "#INRIMAGE-4#{\nXDIM=%u\nYDIM=%u\nZDIM=1\nVDIM=1\nTYPE=float\nPIXSIZE=32 bits\nCPU=%s\n",
        unsigned(width), unsigned(height),
        std::endian::native == std::endian::little ? "decm" : "sun");
    const std::size_t filled =
        std::clamp<std::size_t>(std::size_t(std::max(used, 0)), 0, kHeaderBytes - kEnd.size());
    std::memset(header + filled, '\n', kHeaderBytes - kEnd.size() - filled);
    std::memcpy(header + kHeaderBytes - kEnd.size(), kEnd.data(), kEnd.size());
    std::fwrite(header, 1, kHeaderBytes, out);
    return std::make_unique<FloatRows>(width, height, false, out);
}

void writeRaw(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(rawRows, map, info, out);
}
void writeCimg(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(cimgRows, map, info, out);
}
void writeNpy(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(npyRows, map, info, out);
}
void writePfm(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(pfmRows, map, info, out);
}
void writeInr(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(inrRows, map, info, out);
}

// CImg's float extension of PNM: a P9 header with the largest value, then
// the floats in the machine's byte order.
void writePnk(const Image& map, const MapInfo&, std::FILE* out) {
    ValueRange range;
    range.add(map.data(), map.size());
    std::fprintf(out, "P9\n%u %u\n%g\n", unsigned(map.width()), unsigned(map.height()),
                 double(range.largest));
    FloatRows(map.width(), map.height(), false, out)
        .write(map.data(), static_cast<std::size_t>(map.height()));
}

// CImg's own format with the floats zlib-compressed (level 6, zlib's
// default) as one stream, whose size the header gives first; the floats
// uncompressed after a plain header where zlib cannot compress them.
void writeCimgz(const Image& map, const MapInfo&, std::FILE* out) {
    const bool little = std::endian::native == std::endian::little;
    // The library names the type "float32" here (tandrel's cimg says "float").
    std::fprintf(out, "%u %s %s_endian\n", 1u, "float32", little ? "little" : "big");
    std::fprintf(out, "%u %u %u %u", unsigned(map.width()), unsigned(map.height()), 1u, 1u);
    // The library's own order: the floats byte-swapped on a big-endian
    // machine, although its header says "big_endian" there.
    std::vector<float> swapped;
    const float* values = map.data();
    if (!little) {
        swapped.assign(map.data(), map.data() + map.size());
        cimg_library::cimg::invert_endianness(swapped.data(), swapped.size());
        values = swapped.data();
    }
    const uLong bytes = uLong(map.size() * sizeof(float));
    // Left uninitialised: only the pages zlib writes are ever touched.
    uLongf compressedBytes = bytes + bytes / 100 + 16;
    const std::unique_ptr<Bytef[]> compressed(new Bytef[compressedBytes]);
    if (compress(compressed.get(), &compressedBytes, reinterpret_cast<const Bytef*>(values),
                 bytes) == Z_OK) {
        std::fprintf(out, " #%lu\n", static_cast<unsigned long>(compressedBytes));
        std::fwrite(compressed.get(), 1, compressedBytes, out);
    } else {
        std::fputc('\n', out);
        std::fwrite(values, sizeof(float), map.size(), out);
    }
}

}  // namespace tandrel
