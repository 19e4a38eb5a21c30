// Which pixels to believe: the reasons a pixel may be dropped (one table of
// flag bits), each pixel's predicted noise, the probability that its wraps
// are right, and the mixed pixels at depth edges.
//
// Pure functions on arrays; no files, no printing. Every value has a fixed
// list of steps (in docs/numerics.md) and is the same bit for bit on every run.
#pragma once

#include "tandrel/input/phase_shifts.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// ---- Flags: one bit per reason, the one list that every program, help
// text, document and picture reads.
struct FlagBit {
    std::uint32_t bit;
    std::string_view word;     // as in --invalid-if and the preview's legend
    std::string_view meaning;  // one line
};

inline constexpr FlagBit kInvalidSampleFlag{1, "invalid-sample", "a raw sample is NaN or infinite"};
inline constexpr FlagBit kSaturatedFlag{2, "saturated", "a raw sample reaches --saturation"};
inline constexpr FlagBit kLowAmplitudeFlag{4, "low-amplitude",
                                           "an amplitude is below --min-amplitude"};
inline constexpr FlagBit kWrapFlag{8, "wrap", "the wrap confidence is below --min-confidence"};
inline constexpr FlagBit kResidualFlag{16, "residual", "the residual is above --max-residual"};
inline constexpr FlagBit kFlyingFlag{32, "flying",
                                     "a mixed pixel between two surfaces at a depth edge"};
inline constexpr FlagBit kNoRayFlag{64, "no-ray", "the camera has no ray through the pixel"};
inline constexpr FlagBit kMultipathFlag{
    128, "multipath", "the frequencies disagree on one return: light over several paths"};
inline constexpr FlagBit kMotionFlag{256, "motion",
                                     "the scene moved while the pixel's samples were taken"};

inline constexpr FlagBit kFlagBits[] = {kInvalidSampleFlag, kSaturatedFlag, kLowAmplitudeFlag,
                                        kWrapFlag,          kResidualFlag,  kFlyingFlag,
                                        kNoRayFlag,         kMultipathFlag, kMotionFlag};

// A pixel's flags, the sum of its bits.
using FlagWord = std::uint16_t;

inline constexpr std::uint32_t kAllFlags = [] {
    std::uint32_t all = 0;
    for (const FlagBit& flag : kFlagBits) all |= flag.bit;
    return all;
}();
static_assert(kAllFlags <= 0xffff, "every flag bit must fit a FlagWord");

// The flag words in table order, joined by `separator`.
std::string flagWordsText(std::string_view separator = ",");

// Comma-separated flag words ("saturated,flying"; "all" for every one;
// "none" alone for no reason at all) into their bits. An empty `problem`
// when every word is known.
struct FlagWordsParse {
    std::uint32_t mask = 0;
    std::string problem;
};
FlagWordsParse parseFlagWords(std::string_view words);

// ---- Noise per pixel.

// The camera's noise model: each sample's variance is read^2 + gain * F_k,
// in frame units.
struct NoiseModel {
    double read = 0;
    double gain = 0;
    bool operator==(const NoiseModel&) const = default;
};

// "READ,GAIN": two finite numbers >= 0. An empty `problem` when well formed.
struct NoiseModelParse {
    NoiseModel model;
    std::string problem;
};
NoiseModelParse parseNoiseModel(std::string_view text);

// The estimate from the data pools r = (F0 + F2) - (F1 + F3) over a square of
// (2 * kNoiseRadius + 1)^2 pixels, clipped at the image's border.
inline constexpr int kNoiseRadius = 2;

// The four raw frames of one exposure, row by row.
struct RawSamples {
    std::array<const float*, 4> frame{};
    int width = 0, height = 0;
    std::size_t count() const { return std::size_t(width) * std::size_t(height); }
};

// The variance of one sample (frame units squared), per pixel, estimated
// from the data: the mean of r^2 over the pixel's square (pixels whose r is
// not finite left out) over 4. NaN where no pixel of the square has a finite r.
void estimateSampleVariance(const RawSamples& samples, double* variance);

// ---- Motion: samples of one pixel that do not come from one scene.

// The variance of F0 + F1 + F2 + F3 (and of r = (F0 + F2) - (F1 + F3), the
// same for independent samples of one level), frame units squared, as
// intercept + slope * (F0 + F1 + F2 + F3).
struct SampleSumVariance {
    double intercept = 0, slope = 0;
};

// The model's: 4 read^2 + gain * sum.
SampleSumVariance sumVarianceOf(const NoiseModel& model);

