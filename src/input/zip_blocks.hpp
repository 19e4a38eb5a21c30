// ZIP-coded blocks decoded here instead of by OpenEXR's core library: the
// same bytes, with the checksum and the predictor in vector code, undone
// only for the samples asked for; and the stored samples' conversion to
// floats, which blocks of every coding share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct libdeflate_decompressor;

namespace tandrel {

// How a channel stores its samples (little-endian).
enum class StoredSample : std::uint8_t { half, float32, uint32 };

// `count` samples as a block stores them into floats: a half bit for bit as
// Imath's half converts it (every value exact, a NaN's payload kept), a
// float's bytes as they are, a uint to its nearest float.
// `widest` false takes the plain loops, as on a processor without AVX2 and
// F16C (for the tests of both).
void storeSamples(const std::uint8_t* from, std::size_t count, StoredSample type, float* to,
                  bool widest = true);
void halfSamplesToFloats(const std::uint8_t* from, std::size_t count, float* to,
                         bool widest = true);

// One channel's samples on one line of a block: where its bytes start in
// the block's pixels in storage order (an even offset: every sample takes
// 2 or 4 bytes), and where its floats go.
struct SampleRun {
    std::size_t offset;
    std::size_t count;
    StoredSample type;
    float* to;
};

// One per decoding thread: libdeflate's decompressor and the block's
// inflated bytes.
class ZipBlockDecoder {
  public:
    ZipBlockDecoder() = default;
    ~ZipBlockDecoder();
    ZipBlockDecoder(const ZipBlockDecoder&) = delete;
    ZipBlockDecoder& operator=(const ZipBlockDecoder&) = delete;

    // Inflates a zlib stream of ZIP-coded pixels into exactly `size` bytes,
    // kept in this object for store(). False, with nothing reported, when
    // the stream is anything but a well-formed zlib stream of `size` bytes
    // with a matching checksum: the caller then lets the library decode
    // the block and report what is wrong in its own words.
    // libdeflate inflates the deflate stream (the same bytes as zlib in
    // the library, in about half the time); the checks zlib makes on the
    // stream's header and checksum are made by this code.
    bool decode(const std::uint8_t* packed, std::size_t packedSize, std::size_t size);

    // The runs' samples of the block decode() inflated, as storeZipRuns
    // stores them.
    void store(std::span<const SampleRun> runs) const;

  private:
    libdeflate_decompressor* decompressor_ = nullptr;
    std::vector<std::uint8_t> inflated_;
};

// The two steps after inflating: the predictor (each byte the previous
// one's sum with it, less 128) undone in place, and the two halves of the
// bytes interleaved into `out`. The decoder takes the shorter way below;
// these are its step-by-step reference.
// `widest` false keeps to 16 bytes at a time, as on a processor without
// AVX2 (for the tests of both).
void undoZipPredictor(std::uint8_t* bytes, std::size_t size, bool widest = true);
void interleaveZipHalves(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

// The samples of `runs` (in increasing offsets, within the block, none
// overlapping) from a block's `size` inflated bytes, still predicted and
// in halves: the same floats as undoing the predictor, interleaving and
// storing each run, with neither step made over the bytes of other
// channels. A byte's undone value is 128 plus the sum of (each byte up to
// it - 128), mod 256: the bytes before a run are only added up, and the
// predictor is undone, the halves interleaved and the samples converted
// for the run's bytes alone, in one pass.
void storeZipRuns(const std::uint8_t* inflated, std::size_t size, std::span<const SampleRun> runs,
                  bool widest = true);

}  // namespace tandrel
