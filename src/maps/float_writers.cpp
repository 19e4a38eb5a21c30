// The exact float formats tandrel writes itself, byte for byte.
#include "writers.hpp"

#include <bit>
#include <memory>
#include <string>
#include <vector>

namespace tandrel {

namespace {

// Whole rows of floats as they lie in memory, or byte-swapped into a
// buffer of its own where the format wants little-endian and the machine
// is not (never the caller's memory).
class FloatRows : public RowWriter {
  public:
    FloatRows(int width, bool littleEndian, std::FILE* out)
        : width_(static_cast<std::size_t>(width)),
          swap_(littleEndian && std::endian::native != std::endian::little),
          out_(out) {}
    void write(const float* rows, std::size_t rowCount) override {
        const std::size_t count = rowCount * width_;
        if (!swap_) {
            std::fwrite(rows, sizeof(float), count, out_);
            return;
        }
        std::vector<float> swapped(rows, rows + count);
        cimg_library::cimg::invert_endianness(swapped.data(), swapped.size());
        std::fwrite(swapped.data(), sizeof(float), count, out_);
    }

  private:
    std::size_t width_;
    bool swap_;
    std::FILE* out_;
};

}  // namespace

void writeWhole(RowWriterMaker rows, const Image& map, const MapInfo& info, std::FILE* out) {
    const std::unique_ptr<RowWriter> writer = rows(map.width(), map.height(), info, out);
    writer->write(map.data(), static_cast<std::size_t>(map.height()));
    writer->finish();
}

std::unique_ptr<RowWriter> rawRows(int width, int, const MapInfo&, std::FILE* out) {
    return std::make_unique<FloatRows>(width, false, out);
}

std::unique_ptr<RowWriter> cimgRows(int width, int height, const MapInfo&, std::FILE* out) {
    const char* byteOrder = std::endian::native == std::endian::little ? "little" : "big";
    std::fprintf(out, "%u %s %s_endian\n", 1u, "float", byteOrder);
    std::fprintf(out, "%u %u %u %u\n", unsigned(width), unsigned(height), 1u, 1u);
    return std::make_unique<FloatRows>(width, false, out);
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
    return std::make_unique<FloatRows>(width, true, out);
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

}  // namespace tandrel
