// Pixel rays, and the points a radial depth map puts on them.
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/family/threads.hpp"

#include <cmath>
#include <limits>

namespace tandrel {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The unit rays of row v's pixels: NaN where a pixel has no ray.
void rayRow(const CameraModel& camera, int v, int width, float* rayX, float* rayY, float* rayZ) {
    for (int u = 0; u < width; ++u) {
        const std::size_t i = std::size_t(u);
        const auto ideal = undistortPixel(camera, u, v);
        if (!ideal) {
            rayX[i] = rayY[i] = rayZ[i] = kNaN;
            continue;
        }
        const auto [x, y] = *ideal;
        const double length = std::sqrt(x * x + y * y + 1);
        const float forward = float(1 / length);
        // A length that overflowed, or a ray so far off the axis that its
        // forward part rounds to 0 as a float, is no ray the camera sees.
        if (!std::isfinite(length) || !(forward > 0)) {
            rayX[i] = rayY[i] = rayZ[i] = kNaN;
            continue;
        }
        rayX[i] = float(x / length);
        rayY[i] = float(y / length);
        rayZ[i] = forward;
    }
}

}  // namespace

RayTable buildRayTable(const CameraModel& camera, int width, int height) {
    RayTable rays;
    rays.width = width;
    rays.height = height;
    const std::size_t count = std::size_t(width) * std::size_t(height);
    rays.x.resize(count);
    rays.y.resize(count);
    rays.z.resize(count);
    // Rows in bands: each ray is computed alone, the same bits on any thread.
    forEachBand(std::size_t(height), 1, [&](std::size_t firstRow, std::size_t endRow) {
        for (std::size_t v = firstRow; v < endRow; ++v) {
            const std::size_t row = v * std::size_t(width);
            rayRow(camera, int(v), width, rays.x.data() + row, rays.y.data() + row,
                   rays.z.data() + row);
        }
    });
    return rays;
}

namespace {

// One loop body for both cases, so that the loop without a validity map
// carries no test for it; written with selects, not branches, to vectorise.
template <bool kHasValidity>
void projectPixels(const float* rayX, const float* rayY, const float* rayZ,
                   const float* radialDepth, const float* validity, double scale,
                   const PointPlanes& points, std::size_t begin, std::size_t end) {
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
        const float *x = rays.x.data(), *y = rays.y.data(), *z = rays.z.data();
        if (validity) {
            projectPixels<true>(x, y, z, radialDepth, validity, scale, points, begin, end);
        } else {
            projectPixels<false>(x, y, z, radialDepth, validity, scale, points, begin, end);
        }
    });
}

void radialToZDepth(const CameraModel& camera, int width, int height, const float* radialDepth,
                    double scale, float* zDepth) {
    forEachBand(std::size_t(height), 1, [&](std::size_t firstRow, std::size_t endRow) {
        radialToZDepthRows(camera, width, int(firstRow), int(endRow), radialDepth, scale, zDepth);
    });
}

void radialToZDepthRows(const CameraModel& camera, int width, int firstRow, int endRow,
                        const float* radialDepth, double scale, float* zDepth) {
    const std::size_t rowLength = std::size_t(width);
    // One row's rays and points at a time: a few kilobytes, not a table
    // of the whole map.
    std::vector<float> row(5 * rowLength);
    float* rayX = row.data();
    float* rayY = rayX + rowLength;
    float* rayZ = rayY + rowLength;
    const PointPlanes points{rayZ + rowLength, rayZ + 2 * rowLength, nullptr};
    for (std::size_t v = std::size_t(firstRow); v < std::size_t(endRow); ++v) {
        rayRow(camera, int(v), width, rayX, rayY, rayZ);
        const std::size_t offset = v * rowLength;
        projectPixels<false>(rayX, rayY, rayZ, radialDepth + offset, nullptr, scale,
                             {points.x, points.y, zDepth + offset}, 0, rowLength);
    }
}

}  // namespace tandrel
