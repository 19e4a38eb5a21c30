// Camera geometry: which ray each pixel of a map looks along, and the points
// a radial depth map puts on those rays.
//
// Conventions: pixel (u, v) is centred at integer coordinates counted from
// the map's first pixel; camera axes x right, y down, z forward. Lens
// distortion follows OpenCV's model and coefficient order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace tandrel {

struct Intrinsics {
    double fx = 0;  // focal lengths in pixels
    double fy = 0;
    double cx = 0;  // principal point in pixels
    double cy = 0;
    bool operator==(const Intrinsics&) const = default;
};

// k1, k2, p1, p2, k3, k4, k5, k6: radial terms k1..k3 over the rational
// denominator 1 + k4 r² + k5 r⁴ + k6 r⁶, tangential terms p1, p2.
struct Distortion {
    std::array<double, 8> coefficients{};
    bool none() const;
    bool operator==(const Distortion&) const = default;
};

struct CameraModel {
    Intrinsics intrinsics;
    Distortion distortion;
};

// The coefficients as given on a command line: 4, 5 or 8 values in OpenCV's
// order; missing ones are 0.
Distortion distortionFromList(const std::vector<double>& values);

// An ideal pinhole seeing `fieldOfViewDegrees` across the width:
// fx = fy = W / (2 tan(fov / 2)), principal point at the centre of the map.
Intrinsics intrinsicsFromFieldOfView(double fieldOfViewDegrees, int width, int height);

// The normalised image coordinates (x/z, y/z) of a point seen through the
// lens: the distortion applied to ideal coordinates.
std::array<double, 2> distortNormalised(const Distortion& distortion, double x, double y);

// Where the camera images a point (x, y, z), z > 0, in pixels.
std::array<double, 2> projectToPixel(const CameraModel& camera, double x, double y, double z);

// The ideal normalised coordinates (x/z, y/z) that the camera images at pixel
// (u, v): Newton's method on the distortion until a step moves the pixel by
// less than 1e-9, at most kUndistortIterations steps. Empty when it does not
// converge or converges where the lens model folds back on itself (no
// unique ray).
inline constexpr int kUndistortIterations = 50;
std::optional<std::array<double, 2>> undistortPixel(const CameraModel& camera, double u, double v);

// The unit ray of every pixel of a width x height map, computed once per
// camera: three planes of floats, row by row; NaN where the pixel has no ray.
struct RayTable {
    int width = 0;
    int height = 0;
    std::vector<float> x;
    std::vector<float> y;
    std::vector<float> z;
    std::size_t size() const { return x.size(); }
};

RayTable buildRayTable(const CameraModel& camera, int width, int height);

// Where the points go: three arrays of the map's size.
struct PointPlanes {
    float* x;
    float* y;
    float* z;
};

// P = r · ray for every pixel, times `scale` (the unit change), each
// coordinate computed in double and rounded once to float. A pixel gets a
// NaN point where its depth is not finite or not above 0, where `validity`
// (if given) is 0 or NaN, where it has no ray, or where a coordinate does
// not fit a float.
void projectRadialDepth(const RayTable& rays, const float* radialDepth, const float* validity,
                        double scale, const PointPlanes& points);

// z-depth: the z coordinate of the point projectRadialDepth gives each pixel
// of a width x height radial depth map (the same float), NaN where it gives
// none. The rays are computed a row at a time, for no table of the map.
void radialToZDepth(const CameraModel& camera, int width, int height, const float* radialDepth,
                    double scale, float* zDepth);
// The same for rows firstRow .. endRow - 1 alone, on the calling thread
// (`radialDepth` and `zDepth` are the whole maps').
void radialToZDepthRows(const CameraModel& camera, int width, int firstRow, int endRow,
                        const float* radialDepth, double scale, float* zDepth);

}  // namespace tandrel
