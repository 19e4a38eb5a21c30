// Light over several paths (multipath): under a single return the phasors of
// two or three modulation frequencies agree on one distance and one
// amplitude; light that reached the pixel over longer paths too (a room's
// corner, a floor before a wall) makes them disagree, and pulls every depth
// too far. Found by that disagreement in units of the predicted noise,
// pooled over a small neighbourhood (such light varies slowly across the
// image, noise does not); taken out where a model of it holds.
//
// Pure functions on arrays; no files, no printing.
#pragma once

#include "tandrel/quality/quality.hpp"
#include "tandrel/unwrap/unwrap.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tandrel {

enum class MultipathMode {
    Off,      // not looked for
    Flag,     // found and flagged (bit 128)
    Correct,  // found and taken out where a model of it holds; flagged elsewhere
};

// "off", "flag" or "correct"; nullopt for any other word.
std::optional<MultipathMode> multipathModeOf(std::string_view word);
std::string_view multipathModeWord(MultipathMode mode);

// The default mode for `frequencyCount` frequencies (2 or 3).
MultipathMode defaultMultipathMode(std::size_t frequencyCount);

// The window over which the test pools: (2 * kMultipathRadius + 1)^2 pixels.
inline constexpr int kMultipathRadius = 2;

// What the test reads, per frequency: the phase (radians), the amplitude and
// the phase's first-order standard deviation (radians); and the unwrapped
// depth, times depthScale.
struct MultipathInputs {
    std::span<const float*const> phase, amplitude, phaseSigma;
    const float* depth = nullptr;
    double depthScale = 1.0;
    int width = 0, height = 0;
    std::size_t count() const { return std::size_t(width) * std::size_t(height); }
};

// Each pixel's disagreement with one return: with a_i the amplitudes, s_i =
// a_i sigma_i the noise of each part of frequency i's phasor, and Delta_i its
// phase less the one the depth predicts, the chi-square of the best single
// return rho e^{j omega_i d} of one amplitude rho at every frequency,
//     X = sum a_i^2 / s_i^2 - (sum a_i cos(Delta_i) / s_i^2)^2 / sum 1 / s_i^2,
// with 2K - 2 degrees of freedom under a single return (K frequencies); the
// amplitudes of one return are taken alike at every frequency, as the
// frequencies' weights in the unwrapping take them. sigma_i^2 never counts
// below the variance of the float depth's rounding (twice 2^-24 of the range
// in frequency i's phase). NaN where a value it needs is not a number, or an
// amplitude is 0.
void multipathStatistic(const FrequencySet& set, const MultipathInputs& inputs, float* statistic);

// A pixel exceeds where its statistic is above the 0.9 quantile of the
// chi-square of 2K - 2 degrees of freedom.
double multipathThreshold(std::size_t frequencyCount);

// Sets bit 128 (kMultipathFlag) at each pixel with no flag yet whose window
// (clipped at the image's border) holds more exceeding pixels than not;
// a pixel with a flag already, or a statistic that is not a number, is
// neither judged nor counted as exceeding. Under a single return each pixel
// exceeds with probability 0.1, and 13 of 25 do with probability 1.6e-7
// (5 of 9, at a corner of the image: 9e-4).
void markMultipath(const float* statistic, std::size_t frequencyCount, int width, int height,
                   FlagWord* flags);

// Where markMultipath reads a flag still to be set: with `flags` holding
// every flag but some yet to come (flags only ever set), the pixels it may
// mark (judged, and more exceeding pixels than not in the window as far as
// `flags` say) and the exceeding pixels in the window of one of them, in
// increasing order. Once the flags still to come are set at these pixels,
// markMultipath marks the pixels it marks with every flag set everywhere.
std::vector<std::size_t> pixelsMultipathReads(const float* statistic, std::size_t frequencyCount,
                                              int width, int height, const FlagWord* flags);

// The correction's model of a pixel's return: a direct return at d plus
// diffuse indirect light, an exponential lobe starting delta behind it and
// decaying over lambda (depth units, metres):
//     Z_i = e^{j omega_i d} (a_1 + a_2 e^{j omega_i delta} / (1 - j omega_i lambda)),
// omega_i = 4 pi f_i / c, fitted over a dictionary of (delta, lambda).
inline constexpr double kLobeStarts[] = {0.0, 0.05, 0.1, 0.15, 0.2, 0.3,
                                         0.4, 0.5,  0.6, 0.8,  1.0, 1.3};
inline constexpr double kLobeLengths[] = {0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.7, 1.0, 1.5};
// The shifts of the direct return searched, metres: from 30 cm nearer to
// 5 cm farther than the unwrapped depth, in steps of 2.5 mm.
inline constexpr double kShiftNearest = -0.30;
inline constexpr double kShiftStep = 0.0025;
inline constexpr int kShiftCount = 141;
// The nodes where the model is fitted: every kNodeSpacing pixels (and the
// last row and column), each pooling the detected pixels within
// kNodeRadius; the fits' misfits and the shifts then pooled over the nodes
// within kNodeSmoothing.
inline constexpr int kNodeSpacing = 8;
inline constexpr int kNodeRadius = 4;
inline constexpr int kNodeSmoothing = 2;

// Takes the indirect light out of each pixel flagged multipath: the pixel's
// phasors, turned back by the phases its unwrapped depth predicts, are
// pooled at nodes; at each node every dictionary entry's best shift of the
// direct return is found by least squares (a_1, a_2 >= 0 for each shift);
// the entry of least misfit summed over the nodes around, and then the mean
// of the chosen shifts over the nodes around, give each node's shift; each
// pixel takes the bilinear blend of its four nodes' shifts. Where no node
// around held detected pixels, or the shift chosen lies at either end of
// the search (light the model cannot reach), the pixel keeps its depth and
// its flag.
// Corrected pixels lose kMultipathFlag; `change` (when not null) is the
// depth before minus the depth after, 0 where none, in the depth's unit.
void correctMultipath(const FrequencySet& set, const MultipathInputs& inputs, float* depth,
                      FlagWord* flags, float* change);

}  // namespace tandrel
