#include "zip_blocks.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define TANDREL_ZIP_AVX2 1
#endif

namespace tandrel {

namespace {

#if TANDREL_ZIP_AVX2
bool haveAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
// AVX2 and F16C (which every processor with AVX2 has): the loops of 32
// pairs, where the halves among them are converted.
bool haveF16c() {
    // From cpuid itself: clang's __builtin_cpu_supports knows no "f16c".
    static const bool f16c = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __builtin_cpu_supports("avx2") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 &&
               (ecx & bit_F16C) != 0;
    }();
    return f16c;
}
// 64 bytes at a time: AVX-512's foundation and its byte and word operations.
bool haveAvx512() {
    static const bool avx512 =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return avx512;
}
#define TANDREL_ZIP_AVX512_TARGET __attribute__((target("avx512f,avx512bw")))
#endif

// A half's bits as the float's bits Imath's table gives: a normal half's
// exponent rebased by 127 - 15, an infinity's or NaN's set to all ones (its
// payload shifted as the table shifts it), a subnormal's value m * 2^-24
// taken in float (m < 1024: exact).
std::uint32_t floatBitsOfHalf(std::uint32_t bits) {
    const std::uint32_t sign = (bits & 0x8000u) << 16;
    const std::uint32_t magnitude = bits & 0x7fffu;
    const std::uint32_t rebased = (magnitude << 13) + 0x38000000u;
    // Selects written as masks, so that the loops below take vector lanes.
    const std::uint32_t special = 0u - std::uint32_t(magnitude >= 0x7c00u);
    const std::uint32_t wide = rebased + (special & 0x38000000u);
    const std::uint32_t tiny = std::bit_cast<std::uint32_t>(
        static_cast<float>(static_cast<std::int32_t>(magnitude)) * 0x1p-24f);
    const std::uint32_t subnormal = 0u - std::uint32_t(magnitude < 0x0400u);
    return sign | (tiny & subnormal) | (wide & ~subnormal);
}

void plainHalvesToFloats(const std::uint8_t* from, std::size_t count, float* to) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bits = std::uint32_t(from[2 * i]) | std::uint32_t(from[2 * i + 1]) << 8;
        to[i] = std::bit_cast<float>(floatBitsOfHalf(bits));
    }
}

#if TANDREL_ZIP_AVX2
// Eight halves through F16C, exact for every half but a signalling NaN,
// which the instruction quiets: where `special` (the halves whose exponent
// is all ones; rare, so the caller checks many at once), the lanes with such
// an exponent take the table's bits instead.
__attribute__((target("avx2,f16c"))) inline void eightHalvesToFloats(__m128i halves, float* to,
                                                                     bool special) {
    __m256 floats = _mm256_cvtph_ps(halves);
    if (special) {
        const __m256i bits = _mm256_cvtepu16_epi32(halves);
        const __m256i table = _mm256_or_si256(
            _mm256_add_epi32(
                _mm256_slli_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x7fff)), 13),
                _mm256_set1_epi32(0x70000000)),
            _mm256_slli_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x8000)), 16));
        const __m256i wide = _mm256_cmpeq_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x7c00)),
                                                _mm256_set1_epi32(0x7c00));
        floats = _mm256_blendv_ps(floats, _mm256_castsi256_ps(table), _mm256_castsi256_ps(wide));
    }
    _mm256_storeu_ps(to, floats);
}

// Whether any of the halves whose high bytes are in `high` has an exponent
// of all ones.
__attribute__((target("avx2"))) inline bool anySpecial(__m256i high) {
    const __m256i ones = _mm256_set1_epi8(0x7c);
    return _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(high, ones), ones)) != 0;
}

// Whole eights from the start; returns how many it converted.
__attribute__((target("avx2,f16c"))) std::size_t f16cHalvesToFloats(const std::uint8_t* from,
                                                                    std::size_t count, float* to) {
    std::size_t i = 0;
    const __m128i ones = _mm_set1_epi16(0x7c00);
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * i));
        const bool special =
            _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(halves, ones), ones)) != 0;
        eightHalvesToFloats(halves, to + i, special);
    }
    return i;
}
#endif

