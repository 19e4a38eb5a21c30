// Camera geometry: the lens model, its inverse, the ray table and the points.
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/family/threads.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tandrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One coefficient at a time at a point worked out by hand: catches a term in
// the wrong place of OpenCV's order (k1, k2, p1, p2, k3, k4, k5, k6).
TEST(LensModel, EachCoefficientInOpenCvOrder) {
    struct Case {
        int coefficient;
        double value;
        double x, y;
        double expectedX, expectedY;
    };
    const Case cases[] = {
        {0, 0.1, 0.5, 0.0, 0.5 * 1.025, 0.0},                    // k1 r²
        {1, 0.1, 0.5, 0.0, 0.5 * 1.00625, 0.0},                  // k2 r⁴
        {2, 0.01, 0.5, 0.5, 0.5 + 2 * 0.01 * 0.25, 0.5 + 0.01},  // p1
        {3, 0.01, 0.5, 0.5, 0.5 + 0.01, 0.5 + 2 * 0.01 * 0.25},  // p2
        {4, 0.1, 0.5, 0.0, 0.5 * 1.0015625, 0.0},                // k3 r⁶
        {5, 0.1, 0.5, 0.0, 0.5 / 1.025, 0.0},                    // k4 r² below
        {6, 0.1, 0.5, 0.0, 0.5 / 1.00625, 0.0},                  // k5 r⁴ below
        {7, 0.1, 0.5, 0.0, 0.5 / 1.0015625, 0.0},                // k6 r⁶ below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("coefficient " + std::to_string(c.coefficient));
        Distortion lens;
        lens.coefficients[c.coefficient] = c.value;
        const auto [x, y] = distortNormalised(lens, c.x, c.y);
        EXPECT_NEAR(x, c.expectedX, 1e-15);
        EXPECT_NEAR(y, c.expectedY, 1e-15);
    }
}

