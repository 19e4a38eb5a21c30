#include "zip_blocks.hpp"

#include <libdeflate.h>

#include <climits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TANDREL_ZIP_AVX2 1
#endif

namespace tandrel {

ZipBlockDecoder::~ZipBlockDecoder() {
    if (decompressor_) libdeflate_free_decompressor(decompressor_);
}

bool ZipBlockDecoder::decode(const std::uint8_t* packed, std::size_t packedSize, std::size_t size) {
    // The zlib header, as zlib checks it: deflate, a window of at most
    // 32 KiB, the check bits, and no preset dictionary.
    if (packedSize < 2 + 4 || size == 0 || size > UINT_MAX || packedSize > UINT_MAX) return false;
    const unsigned method = packed[0], flags = packed[1];
    if ((method & 0x0f) != 8 || (method >> 4) > 7 || (method * 256 + flags) % 31 != 0 ||
        (flags & 0x20) != 0) {
        return false;
    }
    if (!decompressor_) decompressor_ = libdeflate_alloc_decompressor();
    if (!decompressor_) return false;
    inflated_.resize(size);
    out_.resize(size);
    // The deflate stream after the two-byte header, to its last block.
    std::size_t read = 0, written = 0;
    if (libdeflate_deflate_decompress_ex(decompressor_, packed + 2, packedSize - 2,
                                         inflated_.data(), size, &read,
                                         &written) != LIBDEFLATE_SUCCESS ||
        written != size) {
        return false;
    }
    const std::size_t left = packedSize - 2 - read;
    // The Adler-32 checksum of the inflated bytes follows, most significant
    // byte first.
    if (left < 4) return false;
    const std::uint8_t* sum = packed + 2 + read;
    const std::uint32_t stored = std::uint32_t(sum[0]) << 24 | std::uint32_t(sum[1]) << 16 |
                                 std::uint32_t(sum[2]) << 8 | std::uint32_t(sum[3]);
    if (libdeflate_adler32(1, inflated_.data(), size) != stored) return false;
    undoZipPredictor(inflated_.data(), size);
    interleaveZipHalves(inflated_.data(), size, out_.data());
    return true;
}

#if TANDREL_ZIP_AVX2
namespace {

// The 16-byte steps below on 32 bytes: each half's sums, then the first
// half's last sum added to the second half, and the 32 bytes' last sum
// broadcast for the next carry. From the start of the bytes; returns how
// many it undid.
__attribute__((target("avx2"))) std::size_t undoPredictor32(std::uint8_t* bytes, std::size_t size) {
    const __m256i bias = _mm256_set1_epi8(char(-128));
    const __m256i lastByte = _mm256_set1_epi8(15);
    __m256i carried = _mm256_set1_epi8(char(128));
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        __m256i v =
            _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)), bias);
        v = _mm256_add_epi8(v, _mm256_slli_si256(v, 1));
        v = _mm256_add_epi8(v, _mm256_slli_si256(v, 2));
        v = _mm256_add_epi8(v, _mm256_slli_si256(v, 4));
        v = _mm256_add_epi8(v, _mm256_slli_si256(v, 8));
        // Each half's last sum over its 16 bytes; the first one's, moved to
        // the second half (the first half gets zeros), completes the sums.
        const __m256i halfSums = _mm256_shuffle_epi8(v, lastByte);
        v = _mm256_add_epi8(v, _mm256_permute2x128_si256(halfSums, halfSums, 0x08));
        const __m256i last = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, lastByte), 0xff);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + i), _mm256_add_epi8(v, carried));
        carried = _mm256_add_epi8(carried, last);
    }
    return i;
}

}  // namespace
#endif

void undoZipPredictor(std::uint8_t* bytes, std::size_t size, bool widest) {
    // A running sum of (byte - 128) from a start of 128: the first byte
    // stays, each later one adds to the one before it.
    std::size_t i = 0;
#if TANDREL_ZIP_AVX2
    if (widest && __builtin_cpu_supports("avx2")) i = undoPredictor32(bytes, size);
#else
    (void)widest;
#endif
    // The carry is the last byte undone.
    std::uint8_t carry = i > 0 ? bytes[i - 1] : 128;
#if defined(__SSE2__)
    // Sums within 16 bytes do not depend on the bytes before them; only the
    // carry, the last sum broadcast to every byte, runs from one to the next.
    // The next carry is this one plus the 16 bytes' own last sum broadcast,
    // so that one addition, not the broadcast, is all that waits for it.
    const __m128i bias = _mm_set1_epi8(char(-128));
    __m128i carried = _mm_set1_epi8(char(carry));
    for (; i + 16 <= size; i += 16) {
        __m128i v =
            _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), bias);
        v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
        const __m128i high = _mm_shufflehi_epi16(_mm_unpackhi_epi8(v, v), 0xff);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_add_epi8(v, carried));
        carried = _mm_add_epi8(carried, _mm_unpackhi_epi64(high, high));
    }
    if (i > 0) carry = bytes[i - 1];
#endif
    for (; i < size; ++i) {
        carry = std::uint8_t(carry + bytes[i] - 128);
        bytes[i] = carry;
    }
}

void interleaveZipHalves(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    // The first half (one byte longer when the size is odd) holds the even
    // bytes, the second the odd ones.
    const std::uint8_t* even = in;
    const std::uint8_t* odd = in + (size + 1) / 2;
    const std::size_t pairs = size / 2;
    std::size_t k = 0;
#if defined(__SSE2__)
    for (; k + 16 <= pairs; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; k < pairs; ++k) {
        out[2 * k] = even[k];
        out[2 * k + 1] = odd[k];
    }
    if (size % 2 != 0) out[size - 1] = even[pairs];
}

}  // namespace tandrel