// The predictor's running sum within 16 and 32 bytes does not depend on the
// bytes before them; only the carry, the last sum broadcast to every byte,
// runs from one to the next. The next carry is this one plus the bytes' own
// last sum broadcast, so that one addition, not the broadcast, is all that
// waits for it. `raw` as inflated; returns the undone bytes.
#if defined(__SSE2__)
inline __m128i undo16(__m128i raw, __m128i& carried) {
    __m128i v = _mm_add_epi8(raw, _mm_set1_epi8(char(-128)));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    const __m128i high = _mm_shufflehi_epi16(_mm_unpackhi_epi8(v, v), 0xff);
    const __m128i undone = _mm_add_epi8(v, carried);
    carried = _mm_add_epi8(carried, _mm_unpackhi_epi64(high, high));
    return undone;
}
#endif

#if TANDREL_ZIP_AVX2
// The 16-byte steps on 32 bytes: each half's sums, then the first half's
// last sum added to the second half, and the 32 bytes' last sum broadcast
// for the next carry.
__attribute__((target("avx2"))) inline __m256i undo32(__m256i raw, __m256i& carried) {
    const __m256i lastByte = _mm256_set1_epi8(15);
    __m256i v = _mm256_add_epi8(raw, _mm256_set1_epi8(char(-128)));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 1));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 2));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 8));
    // Each half's last sum over its 16 bytes; the first one's, moved to the
    // second half (the first half gets zeros), completes the sums.
    const __m256i halfSums = _mm256_shuffle_epi8(v, lastByte);
    v = _mm256_add_epi8(v, _mm256_permute2x128_si256(halfSums, halfSums, 0x08));
    const __m256i last = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, lastByte), 0xff);
    const __m256i undone = _mm256_add_epi8(v, carried);
    carried = _mm256_add_epi8(carried, last);
    return undone;
}

__attribute__((target("avx2"))) std::size_t undoPredictor32(std::uint8_t* bytes, std::size_t size) {
    __m256i carried = _mm256_set1_epi8(char(128));
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        __m256i* at = reinterpret_cast<__m256i*>(bytes + i);
        _mm256_storeu_si256(at, undo32(_mm256_loadu_si256(at), carried));
    }
    return i;
}
#endif

// The carries into a run's two halves of bytes: the undone byte before each.
struct Carries {
    std::uint8_t even;
    std::uint8_t odd;
};

#if TANDREL_ZIP_AVX2
// 32 pairs at a time from the start, undone and interleaved: into the bytes
// at `out` in storage order or, kHalves, converted as halves into the floats
// at `out`. Returns how many pairs it took, the carries moved past them.
template <bool kHalves>
__attribute__((target("avx2,f16c"))) std::size_t undoPairs32(const std::uint8_t* even,
                                                             const std::uint8_t* odd,
                                                             std::size_t pairs, Carries& carries,
                                                             void* out) {
    __m256i evenCarried = _mm256_set1_epi8(char(carries.even));
    __m256i oddCarried = _mm256_set1_epi8(char(carries.odd));
    std::size_t k = 0;
    for (; k + 32 <= pairs; k += 32) {
        const __m256i a =
            undo32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + k)), evenCarried);
        const __m256i b =
            undo32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd + k)), oddCarried);
        // Within each 16-byte lane: the low one's pairs 0-7 and 16-23, the
        // high one's 8-15 and 24-31.
        const __m256i low = _mm256_unpacklo_epi8(a, b);
        const __m256i high = _mm256_unpackhi_epi8(a, b);
        if constexpr (kHalves) {
            float* to = static_cast<float*>(out) + k;
            // The odd bytes are the halves' high ones, which hold the exponents.
            const bool special = anySpecial(b);
            eightHalvesToFloats(_mm256_castsi256_si128(low), to, special);
            eightHalvesToFloats(_mm256_castsi256_si128(high), to + 8, special);
            eightHalvesToFloats(_mm256_extracti128_si256(low, 1), to + 16, special);
            eightHalvesToFloats(_mm256_extracti128_si256(high, 1), to + 24, special);
        } else {
            auto* to = reinterpret_cast<__m256i*>(static_cast<std::uint8_t*>(out) + 2 * k);
            _mm256_storeu_si256(to, _mm256_permute2x128_si256(low, high, 0x20));
            _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(low, high, 0x31));
        }
    }
    carries = {std::uint8_t(_mm256_cvtsi256_si32(evenCarried)),
               std::uint8_t(_mm256_cvtsi256_si32(oddCarried))};
    return k;
}

