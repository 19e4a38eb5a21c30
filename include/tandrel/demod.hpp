// Per-pixel demodulation, exposed for tests and benchmarks.
#pragma once

#include "tandrel/tandrel.hpp"

#include <cstddef>

namespace tandrel {

struct PixelMaps {
    float intensity;
    float amplitude;
    float phase;
    float depth;
};

// c / f in double: the distance light travels in one modulation period.
double wavelengthMetres(float modulationFrequency);

// The four maps of one pixel from its samples at 0, 90, 180 and 270 degrees.
PixelMaps demodulatePixel(float f0, float f1, float f2, float f3, double wavelengthMetres);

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

// The maps of `count` pixels, bit for bit those of demodulatePixel.
void demodulate(const FrameSamples& in, std::size_t count, double wavelengthMetres,
                const MapValues& out);

}  // namespace tandrel
