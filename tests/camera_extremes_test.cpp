// The camera model at the edges of double's range: each parameter alone at
// an extreme, the others ordinary. Every pixel gets a unit ray in front of
// the camera, or no ray (NaN) — never a ray an overflow shrank to nothing,
// which would put every point of that pixel at the origin.
#include "tandrel/geometry/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tandrel {
namespace {

constexpr int kWidth = 7;
constexpr int kHeight = 5;

void expectRayOrNone(const CameraModel& camera, const std::string& label) {
    const RayTable rays = buildRayTable(camera, kWidth, kHeight);
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const float x = rays.x[i], y = rays.y[i], z = rays.z[i];
        if (std::isnan(x) || std::isnan(y) || std::isnan(z)) {
            EXPECT_TRUE(std::isnan(x) && std::isnan(y) && std::isnan(z)) << label << " pixel " << i;
            continue;
        }
        EXPECT_GT(z, 0.0f) << label << " pixel " << i;
        EXPECT_NEAR(double(x) * x + double(y) * y + double(z) * z, 1.0, 1e-5)
            << label << " pixel " << i;
        // The points a depth of 1 m puts on that ray are off the origin.
        const float depth = 1.0f;
        PointPlanes points;
        std::vector<float> px(rays.size()), py(rays.size()), pz(rays.size());
        points.x = px.data();
        points.y = py.data();
        points.z = pz.data();
        std::vector<float> radial(rays.size(), depth);
        projectRadialDepth(rays, radial.data(), nullptr, 1.0, points);
        EXPECT_GT(std::abs(px[i]) + std::abs(py[i]) + std::abs(pz[i]), 0.5f)
            << label << " pixel " << i;
    }
}

TEST(CameraExtremes, EveryParameterAtTheEdgeGivesARayOrNone) {
    const double max = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<double> extremes = {1e-300, -1e-300, tiny, 1e300, -1e300, max, -max, 0.0};
    const CameraModel ordinary{{5, 5, 3, 2}, {}};
    const char* intrinsicNames[] = {"fx", "fy", "cx", "cy"};
    for (int parameter = 0; parameter < 4; ++parameter) {
        for (const double value : extremes) {
            CameraModel camera = ordinary;
            double* fields[] = {&camera.intrinsics.fx, &camera.intrinsics.fy, &camera.intrinsics.cx,
                                &camera.intrinsics.cy};
            *fields[parameter] = value;
            expectRayOrNone(camera,
                            std::string(intrinsicNames[parameter]) + "=" + std::to_string(value));
        }
    }
    const char* lensNames[] = {"k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6"};
    for (int parameter = 0; parameter < 8; ++parameter) {
        for (const double value : extremes) {
            CameraModel camera = ordinary;
            camera.distortion.coefficients[std::size_t(parameter)] = value;
            expectRayOrNone(camera,
                            std::string(lensNames[parameter]) + "=" + std::to_string(value));
        }
    }
}

// The reported case: a focal length of 1e-300 leaves no pixel but the
// centre with a ray (the centre looks straight ahead).
TEST(CameraExtremes, TinyFocalLengthLeavesOnlyTheCentre) {
    const RayTable rays = buildRayTable(CameraModel{{1e-300, 1, 3, 2}, {}}, kWidth, kHeight);
    for (int v = 0; v < kHeight; ++v) {
        for (int u = 0; u < kWidth; ++u) {
            const std::size_t i = std::size_t(v) * kWidth + u;
            EXPECT_EQ(std::isnan(rays.z[i]), u != 3) << u << "," << v;
        }
    }
}

}  // namespace
}  // namespace tandrel