// The bytes' sum, mod 2^64, 32 at a time from the start (`done` of them).
__attribute__((target("avx2"))) std::uint64_t byteSum32(const std::uint8_t* bytes, std::size_t size,
                                                        std::size_t& done) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = zero;
    __m256i more = zero;
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        const __m256i* at = reinterpret_cast<const __m256i*>(bytes + i);
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_loadu_si256(at), zero));
        more = _mm256_add_epi64(more, _mm256_sad_epu8(_mm256_loadu_si256(at + 1), zero));
    }
    for (; i + 32 <= size; i += 32) {
        sums = _mm256_add_epi64(
            sums,
            _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)), zero));
    }
    sums = _mm256_add_epi64(sums, more);
    const __m128i four =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    done = i;
    return std::uint64_t(_mm_cvtsi128_si64(four)) +
           std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(four, four)));
}
#endif

#if TANDREL_ZIP_AVX2
// GCC 12's AVX-512 intrinsics pass an undefined vector for the lanes a mask
// leaves, and warn of it as uninitialised where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The 16-byte steps on 64 bytes: each 16-byte lane's sums, then the lanes'
// last sums carried into the lanes after them (two steps: one lane on, then
// two), and the 64 bytes' last sum broadcast for the next carry.
TANDREL_ZIP_AVX512_TARGET inline __m512i undo64(__m512i raw, __m512i& carried) {
    const __m512i lastByte = _mm512_set1_epi8(15);
    __m512i v = _mm512_add_epi8(raw, _mm512_set1_epi8(char(-128)));
    v = _mm512_add_epi8(v, _mm512_bslli_epi128(v, 1));
    v = _mm512_add_epi8(v, _mm512_bslli_epi128(v, 2));
    v = _mm512_add_epi8(v, _mm512_bslli_epi128(v, 4));
    v = _mm512_add_epi8(v, _mm512_bslli_epi128(v, 8));
    // Each lane's last sum over the lane, moved one lane on (the first gets
    // zeros): [0, s0, s1, s2]; plus itself one lane on: [0, s0, s0+s1,
    // s1+s2]; plus that two lanes on: [0, s0, s0+s1, s0+s1+s2], what each
    // lane lacks.
    const __m512i laneSums = _mm512_shuffle_epi8(v, lastByte);
    __m512i before = _mm512_maskz_shuffle_i64x2(0xfc, laneSums, laneSums, 0x90);
    before = _mm512_add_epi8(before, _mm512_maskz_shuffle_i64x2(0xfc, before, before, 0x90));
    before = _mm512_add_epi8(before, _mm512_maskz_shuffle_i64x2(0xf0, before, before, 0x40));
    v = _mm512_add_epi8(v, before);
    const __m512i last = _mm512_shuffle_i64x2(_mm512_shuffle_epi8(v, lastByte),
                                              _mm512_shuffle_epi8(v, lastByte), 0xff);
    const __m512i undone = _mm512_add_epi8(v, carried);
    carried = _mm512_add_epi8(carried, last);
    return undone;
}

