// Mixed pixels at depth edges. A pixel that sees two surfaces gets a depth
// between theirs: it lies between its neighbours, nearer than those on one
// surface and farther than those on the other. "Between" is measured in
// units of the predicted noise, so that a far, noisy surface is not taken
// for an edge.
//
// Steps and precisions: the threshold kappa * sqrt(sigma^2 + sigma_n^2) in
// double from the float maps; the depths compared in double.
#include "tandrel/quality.hpp"

#include <algorithm>
#include <cmath>

namespace tandrel {

void markFlying(const float* depth, const float* depthSigma, int width, int height, double kappa,
                std::uint8_t* flags) {
    const auto usable = [&](std::size_t q) {
        return std::isfinite(depth[q]) && std::isfinite(depthSigma[q]);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t p = std::size_t(y) * std::size_t(width) + std::size_t(x);
            if (!usable(p)) continue;
            const double d = depth[p];
            const double s = depthSigma[p];
            bool nearer = false, farther = false;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height) {
                        continue;
                    }
                    const std::size_t q = std::size_t(ny) * std::size_t(width) + std::size_t(nx);
                    if (!usable(q)) continue;
                    const double sn = depthSigma[q];
                    const double threshold = kappa * std::sqrt(s * s + sn * sn);
                    const double dn = depth[q];
                    nearer = nearer || dn < d - threshold;
                    farther = farther || dn > d + threshold;
                }
            }
            if (nearer && farther) flags[p] |= static_cast<std::uint8_t>(kFlyingFlag.bit);
        }
    }
}

}  // namespace tandrel
