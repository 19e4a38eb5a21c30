// Per-pixel demodulation, exposed for tests and benchmarks.
#pragma once

#include "tandrel/tandrel.hpp"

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

}  // namespace tandrel