// Pixels on a grid of at most kMotionGridPixels that the estimate pools.
inline constexpr std::size_t kMotionGridPixels = 16384;
// The estimate's groups of pixels of one intensity, and the pixels it needs.
inline constexpr int kMotionGroups = 16;
inline constexpr std::size_t kMotionMinimumPixels = 64;

// The estimate from the data, robust to the pixels that moved: the grid's
// pixels with finite samples sorted by their sum and cut into kMotionGroups
// groups of equal count; in each, the median of r^2 over the median of
// chi-square with one degree of freedom, at the group's median sum; the
// line through the groups by Theil and Sen (the median of the slopes
// between groups, at least 0; the median intercept, at least 0). None when
// the grid holds fewer than kMotionMinimumPixels such pixels.
std::optional<SampleSumVariance> estimateSumVariance(const RawSamples& samples);

// The motion tests' factor on the noise: 3.48 standard deviations, a false
// alarm in 2,000 pixels per test for Gaussian noise (tandrel makes two
// tests per pixel, tandrel-unwrap two per frequency and one per pair).
inline constexpr double kMotionKappa = 3.4807564909361094;

// The limit of r^2: interceptLimit + slopeLimit * sum (both rounded to
// float once from kappa^2 times the variance's), plus the float sum's own
// rounding (sum^2 * 2^-40). The default judges nothing.
struct MotionLimit {
    float interceptLimit = std::numeric_limits<float>::infinity();
    float slopeLimit = 0;
};
MotionLimit motionLimitOf(const SampleSumVariance& variance, double kappa = kMotionKappa);

// The noise the motion tests use: the model's when there is one, else the
// estimate (none when the frames are too small for it).
std::optional<SampleSumVariance> motionNoise(const RawSamples& samples,
                                             const std::optional<NoiseModel>& model);
// What a program says once when the estimate is none.
inline constexpr std::string_view kMotionUnjudged =
    "fewer than 64 pixels with finite samples for the motion test's noise estimate: no pixel is "
    "flagged motion";

// kMotionFlag where the four samples of one exposure disagree: r^2 above
// the limit, or the sum of r over the pixel's 3x3 square (clipped at the
// border, n pixels) squared above n interceptLimit + slopeLimit times the
// square's sum of sums (a surface that moved breaks r in its neighbours
// alike, while their noise averages out); in float as the step list says.
// Bands of rows on the run's threads.
void markMotionWithin(const RawSamples& samples, const MotionLimit& limit, FlagWord* flags);

// An exposure of N samples: its intensity (their mean) and amplitude (pi
// times the cosine's) maps, and the noise of four of its samples' sum, so
// that Var(intensity) = (a + 4 b I) / (4 N) and Var(amplitude) =
// pi^2 (a + 4 b I) / (2 N): for four samples at 0, 90, 180 and 270 degrees
// a sixteenth and pi^2 / 8 of the sum's; other shifts are taken as even.
struct ExposureMaps {
    const float* intensity;
    const float* amplitude;
    SampleSumVariance variance;
    int samples = 4;
};

// The ratios of a later exposure's intensity and amplitude maps to an
// earlier one's: the medians over the grid's pixels (the amplitude's over
// pixels whose amplitudes stand 4 standard deviations above their noise
// in both). NaN where fewer than kMotionMinimumPixels pixels are there.
struct ExposureRatios {
    double intensity = 0, amplitude = 0;
};
ExposureRatios estimateExposureRatios(const ExposureMaps& earlier, const ExposureMaps& later,
                                      int width, int height);

// kMotionFlag where two exposures of one pixel taken one after the other
// disagree: the later intensity minus ratio times the earlier one beyond
// kappa times its noise; or the amplitudes likewise, with the intensities
// beyond three quarters of theirs and on the same side (multipath and mixed
// pixels change the amplitudes' ratio, not the intensities'). Bands of rows
// on the run's threads.
void markMotionAcross(const ExposureMaps& earlier, const ExposureMaps& later,
                      const ExposureRatios& ratios, int width, int height, FlagWord* flags,
                      double kappa = kMotionKappa);

