// Four-phase demodulation: whole frame sets, and per pixel for tests and benchmarks.
#pragma once

#include "tandrel/quality/quality.hpp"
#include "tandrel/input/frames.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tandrel {

class PhaseCorrector;  // calibration.hpp
struct PhaseShifts;    // phase_shifts.hpp

// c / f in double: the distance light travels in one modulation period.
double wavelengthMetres(float modulationFrequency);

// The samples at 0, 90, 180 and 270 degrees, one array each.
struct FrameSamples {
    const float* f0;
    const float* f1;
    const float* f2;
    const float* f3;
};

// Where the four maps go; each array may be one of the input arrays (the maps
// of pixel i depend on pixel i of the inputs alone).
struct MapValues {
    float* intensity;
    float* amplitude;
    float* phase;
    float* depth;
};

// The maps of `count` pixels; depthScale multiplies the depth in double
// before its rounding (1000 for millimetres). A calibration's corrector,
// when given, corrects the phase before the depth is taken from it: the
// pixels are firstPixel .. of the map its offsets are indexed by.
void demodulate(const FrameSamples& in, std::size_t count, double wavelengthMetres,
                const MapValues& out, double depthScale = 1.0,
                const PhaseCorrector* corrector = nullptr, std::size_t firstPixel = 0);

// The same maps with I = F0 - F2 and Q = F3 - F1 given (the denoised ones):
// amplitude, phase and depth from them, the intensity from the samples.
void demodulateComplex(const FrameSamples& in, const float* inPhase, const float* quadrature,
                       std::size_t count, double wavelengthMetres, const MapValues& out,
                       double depthScale = 1.0, const PhaseCorrector* corrector = nullptr,
                       std::size_t firstPixel = 0);

// Four-phase demodulation; frames must hold four images of equal size.
MapSet computeMaps(const RawFrameSet& frames, float modulationFrequency);

// The same maps, computed into the frames' own storage, which becomes the
// MapSet's: no memory of frame size is allocated. The frames are left empty.
// depthScale multiplies the depth in double before its one rounding (1000
// gives millimetres); a corrector corrects the phase before its depth.
MapSet computeMaps(RawFrameSet&& frames, float modulationFrequency, double depthScale = 1.0,
                   const PhaseCorrector* corrector = nullptr);

// The maps demodulated into the frames' own storage (`demodulate` with the
// frames as both input and output: intensity, amplitude, phase and depth in
// frames 0 to 3) as a MapSet, which takes the storage over.
MapSet mapsInFrames(RawFrameSet&& frames);

// Denoising before the arctangent (denoise.hpp): radius 0 is none.
struct Denoising {
    int radius = 0;
    std::optional<NoiseModel> model;         // none: the noise estimated from the frames
    const std::uint8_t* excluded = nullptr;  // nonzero: flagged pixels; may be null
};

// computeMaps into the frames' storage with I and Q denoised first; two
// float images of frame size more while the filter runs. Radius 0: the
// maps above, bit for bit.
MapSet computeMaps(RawFrameSet&& frames, float modulationFrequency, double depthScale,
                   const Denoising& denoising, const PhaseCorrector* corrector = nullptr);

// computeMaps into the frames' storage, and the depth's sigma and the
// invalid samples' flags of depthSigmaAndSampleFlags (quality.hpp) from the
// same samples: with one thread in one pass, each row demodulated as soon
// as the noise no longer reads its samples (while they are in the cache);
// with more, the noise in bands first, then the maps. The same bits either
// way.
MapSet computeMapsWithSigma(RawFrameSet&& frames, float modulationFrequency, double depthScale,
                            const std::optional<NoiseModel>& model, float* depthSigma,
                            FlagWord* flags, const PhaseCorrector* corrector = nullptr);

// ---- Any number of frames at any shifts (phase_shifts.hpp).

// The maps of `count` pixels of shifts.count() frames (frames[k] at
// shifts.degrees[k]); the outputs may be input arrays, as demodulate's.
void demodulateShifts(const PhaseShifts& shifts, const float* const* frames, std::size_t count,
                      double wavelengthMetres, const MapValues& out, double depthScale = 1.0,
                      const PhaseCorrector* corrector = nullptr, std::size_t firstPixel = 0);

// The maps of frames at `shifts` in the frames' own storage (one image more
// for three frames). Shifts of 0, 90, 180 and 270 degrees in any order
// take the four-phase computeMaps, the frames put in that order: its bits.
MapSet computeShiftMaps(RawFrameSet&& frames, const PhaseShifts& shifts, float modulationFrequency,
                        double depthScale = 1.0, const PhaseCorrector* corrector = nullptr);

}  // namespace tandrel
