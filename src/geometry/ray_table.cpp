// Pixel rays, and the points a radial depth map puts on them.
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/family/threads.hpp"

#include <cmath>
#include <limits>

namespace tandrel {

RayTable buildRayTable(const CameraModel& camera, int width, int height) {
    RayTable rays;
    rays.width = width;
    rays.height = height;
    const std::size_t count = std::size_t(width) * std::size_t(height);
    rays.x.resize(count);
    rays.y.resize(count);
    rays.z.resize(count);
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Rows in bands: each ray is computed alone, the same bits on any thread.
    forEachBand(std::size_t(height), 1, [&](std::size_t firstRow, std::size_t endRow) {
        for (int v = int(firstRow); v < int(endRow); ++v) {
            for (int u = 0; u < width; ++u) {
                const std::size_t i = std::size_t(v) * width + u;
                const auto ideal = undistortPixel(camera, u, v);
                if (!ideal) {
                    rays.x[i] = rays.y[i] = rays.z[i] = kNaN;
                    continue;
                }
                const auto [x, y] = *ideal;
                const double length = std::sqrt(x * x + y * y + 1);
                const float forward = float(1 / length);
                // A length that overflowed, or a ray so far off the axis that its
                // forward part rounds to 0 as a float, is no ray the camera sees.
                if (!std::isfinite(length) || !(forward > 0)) {
                    rays.x[i] = rays.y[i] = rays.z[i] = kNaN;
                    continue;
                }
                rays.x[i] = float(x / length);
                rays.y[i] = float(y / length);
                rays.z[i] = forward;
            }
        }
    });
    return rays;
}

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One loop body for both cases, so that the loop without a validity map
// carries no test for it; written with selects, not branches, to vectorise.
template <bool kHasValidity>
void projectPixels(const RayTable& rays, const float* radialDepth, const float* validity,
                   double scale, const PointPlanes& points, std::size_t begin, std::size_t end) {
    const float* rayX = rays.x.data();
    const float* rayY = rays.y.data();
    const float* rayZ = rays.z.data();
    constexpr float kLargest = std::numeric_limits<float>::max();
    for (std::size_t i = begin; i < end; ++i) {
        const float r = radialDepth[i];
        const double distance = double(r) * scale;
        const float x = float(distance * rayX[i]);
        const float y = float(distance * rayY[i]);
        const float z = float(distance * rayZ[i]);
        bool keep = r > 0 && r <= kLargest && std::abs(x) <= kLargest && std::abs(y) <= kLargest &&
                    std::abs(z) <= kLargest;
        if constexpr (kHasValidity) keep = keep && validity[i] != 0 && validity[i] == validity[i];
        points.x[i] = keep ? x : kNaN;
        points.y[i] = keep ? y : kNaN;
        points.z[i] = keep ? z : kNaN;
    }
}

}  // namespace

void projectRadialDepth(const RayTable& rays, const float* radialDepth, const float* validity,
                        double scale, const PointPlanes& points) {
    forEachBand(rays.size(), 256, [&](std::size_t begin, std::size_t end) {
        if (validity) {
            projectPixels<true>(rays, radialDepth, validity, scale, points, begin, end);
        } else {
            projectPixels<false>(rays, radialDepth, validity, scale, points, begin, end);
        }
    });
}

}  // namespace tandrel