// The even and odd bytes of 64 pairs as the 128 bytes of the pairs in
// order, in two halves: within each lane the low unpacking holds pairs
// 16k to 16k+7 and the high one 16k+8 to 16k+15.
TANDREL_ZIP_AVX512_TARGET inline void interleave64(__m512i a, __m512i b, __m512i& first,
                                                   __m512i& second) {
    const __m512i low = _mm512_unpacklo_epi8(a, b);
    const __m512i high = _mm512_unpackhi_epi8(a, b);
    first = _mm512_permutex2var_epi64(low, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), high);
    second = _mm512_permutex2var_epi64(low, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), high);
}

// Sixteen halves to floats, with the table's bits where the exponent is all
// ones when `special` (as eightHalvesToFloats).
TANDREL_ZIP_AVX512_TARGET inline void sixteenHalvesToFloats(__m256i halves, float* to,
                                                            bool special) {
    __m512 floats = _mm512_cvtph_ps(halves);
    if (special) {
        const __m512i bits = _mm512_cvtepu16_epi32(halves);
        const __m512i table = _mm512_or_si512(
            _mm512_add_epi32(
                _mm512_slli_epi32(_mm512_and_si512(bits, _mm512_set1_epi32(0x7fff)), 13),
                _mm512_set1_epi32(0x70000000)),
            _mm512_slli_epi32(_mm512_and_si512(bits, _mm512_set1_epi32(0x8000)), 16));
        const __mmask16 wide = _mm512_cmpeq_epi32_mask(
            _mm512_and_si512(bits, _mm512_set1_epi32(0x7c00)), _mm512_set1_epi32(0x7c00));
        floats = _mm512_mask_mov_ps(floats, wide, _mm512_castsi512_ps(table));
    }
    _mm512_storeu_ps(to, floats);
}

// undoPairs32 64 pairs at a time.
template <bool kHalves>
TANDREL_ZIP_AVX512_TARGET std::size_t undoPairs64(const std::uint8_t* even, const std::uint8_t* odd,
                                                  std::size_t pairs, Carries& carries, void* out) {
    __m512i evenCarried = _mm512_set1_epi8(char(carries.even));
    __m512i oddCarried = _mm512_set1_epi8(char(carries.odd));
    const __m512i ones = _mm512_set1_epi8(0x7c);
    std::size_t k = 0;
    for (; k + 64 <= pairs; k += 64) {
        const __m512i a = undo64(_mm512_loadu_si512(even + k), evenCarried);
        const __m512i b = undo64(_mm512_loadu_si512(odd + k), oddCarried);
        __m512i first, second;
        interleave64(a, b, first, second);
        if constexpr (kHalves) {
            float* to = static_cast<float*>(out) + k;
            const bool special = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, ones), ones) != 0;
            sixteenHalvesToFloats(_mm512_castsi512_si256(first), to, special);
            sixteenHalvesToFloats(_mm512_extracti64x4_epi64(first, 1), to + 16, special);
            sixteenHalvesToFloats(_mm512_castsi512_si256(second), to + 32, special);
            sixteenHalvesToFloats(_mm512_extracti64x4_epi64(second, 1), to + 48, special);
        } else {
            std::uint8_t* to = static_cast<std::uint8_t*>(out) + 2 * k;
            _mm512_storeu_si512(to, first);
            _mm512_storeu_si512(to + 64, second);
        }
    }
    carries = {std::uint8_t(_mm512_cvtsi512_si32(evenCarried)),
               std::uint8_t(_mm512_cvtsi512_si32(oddCarried))};
    return k;
}