// The standard deviation of the phase, radians, per pixel. With a model,
// each pixel's own samples give Var(C) and Var(S); without one, both are
// twice the estimated sample variance. Linearised:
//   V1 = (C^2 Var(S) + S^2 Var(C)) / P^2,  P = C^2 + S^2,
//   C = F0 - F2, S = F3 - F1 (v / P where both variances are v);
// then times 1 + (Var(C) + Var(S)) / P: the measured power holds the
// noise's power too, and the first-order value falls short where the signal
// is weak (15 % at a cosine twice the noise). In single precision with one
// division per pixel (the step list of docs/numerics.md). Infinite where C = S = 0 (NaN
// where the estimate is 0 too), NaN where a sample is not finite.
// `firstOrder`, when not null, gets the first-order value, which the wrap
// confidence uses: on the step scene it calibrates better (expected
// calibration error 0.003 against 0.010 at noise 2, 0.024 against 0.030 at
// noise 6).
void phaseSigma(const RawSamples& samples, const std::optional<NoiseModel>& model, float* sigma,
                float* firstOrder = nullptr);

// The depth's standard deviation from the phase's: sigma times the float
// c / (4 pi f) * depthScale (1000 for millimetres; that factor rounded to
// float once), in float.
void depthSigmaFromPhase(const float* phaseSigma, std::size_t count, float modulationFrequency,
                         double depthScale, float* depthSigma);

// tandrel's pass over the samples: the depth's sigma, bit for bit
// depthSigmaFromPhase of phaseSigma, kInvalidSampleFlag set where a
// sample is not finite (as markInvalidSamples), in one pass that reads each
// row of samples once. Bands of rows on the run's threads; with `rowDone`,
// the rows in order on the caller's thread, each handed to rowDone(y) once
// its values are written and its samples are read no more (the caller may
// overwrite them).
void depthSigmaAndSampleFlags(const RawSamples& samples, const std::optional<NoiseModel>& model,
                              float modulationFrequency, double depthScale, float* depthSigma,
                              FlagWord* flags, const std::function<void(int row)>& rowDone = {});

// ---- Frames at any shifts (phase_shifts.hpp).

// Whether the noise of frames at `shifts` is known: from the model, or
// estimated from the fit's residuals where there are more than three frames
// (three samples fit B, c and s exactly and leave none).
bool shiftNoiseKnown(const PhaseShifts& shifts, const std::optional<NoiseModel>& model);

// phaseSigma for frames at any shifts (shiftNoiseKnown must hold). With
// c, s the fit's A cos(phi), A sin(phi) and G its (c, s) covariance per unit
// of sample variance: V1 = (c^2 Var(s) + s^2 Var(c) - 2 c s Cov(c, s)) / P^2,
// P = c^2 + s^2, and V = V1 (1 + (Var(c) + Var(s)) / P). The model gives
// each sample's variance v_k and Var, Cov as sums of v_k times the fit's
// weights; the estimate one v for all, the residual sum of squares pooled
// over the square of kNoiseRadius over (N - 3) times the finite pixels'
// count, times G. In double, rounded to float once. NaN where a sample is
// not finite.
void shiftPhaseSigma(const PhaseShifts& shifts, std::span<const float* const> frames, int width,
                     int height, const std::optional<NoiseModel>& model, float* sigma,
                     float* firstOrder = nullptr);

// ---- Marking.

// Sets `flag` wherever a sample is NaN or infinite (kInvalidSampleFlag).
void markInvalidSamples(const float* samples, std::size_t count, FlagWord* flags);
// The same for the four frames of an exposure, in one pass.
void markInvalidSamples(const RawSamples& samples, FlagWord* flags);
// Sets `flag` wherever marks[p] is not 0 (the marks of validity.hpp).
void flagMarked(const std::uint8_t* marks, std::size_t count, const FlagBit& flag, FlagWord* flags);
// kWrapFlag where the confidence is below `minimum` (or not a number).
void markLowConfidence(const float* confidence, std::size_t count, double minimum, FlagWord* flags);

// ---- Flying pixels.

// A mixed pixel between two surfaces: along a row, a column or a diagonal,
// it stands off the neighbour on each side by more than kappa * sigma_n
// (the neighbour's), plus that surface's own step per pixel (from the
// neighbour to the pixel three out, halved), plus the float depth's
// rounding; and it is farther than one side and nearer than the other, or
// (where the two phasors cancelled and pushed it beyond both) the two sides
// are apart by more than both their thresholds and steps.
// Lines that leave the image or meet a depth or sigma that is not a number
// are not judged. kappa 2.5: on the step scene at 20 MHz, noise 2, 96 % of
// flying pixels flagged and 0.3 % of the others (3: 95 % and 0.1 %).
inline constexpr double kDefaultFlyingKappa = 2.5;
void markFlying(const float* depth, const float* depthSigma, int width, int height, double kappa,
                FlagWord* flags);

}  // namespace tandrel