TEST(LensModel, ListsOfFourFiveOrEightFillTheSameOrder) {
    EXPECT_EQ(distortionFromList({1, 2, 3, 4}).coefficients,
              (std::array<double, 8>{1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(distortionFromList({1, 2, 3, 4, 5}).coefficients,
              (std::array<double, 8>{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(distortionFromList({1, 2, 3, 4, 5, 6, 7, 8}).coefficients,
              (std::array<double, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(LensModel, FieldOfViewGivesAnIdealPinholeCentredOnTheMap) {
    const Intrinsics k = intrinsicsFromFieldOfView(90, 640, 480);
    EXPECT_NEAR(k.fx, 320, 1e-12);
    EXPECT_EQ(k.fx, k.fy);
    EXPECT_EQ(k.cx, 319.5);
    EXPECT_EQ(k.cy, 239.5);
    EXPECT_NEAR(intrinsicsFromFieldOfView(60, 100, 1).fx, 50 * std::sqrt(3.0), 1e-12);
}

struct NamedCamera {
    const char* name;
    CameraModel camera;
};

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Lenses of the kinds users calibrate, moderate enough that every pixel of a
// 64 x 48 map has one ray.
std::vector<NamedCamera> cameras() {
    const Intrinsics k{70.0, 72.5, 31.2, 24.7};
    return {
        {"pinhole", {k, {}}},
        {"field of view", {intrinsicsFromFieldOfView(75, kWidth, kHeight), {}}},
        {"barrel", {k, {{-0.28, 0.07, 0, 0, 0, 0, 0, 0}}}},
        {"pincushion and tangential", {k, {{0.12, -0.02, 0.004, -0.003, 0.001, 0, 0, 0}}}},
        {"rational", {k, {{0.3, -0.1, 0.001, 0.002, 0.02, 0.5, -0.05, 0.01}}}},
    };
}

// The ideal coordinates of pixel (u, v) by the fixed-point iteration
// calibration tools use, in long double: independent of the Newton steps
// under test.
std::array<double, 2> referenceUndistort(const CameraModel& camera, double u, double v) {
    const Intrinsics& k = camera.intrinsics;
    const auto& c = camera.distortion.coefficients;
    const long double targetX = (u - k.cx) / k.fx;
    const long double targetY = (v - k.cy) / k.fy;
    long double x = targetX, y = targetY;
    for (int i = 0; i < 500; ++i) {
        const long double r2 = x * x + y * y;
        const long double radial = (1 + r2 * (c[0] + r2 * (c[1] + r2 * c[4]))) /
                                   (1 + r2 * (c[5] + r2 * (c[6] + r2 * c[7])));
        const long double tangentialX = 2 * c[2] * x * y + c[3] * (r2 + 2 * x * x);
        const long double tangentialY = c[2] * (r2 + 2 * y * y) + 2 * c[3] * x * y;
        const long double nextX = (targetX - tangentialX) / radial;
        const long double nextY = (targetY - tangentialY) / radial;
        if (nextX == x && nextY == y) break;
        x = nextX;
        y = nextY;
    }
    return {double(x), double(y)};
}

// A wall facing the camera at z0, given as the radial depth the camera
// measures: every point must land on the wall.
TEST(RadialToZ, FrontoParallelPlaneComesOutFlat) {
    const double z0 = 2.75;
    for (const NamedCamera& named : cameras()) {
        SCOPED_TRACE(named.name);
        std::vector<float> radial(kWidth * kHeight);
        std::vector<std::array<double, 2>> ideal(radial.size());
        for (int v = 0; v < kHeight; ++v) {
            for (int u = 0; u < kWidth; ++u) {
                const std::size_t i = std::size_t(v) * kWidth + u;
                ideal[i] = referenceUndistort(named.camera, u, v);
                const auto [x, y] = ideal[i];
                radial[i] = float(z0 * std::sqrt(x * x + y * y + 1));
            }
        }
        const RayTable rays = buildRayTable(named.camera, kWidth, kHeight);
        std::vector<float> px(radial.size()), py(radial.size()), pz(radial.size());
        projectRadialDepth(rays, radial.data(), nullptr, 1.0, {px.data(), py.data(), pz.data()});
        for (std::size_t i = 0; i < radial.size(); ++i) {
            ASSERT_NEAR(pz[i], z0, 1e-6 * z0) << "pixel " << i;
            ASSERT_NEAR(px[i], z0 * ideal[i][0], 1e-6 * z0) << "pixel " << i;
            ASSERT_NEAR(py[i], z0 * ideal[i][1], 1e-6 * z0) << "pixel " << i;
        }
    }
}

// z-depth step by step: the ideal coordinates of the lens model, the unit
// ray's forward part in double rounded to float, r times the unit change
// times it in double rounded once; NaN where there is no point. The same bits
// as the cloud's z and on any number of threads.
TEST(RadialToZ, ZDepthFollowsItsStepsOnAnyThreadCount) {
    for (const NamedCamera& named : cameras()) {
        SCOPED_TRACE(named.name);
        std::vector<float> radial(kWidth * kHeight);
        for (std::size_t i = 0; i < radial.size(); ++i) radial[i] = 0.25f + 0.37f * float(i % 23);
        radial[3] = kNaN;
        radial[4] = 0;
        radial[5] = -2;
        radial[6] = kInf;
        for (const double scale : {1.0, 1000.0}) {
            std::vector<float> expected(radial.size());
            for (int v = 0; v < kHeight; ++v) {
                for (int u = 0; u < kWidth; ++u) {
                    const std::size_t i = std::size_t(v) * kWidth + u;
                    const auto ideal = undistortPixel(named.camera, u, v);
                    ASSERT_TRUE(ideal);
                    const auto [x, y] = *ideal;
                    const float forward = float(1 / std::sqrt(x * x + y * y + 1));
                    const float r = radial[i];
                    expected[i] =
                        r > 0 && std::isfinite(r) ? float(double(r) * scale * forward) : kNaN;
                }
            }
            const RayTable rays = buildRayTable(named.camera, kWidth, kHeight);
            std::vector<float> px(radial.size()), py(radial.size()), pz(radial.size());
            projectRadialDepth(rays, radial.data(), nullptr, scale,
                               {px.data(), py.data(), pz.data()});
            for (const unsigned threads : {1u, 3u}) {
                setThreadCount(threads);
                std::vector<float> z(radial.size());
                radialToZDepth(named.camera, kWidth, kHeight, radial.data(), scale, z.data());
                for (std::size_t i = 0; i < z.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(z[i]),
                              std::bit_cast<std::uint32_t>(expected[i]))
                        << "pixel " << i << ", " << threads << " threads";
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(z[i]),
                              std::bit_cast<std::uint32_t>(pz[i]));
                }
            }
            setThreadCount(1);
        }
    }
}

// Pixel -> ray -> pixel through the lens model, in double and through the
// table's float rays.
TEST(Undistortion, RoundTripReturnsToThePixel) {
    for (const NamedCamera& named : cameras()) {
        SCOPED_TRACE(named.name);
        const RayTable rays = buildRayTable(named.camera, kWidth, kHeight);
        for (int v = 0; v < kHeight; ++v) {
            for (int u = 0; u < kWidth; ++u) {
                const auto ideal = undistortPixel(named.camera, u, v);
                ASSERT_TRUE(ideal) << u << "," << v;
                const auto [du, dv] = projectToPixel(named.camera, (*ideal)[0], (*ideal)[1], 1);
                ASSERT_NEAR(du, u, 1e-9);
                ASSERT_NEAR(dv, v, 1e-9);

                const std::size_t i = std::size_t(v) * kWidth + u;
                const auto [tu, tv] = projectToPixel(named.camera, rays.x[i], rays.y[i], rays.z[i]);
                ASSERT_NEAR(tu, u, 1e-4);
                ASSERT_NEAR(tv, v, 1e-4);
                ASSERT_NEAR(std::hypot(rays.x[i], rays.y[i], rays.z[i]), 1, 2e-7);
            }
        }
    }
}

// A strong barrel lens over a wide map folds back on itself in the corners:
// those pixels have no unique ray and get none, and so no point.
TEST(Undistortion, PixelsPastTheFoldGetNoRay) {
    const CameraModel camera{{20, 20, 31.5, 23.5}, {{-0.5, 0, 0, 0, 0, 0, 0, 0}}};
    const RayTable rays = buildRayTable(camera, kWidth, kHeight);
    const std::size_t centre = std::size_t(24) * kWidth + 32;
    const std::size_t corner = 0;
    EXPECT_TRUE(std::isfinite(rays.z[centre]));
    EXPECT_TRUE(std::isnan(rays.x[corner]) && std::isnan(rays.y[corner]) &&
                std::isnan(rays.z[corner]));
    EXPECT_FALSE(undistortPixel(camera, 0, 0));

    std::vector<float> radial(rays.size(), 1.0f), px(rays.size()), py(rays.size()), pz(rays.size());
    projectRadialDepth(rays, radial.data(), nullptr, 1.0, {px.data(), py.data(), pz.data()});
    EXPECT_TRUE(std::isnan(px[corner]) && std::isnan(pz[corner]));
    EXPECT_TRUE(std::isfinite(pz[centre]));
}

// Which pixels get a point, and the unit change, on a one-row map whose
// rays all look straight ahead (a long focal length at the centre).
TEST(RadialToZ, InvalidDepthsAndValidityLeaveNoPoint) {
    struct Case {
        const char* name;
        float radial;
        float validity;  // NaN in the table: no validity map
        double scale;
        float expectedZ;  // NaN: no point
    };
    const float kNoMap = kNaN;
    const Case cases[] = {
        {"plain", 1.5f, kNoMap, 1.0, 1.5f},
        {"metres to millimetres", 1.5f, kNoMap, 1000.0, 1500.0f},
        {"millimetres to metres", 1500.0f, kNoMap, 0.001, 1.5f},
        {"valid", 1.5f, 1.0f, 1.0, 1.5f},
        {"NaN depth", kNaN, kNoMap, 1.0, kNaN},
        {"zero depth", 0.0f, kNoMap, 1.0, kNaN},
        {"negative depth", -1.0f, kNoMap, 1.0, kNaN},
        {"infinite depth", kInf, kNoMap, 1.0, kNaN},
        {"too far for a float after the unit change", 3e38f, kNoMap, 1000.0, kNaN},
        {"validity 0", 1.5f, 0.0f, 1.0, kNaN},
    };
    const CameraModel camera{{1e12, 1e12, 0, 0}, {}};
    const RayTable rays = buildRayTable(camera, 1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float x, y, z;
        const float* validity = std::isnan(c.validity) ? nullptr : &c.validity;
        projectRadialDepth(rays, &c.radial, validity, c.scale, {&x, &y, &z});
        if (std::isnan(c.expectedZ)) {
            EXPECT_TRUE(std::isnan(x) && std::isnan(y) && std::isnan(z));
        } else {
            EXPECT_EQ(z, c.expectedZ);
            EXPECT_EQ(x, 0.0f);
            EXPECT_EQ(y, 0.0f);
        }
    }
    const float radial = 1.0f, validityNaN = kNaN;
    float x, y, z;
    projectRadialDepth(rays, &radial, &validityNaN, 1.0, {&x, &y, &z});
    EXPECT_TRUE(std::isnan(z)) << "validity NaN";
}

}  // namespace
}  // namespace tandrel