TANDREL_ZIP_AVX512_TARGET std::uint64_t byteSum64(const std::uint8_t* bytes, std::size_t size,
                                                  std::size_t& done) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i sums = zero;
    __m512i more = zero;
    std::size_t i = 0;
    for (; i + 128 <= size; i += 128) {
        sums = _mm512_add_epi64(sums, _mm512_sad_epu8(_mm512_loadu_si512(bytes + i), zero));
        more = _mm512_add_epi64(more, _mm512_sad_epu8(_mm512_loadu_si512(bytes + i + 64), zero));
    }
    done = i;
    return std::uint64_t(_mm512_reduce_add_epi64(_mm512_add_epi64(sums, more)));
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Undoes and interleaves `pairs` pairs, the carries moved past them.
void undoPairs(const std::uint8_t* even, const std::uint8_t* odd, std::size_t pairs,
               Carries& carries, std::uint8_t* out, bool widest) {
    std::size_t k = 0;
#if TANDREL_ZIP_AVX2
    if (widest && haveAvx512()) k = undoPairs64<false>(even, odd, pairs, carries, out);
    if (widest && haveF16c()) {
        k += undoPairs32<false>(even + k, odd + k, pairs - k, carries, out + 2 * k);
    }
#else
    (void)widest;
#endif
#if defined(__SSE2__)
    if (k + 16 <= pairs) {
        __m128i evenCarried = _mm_set1_epi8(char(carries.even));
        __m128i oddCarried = _mm_set1_epi8(char(carries.odd));
        for (; k + 16 <= pairs; k += 16) {
            const __m128i a =
                undo16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(even + k)), evenCarried);
            const __m128i b =
                undo16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + k)), oddCarried);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm_unpacklo_epi8(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k + 16), _mm_unpackhi_epi8(a, b));
        }
        carries = {std::uint8_t(_mm_cvtsi128_si32(evenCarried)),
                   std::uint8_t(_mm_cvtsi128_si32(oddCarried))};
    }
#endif
    for (; k < pairs; ++k) {
        carries.even = std::uint8_t(carries.even + even[k] - 128);
        carries.odd = std::uint8_t(carries.odd + odd[k] - 128);
        out[2 * k] = carries.even;
        out[2 * k + 1] = carries.odd;
    }
}

std::uint8_t byteSum(const std::uint8_t* bytes, std::size_t size, bool widest) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
#if TANDREL_ZIP_AVX2
    if (widest && haveAvx512()) sum = byteSum64(bytes, size, i);
    if (widest && haveAvx2()) {
        std::size_t more = 0;
        sum += byteSum32(bytes + i, size - i, more);
        i += more;
    }
#else
    (void)widest;
#endif
#if defined(__SSE2__)
    __m128i sums = _mm_setzero_si128();
    for (; i + 16 <= size; i += 16) {
        sums = _mm_add_epi64(
            sums, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)),
                               _mm_setzero_si128()));
    }
    sum += std::uint64_t(_mm_cvtsi128_si64(sums)) +
           std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i < size; ++i) sum += bytes[i];
    return std::uint8_t(sum);
}

void uintsToFloatsInPlace(float* samples, std::size_t count) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(samples);
    for (std::size_t i = 0; i < count; ++i, bytes += 4) {
        samples[i] = float(std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                           std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24);
    }
}

// One run from its first even and odd bytes.
void storeRun(const std::uint8_t* even, const std::uint8_t* odd, const SampleRun& run,
              Carries carries, bool widest) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(run.to);
    switch (run.type) {
    case StoredSample::float32:
        undoPairs(even, odd, 2 * run.count, carries, bytes, widest);
        break;
    case StoredSample::uint32:
        undoPairs(even, odd, 2 * run.count, carries, bytes, widest);
        uintsToFloatsInPlace(run.to, run.count);
        break;
    case StoredSample::half: {
        std::size_t k = 0;
#if TANDREL_ZIP_AVX2
        if (widest && haveAvx512()) k = undoPairs64<true>(even, odd, run.count, carries, run.to);
        if (widest && haveF16c()) {
            k += undoPairs32<true>(even + k, odd + k, run.count - k, carries, run.to + k);
        }
#endif
        // The halves left, through a few bytes of the stack.
        std::uint8_t halves[1024];
        while (k < run.count) {
            const std::size_t step = std::min(run.count - k, sizeof halves / 2);
            undoPairs(even + k, odd + k, step, carries, halves, widest);
            halfSamplesToFloats(halves, step, run.to + k, widest);
            k += step;
        }
        break;
    }
    }
}

}  // namespace

