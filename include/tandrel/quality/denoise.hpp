// Denoising in the complex domain: each frequency's I = F0 - F2 and
// Q = F3 - F1 smoothed before the arctangent by a joint bilateral filter
// whose range weight is measured in units of the predicted noise, so that
// it averages a surface with itself and never mixes two surfaces.
//
// Pure functions on arrays; no files, no printing. Every value has a fixed
// list of steps (in docs/numerics.md) and is the same bit for bit on every run and
// for any thread count.
#pragma once

#include "tandrel/quality/quality.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace tandrel {

// --denoise RADIUS: 0 is off; above this the square of neighbours costs more
// than any scene gains.
inline constexpr int kMostDenoiseRadius = 15;

// A neighbour counts only where its difference from the centre, (dI, dQ),
// lies within this many predicted standard deviations of one component of
// the difference: dI^2 + dQ^2 < h^2 * 2v, v the variance of one of the
// centre's I and Q. Two draws of one surface give dI^2 + dQ^2 = 2v * chi^2
// with two degrees of freedom, beyond h^2 = 9 one time in 90.
inline constexpr double kDenoiseCutoff = 3.0;

struct DenoiseInput {
    RawSamples samples;  // the four frames, row by row
    // The noise the quality code predicts: the model when given, else the
    // estimate from the frames (estimateSampleVariance).
    std::optional<NoiseModel> model;
    // Nonzero where a pixel is flagged (saturated, say): it neither takes
    // nor gives weight. May be null. Pixels with a non-finite sample are
    // left out without it.
    const std::uint8_t* excluded = nullptr;
    int radius = 0;  // 1..kMostDenoiseRadius
};

// The spatial weight of a neighbour dx, dy pixels away:
// exp(-(dx^2 + dy^2) / (2 radius^2)) in double, rounded to float once.
float denoiseSpatialWeight(int dx, int dy, int radius);

// The smoothed I and Q of rows [firstRow, endRow), written at their places
// in the image-sized arrays inPhase and quadrature. The frames of every row
// within radius of the range (and within kNoiseRadius further, for the
// estimated noise) are read; the outputs must not share storage with them.
void denoiseRows(const DenoiseInput& input, int firstRow, int endRow, float* inPhase,
                 float* quadrature);

// Every row, in bands over the run's threads (forEachBand).
void denoiseComplex(const DenoiseInput& input, float* inPhase, float* quadrature);

// Every row in order on the caller's thread, each handed to
// rowDone(y, inPhase, quadrature) (one row of each) once the filter reads
// that row's samples no more: the caller may overwrite them. The same
// values as denoiseComplex, with no image-sized buffer.
void denoiseRowByRow(
    const DenoiseInput& input,
    const std::function<void(int row, const float* inPhase, const float* quadrature)>& rowDone);

}  // namespace tandrel
