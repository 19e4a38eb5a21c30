// The step scene both test-data writers render: a wall tilted from 1.5 m
// (top) to 7 m (bottom), a sphere 0.3-1.2 m, two boxes facing the camera at
// 1.0 m and 2.5 m, albedo 0.2-1.0 in a smooth texture. Depths are radial,
// given per point of the image (no camera needed); each pixel mixes 4x4
// sub-samples, as a real pixel mixes the surfaces it sees.
#pragma once

#include <cmath>
#include <numbers>

namespace step_scene {

constexpr int kSubSide = 4;
constexpr int kSubSamples = kSubSide * kSubSide;

struct Point {
    double depth, albedo;
};

// The scene at (x, y) of a w x h image, in pixels. Edges sit at fractional
// positions so that mixed pixels see every share of the two surfaces.
inline Point at(double x, double y, int w, int h) {
    constexpr double pi = std::numbers::pi;
    const double sx = x * 320.0 / w, sy = y * 240.0 / h;  // laid out for 320x240
    Point point{1.5 + 5.5 * sy / 240.0,
                0.6 + 0.4 * std::sin(2.0 * pi * sx / 97.0) * std::cos(2.0 * pi * sy / 71.0)};
    const double sphereX = 80.0, sphereY = 150.0, sphereRadius = 45.0;
    const double r = std::hypot(sx - sphereX, sy - sphereY) / sphereRadius;
    if (sx >= 150.35 && sx < 210.6 && sy >= 40.25 && sy < 110.8) point.depth = 1.0;
    if (sx >= 230.7 && sx < 300.2 && sy >= 120.45 && sy < 200.9) point.depth = 2.5;
    if (r < 1.0) point.depth = 0.3 + 0.9 * (1.0 - std::sqrt(1.0 - r * r));
    return point;
}

// Where sub-sample j of pixel (x, y) lies.
inline double subX(int x, int j) { return x + (j % kSubSide + 0.5) / kSubSide; }
inline double subY(int y, int j) { return y + (j / kSubSide + 0.5) / kSubSide; }

// Sub-sample j of pixel (x, y).
inline Point subSample(int x, int y, int j, int w, int h) {
    return at(subX(x, j), subY(y, j), w, h);
}

// The moving scene: the step scene and an untextured box facing the camera,
// 0.16 x 0.30 of the frame, its top at 0.35 of the height, at time t (in
// frame times) its left edge at 0.30 of the width plus `sideways` * t pixels
// and its face at 1.6 m plus `away` * t metres. It hides what lies behind
// it and is hidden by what lies in front.
struct Motion {
    double sideways = 0, away = 0, albedo = 0.9;
};

// `still`, the step scene's point at (x, y), with the box at time t.
inline Point withBox(const Point& still, double x, double y, int w, int h, const Motion& motion,
                     double t) {
    const double left = 0.30 * w + motion.sideways * t, top = 0.35 * h;
    const double depth = 1.6 + motion.away * t;
    if (x >= left && x < left + 0.16 * w && y >= top && y < top + 0.30 * h && depth < still.depth)
        return {depth, motion.albedo};
    return still;
}

}  // namespace step_scene