void halfSamplesToFloats(const std::uint8_t* from, std::size_t count, float* to, bool widest) {
    std::size_t i = 0;
#if TANDREL_ZIP_AVX2
    if (widest && haveF16c()) i = f16cHalvesToFloats(from, count, to);
#else
    (void)widest;
#endif
    plainHalvesToFloats(from + 2 * i, count - i, to + i);
}

void storeSamples(const std::uint8_t* from, std::size_t count, StoredSample type, float* to,
                  bool widest) {
    switch (type) {
    case StoredSample::half:
        halfSamplesToFloats(from, count, to, widest);
        break;
    case StoredSample::float32:
        std::memcpy(to, from, count * 4);
        break;
    case StoredSample::uint32:
        for (std::size_t i = 0; i < count; ++i, from += 4) {
            to[i] = float(std::uint32_t(from[0]) | std::uint32_t(from[1]) << 8 |
                          std::uint32_t(from[2]) << 16 | std::uint32_t(from[3]) << 24);
        }
        break;
    }
}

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
    return libdeflate_adler32(1, inflated_.data(), size) == stored;
}

void ZipBlockDecoder::store(std::span<const SampleRun> runs) const {
    storeZipRuns(inflated_.data(), inflated_.size(), runs);
}

void undoZipPredictor(std::uint8_t* bytes, std::size_t size, bool widest) {
    // A running sum of (byte - 128) from a start of 128: the first byte
    // stays, each later one adds to the one before it.
    std::size_t i = 0;
#if TANDREL_ZIP_AVX2
    if (widest && haveAvx2()) i = undoPredictor32(bytes, size);
#else
    (void)widest;
#endif
    // The carry is the last byte undone.
    std::uint8_t carry = i > 0 ? bytes[i - 1] : 128;
#if defined(__SSE2__)
    __m128i carried = _mm_set1_epi8(char(carry));
    for (; i + 16 <= size; i += 16) {
        __m128i* at = reinterpret_cast<__m128i*>(bytes + i);
        _mm_storeu_si128(at, undo16(_mm_loadu_si128(at), carried));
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

void storeZipRuns(const std::uint8_t* inflated, std::size_t size, std::span<const SampleRun> runs,
                  bool widest) {
    // A run at an even offset 2j has its even bytes at j in the first half
    // and its odd ones at j in the second. The undone byte before position
    // p is 128 + sum(byte - 128) over [0, p), that is the bytes' sum plus
    // 128 (p + 1), mod 256. Every run's first even byte lies before every
    // run's first odd one, so one walk through the bytes finds them all.
    const std::size_t half = (size + 1) / 2;
    const std::uint8_t* odd = inflated + half;
    std::uint8_t sum = 0;
    std::size_t at = 0;
    const auto carryBefore = [&](std::size_t position) {
        sum = std::uint8_t(sum + byteSum(inflated + at, position - at, widest));
        at = position;
        return std::uint8_t(sum + ((position + 1) % 2 != 0 ? 128 : 0));
    };
    std::uint8_t onStack[256];
    std::vector<std::uint8_t> onHeap;
    std::uint8_t* evenCarries = onStack;
    if (runs.size() > sizeof onStack) {
        onHeap.resize(runs.size());
        evenCarries = onHeap.data();
    }
    for (std::size_t r = 0; r < runs.size(); ++r) evenCarries[r] = carryBefore(runs[r].offset / 2);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const std::size_t j = runs[r].offset / 2;
        storeRun(inflated + j, odd + j, runs[r], Carries{evenCarries[r], carryBefore(half + j)},
                 widest);
    }
}

}  // namespace tandrel
