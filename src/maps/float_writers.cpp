// The exact float formats tandrel writes itself, byte for byte.
#include "writers.hpp"

#include <bit>
#include <string>

namespace tandrel {

namespace {

std::size_t pixelCount(const Image& map) {
    return static_cast<std::size_t>(map.width()) * static_cast<std::size_t>(map.height());
}

}  // namespace

void writeRaw(const Image& map, const MapInfo&, std::FILE* out) {
    std::fwrite(map.data(), sizeof(float), pixelCount(map), out);
}

void writeCimg(const Image& map, const MapInfo& info, std::FILE* out) {
    const char* byteOrder = std::endian::native == std::endian::little ? "little" : "big";
    std::fprintf(out, "%u %s %s_endian\n", 1u, "float", byteOrder);
    std::fprintf(out, "%u %u %u %u\n", map.width(), map.height(), 1u, 1u);
    writeRaw(map, info, out);
}

// NumPy's array file, version 1.0: numpy.load gives the (H, W) float32 map.
void writeNpy(const Image& map, const MapInfo& info, std::FILE* out) {
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                         std::to_string(map.height()) + ", " + std::to_string(map.width()) + "), }";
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
    if constexpr (std::endian::native == std::endian::little) {
        writeRaw(map, info, out);
    } else {
        Image swapped(map, false);  // never the caller's memory
        cimg_library::cimg::invert_endianness(swapped.data(), swapped.size());
        writeRaw(swapped, info, out);
    }
}

}  // namespace tandrel
