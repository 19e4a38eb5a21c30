// The lens model and its inverse.
#include "tandrel/geometry/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tandrel {

bool Distortion::none() const {
    return std::all_of(coefficients.begin(), coefficients.end(), [](double k) { return k == 0; });
}

Distortion distortionFromList(const std::vector<double>& values) {
    Distortion distortion;
    std::copy_n(values.begin(), std::min(values.size(), distortion.coefficients.size()),
                distortion.coefficients.begin());
    return distortion;
}

Intrinsics intrinsicsFromFieldOfView(double fieldOfViewDegrees, int width, int height) {
    const double halfAngle = fieldOfViewDegrees * std::numbers::pi / 360.0;
    const double focal = width / (2.0 * std::tan(halfAngle));
    return {focal, focal, (width - 1) / 2.0, (height - 1) / 2.0};
}

namespace {

struct LensTerms {
    double radial;       // (1 + k1 r² + k2 r⁴ + k3 r⁶) / (1 + k4 r² + k5 r⁴ + k6 r⁶)
    double radialSlope;  // its derivative by r²
    double denominator;
};

LensTerms lensTerms(const Distortion& distortion, double r2) {
    const auto& [k1, k2, p1, p2, k3, k4, k5, k6] = distortion.coefficients;
    (void)p1;
    (void)p2;
    const double numerator = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double denominator = 1 + r2 * (k4 + r2 * (k5 + r2 * k6));
    const double numeratorSlope = k1 + r2 * (2 * k2 + r2 * 3 * k3);
    const double denominatorSlope = k4 + r2 * (2 * k5 + r2 * 3 * k6);
    return {
        numerator / denominator,
        (numeratorSlope * denominator - numerator * denominatorSlope) / (denominator * denominator),
        denominator};
}

// The distortion of (x, y) once its radial factor is known.
std::array<double, 2> applyLens(double radial, double p1, double p2, double x, double y) {
    const double r2 = x * x + y * y;
    return {x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x),
            y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y};
}

}  // namespace

std::array<double, 2> distortNormalised(const Distortion& distortion, double x, double y) {
    const double radial = lensTerms(distortion, x * x + y * y).radial;
    return applyLens(radial, distortion.coefficients[2], distortion.coefficients[3], x, y);
}

std::array<double, 2> projectToPixel(const CameraModel& camera, double x, double y, double z) {
    const auto [xd, yd] = distortNormalised(camera.distortion, x / z, y / z);
    const Intrinsics& k = camera.intrinsics;
    return {k.fx * xd + k.cx, k.fy * yd + k.cy};
}

std::optional<std::array<double, 2>> undistortPixel(const CameraModel& camera, double u, double v) {
    const Intrinsics& k = camera.intrinsics;
    const Distortion& lens = camera.distortion;
    const double targetX = (u - k.cx) / k.fx;
    const double targetY = (v - k.cy) / k.fy;
    // An intrinsic at the edge of double's range (a focal length of 1e-300,
    // a centre at 1e300) overflows here or in the ray's length: no ray,
    // rather than a ray every point of which is the origin.
    if (!std::isfinite(targetX) || !std::isfinite(targetY)) return std::nullopt;
    if (lens.none()) return std::array{targetX, targetY};

    const double p1 = lens.coefficients[2];
    const double p2 = lens.coefficients[3];
    double x = targetX;
    double y = targetY;
    for (int iteration = 0; iteration < kUndistortIterations; ++iteration) {
        const double r2 = x * x + y * y;
        const LensTerms terms = lensTerms(lens, r2);
        const auto [xd, yd] = applyLens(terms.radial, p1, p2, x, y);
        // Jacobian of the distortion at (x, y).
        const double a = terms.radial + 2 * x * x * terms.radialSlope + 2 * p1 * y + 6 * p2 * x;
        const double b = 2 * x * y * terms.radialSlope + 2 * p1 * x + 2 * p2 * y;
        const double d = terms.radial + 2 * y * y * terms.radialSlope + 6 * p1 * y + 2 * p2 * x;
        const double determinant = a * d - b * b;
        // Past a fold of the model, or at its pole, two rays would share
        // this pixel: not a ray the lens can have imaged.
        if (!(determinant > 0) || !(terms.denominator > 0)) return std::nullopt;
        const double errorX = xd - targetX;
        const double errorY = yd - targetY;
        const double stepX = (d * errorX - b * errorY) / determinant;
        const double stepY = (a * errorY - b * errorX) / determinant;
        x -= stepX;
        y -= stepY;
        if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
        if (std::abs(stepX * k.fx) < 1e-9 && std::abs(stepY * k.fy) < 1e-9) {
            return std::array{x, y};
        }
    }
    return std::nullopt;
}

}  // namespace tandrel
