// ZIP-coded blocks decoded here instead of by OpenEXR's core library: the
// same bytes, with the checksum and the predictor in vector code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_decompressor;

namespace tandrel {

// One per decoding thread: libdeflate's decompressor and the block's
// intermediate bytes.
class ZipBlockDecoder {
  public:
    ZipBlockDecoder() = default;
    ~ZipBlockDecoder();
    ZipBlockDecoder(const ZipBlockDecoder&) = delete;
    ZipBlockDecoder& operator=(const ZipBlockDecoder&) = delete;

    // Decodes a zlib stream of ZIP-coded pixels into exactly `size` bytes
    // (kept in this object, see bytes()). False, with nothing reported,
    // when the stream is anything but a well-formed zlib stream of `size`
    // bytes with a matching checksum: the caller then lets the library
    // decode the block and report what is wrong in its own words.
    // libdeflate inflates the deflate stream (the same bytes as zlib in
    // the library, in about half the time); the checks zlib makes on the
    // stream's header and checksum are made by this code.
    bool decode(const std::uint8_t* packed, std::size_t packedSize, std::size_t size);
    const std::uint8_t* bytes() const { return out_.data(); }

  private:
    libdeflate_decompressor* decompressor_ = nullptr;
    std::vector<std::uint8_t> inflated_;
    std::vector<std::uint8_t> out_;
};

// The two steps after inflating: the predictor (each byte the previous
// one's sum with it, less 128) undone in place, and the two halves of the
// bytes interleaved into `out`.
// `widest` false keeps to 16 bytes at a time, as on a processor without
// AVX2 (for the tests of both).
void undoZipPredictor(std::uint8_t* bytes, std::size_t size, bool widest = true);
void interleaveZipHalves(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

}  // namespace tandrel
