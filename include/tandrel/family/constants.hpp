// Constants the numeric paths share.
#pragma once

namespace tandrel {

// The speed of light every depth and range of the family is computed with,
// in m/s: 3e8 exactly, as the maps' step lists state.
inline constexpr double kSpeedOfLight = 300000000.0;

}  // namespace tandrel

// Wider vectors where the processor has them: the same operations on more
// lanes, so the same bits (no FMA: the numeric files are built with
// -ffp-contract=off).
// TANDREL_WIDEST_VECTORS adds AVX-512, for loops bound by their arithmetic
// rather than by memory (where it pays: measured per loop).
// GCC's only: the copies clang 14 makes are chosen wrongly (its builds ran
// the AVX2 copies as a processor without AVX2 and the AVX-512 ones without
// AVX-512, under qemu-user), and it makes none of a function declared
// before without the marker. A clang build runs the plain loops.
// TANDREL_OUT_OF_LINE keeps such a function out of its callers where the
// compiler would otherwise lose the loop's vectors by inlining it: a cloned
// function is never inlined (it is called through the run-time choice of
// copy); where no copies are made it is noinline.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TANDREL_WIDER_VECTORS __attribute__((target_clones("avx2", "default")))
#define TANDREL_WIDEST_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#define TANDREL_OUT_OF_LINE
#else
#define TANDREL_WIDER_VECTORS
#define TANDREL_WIDEST_VECTORS
#define TANDREL_OUT_OF_LINE [[gnu::noinline]]
#endif
