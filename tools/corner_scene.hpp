// The corner scenes of synth-frames: two vertical walls meeting in an edge
// 2.5 m in front of the camera, each at 45 degrees to the optical axis and
// running back to the camera's plane z = 0, from 1.5 m above the camera
// down to a floor 1 m below it, and the floor between them; no ceiling. The
// second scene adds a ball resting on the floor in the corner. Lambertian
// surfaces, albedo 0.8 times a smooth texture, a point light at the camera.
//
// Each pixel sees the point P its centre ray meets first. Its return is the
// direct path (amplitude 400 rho_P cos theta_P / |CP|^2, length 2 |CP|) plus
// the one-bounce paths camera -> Q -> P -> camera over patches Q of at most
// 5 cm on every other surface, those outside the field of view included:
// amplitude 400 rho_P (rho_Q / pi) cos theta_QC cos theta_QP cos theta_PQ /
// (|CQ|^2 |QP|^2) area_Q, length |CQ| + |QP| + |PC|. Camera x right, y down,
// z forward; metres.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <thread>
#include <vector>

namespace corner_scene {

constexpr double kLight = 300000000.0;
constexpr double kEdgeDistance = 2.5;  // the edge's z
constexpr double kTop = -1.5, kFloor = 1.0;
constexpr double kPatch = 0.05;  // the largest patch side
// The ball of the second scene, resting on the floor clear of both walls.
constexpr double kBallRadius = 0.4;
constexpr double kBallX = 0.0, kBallY = kFloor - kBallRadius, kBallZ = 1.85;

struct Vector {
    double x, y, z;
};
inline Vector operator-(Vector a, Vector b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector operator*(double s, Vector a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(Vector a, Vector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(Vector a) { return std::sqrt(dot(a, a)); }

enum Surface : int { kLeftWall = 0, kRightWall = 1, kFloorPlane = 2, kBall = 3, kNothing = -1 };

// 0.8 times a smooth texture between 0.6 and 1.
inline double albedoAt(Vector p) {
    constexpr double pi = std::numbers::pi;
    return 0.8 * (0.8 + 0.2 * std::sin(2.0 * pi * (p.x + 0.7 * p.z) / 1.3) *
                            std::cos(2.0 * pi * (p.y + 0.3 * p.z) / 0.9));
}

// The unit normal facing the room (and the camera).
inline Vector normalAt(int surface, Vector p) {
    const double s = std::numbers::sqrt2 / 2.0;
    switch (surface) {
    case kLeftWall:
        return {s, 0.0, -s};
    case kRightWall:
        return {-s, 0.0, -s};
    case kFloorPlane:
        return {0.0, -1.0, 0.0};
    default:
        return (1.0 / kBallRadius) * (p - Vector{kBallX, kBallY, kBallZ});
    }
}

// The nearest positive distance at which the ray from `origin` along the
// unit `direction` meets the ball, or infinity.
inline double ballHit(Vector origin, Vector direction) {
    const Vector toCentre = Vector{kBallX, kBallY, kBallZ} - origin;
    const double b = dot(direction, toCentre);
    const double disc = b * b - (dot(toCentre, toCentre) - kBallRadius * kBallRadius);
    if (disc < 0.0) return INFINITY;
    const double root = std::sqrt(disc);
    if (b - root > 1e-9) return b - root;
    return INFINITY;
}

struct Hit {
    int surface = kNothing;
    double distance = 0.0;
};

// The first surface the camera's ray along the unit `r` meets.
inline Hit firstHit(Vector r, bool ball) {
    Hit hit;
    hit.distance = INFINITY;
    const auto inside = [](Vector p) {
        return p.z >= 0.0 && p.z <= kEdgeDistance && p.y >= kTop && p.y <= kFloor &&
               std::fabs(p.x) <= kEdgeDistance - p.z + 1e-12;
    };
    const double walls[2] = {r.z - r.x, r.z + r.x};  // x = z - 2.5 and x = 2.5 - z
    for (int wall = 0; wall < 2; ++wall) {
        if (walls[wall] <= 0.0) continue;
        const double t = kEdgeDistance / walls[wall];
        if (t < hit.distance && inside(t * r)) hit = {wall, t};
    }
    if (r.y > 0.0) {
        const double t = kFloor / r.y;
        if (t < hit.distance && inside(t * r)) hit = {kFloorPlane, t};
    }
    if (ball) {
        const double t = ballHit({0.0, 0.0, 0.0}, r);
        if (t < hit.distance) hit = {kBall, t};
    }
    return hit;
}

struct Patch {
    Vector centre, normal;
    int surface;
    double fromCamera;  // |CQ|
    double weight;      // (rho_Q / pi) cos theta_QC area_Q / |CQ|^2
};

// A wall from the edge back to z = 0: cells of at most kPatch along it and
// down it.
inline void addWall(int surface, std::vector<Patch>& patches) {
    const double length = kEdgeDistance * std::numbers::sqrt2;
    const int along = int(std::ceil(length / kPatch)),
              down = int(std::ceil((kFloor - kTop) / kPatch));
    const double step = length / along, height = (kFloor - kTop) / down;
    const double side = surface == kLeftWall ? -1.0 : 1.0;
    for (int i = 0; i < along; ++i) {
        const double s = (i + 0.5) * step / std::numbers::sqrt2;  // back from the edge, in x and z
        for (int j = 0; j < down; ++j) {
            patches.push_back({{side * s, kTop + (j + 0.5) * height, kEdgeDistance - s},
                               normalAt(surface, {}),
                               surface,
                               0.0,
                               step * height});
        }
    }
}

// The floor's triangle |x| <= 2.5 - z, 0 <= z <= 2.5: square cells of kPatch,
// those the triangle's sides cut along their diagonal as two half cells.
inline void addFloor(std::vector<Patch>& patches) {
    const int cells = int(std::ceil(kEdgeDistance / kPatch));
    const double h = kEdgeDistance / cells;
    for (int i = -cells; i < cells; ++i) {
        for (int j = 0; j < cells; ++j) {
            const double x0 = i * h, z0 = j * h;
            // The far corner from the axis, in units of cells: whole or cut.
            const int outer = (i >= 0 ? i + 1 : -i) + j + 1;
            if (outer <= cells) {
                patches.push_back({{x0 + 0.5 * h, kFloor, z0 + 0.5 * h},
                                   normalAt(kFloorPlane, {}),
                                   kFloorPlane,
                                   0.0,
                                   h * h});
            } else if (outer == cells + 1) {
                // The half on the axis's side: its centroid a third of the
                // way from the right-angle corner.
                const double cornerX = i >= 0 ? x0 : x0 + h, towardX = i >= 0 ? h : -h;
                patches.push_back({{cornerX + towardX / 3.0, kFloor, z0 + h / 3.0},
                                   normalAt(kFloorPlane, {}),
                                   kFloorPlane,
                                   0.0,
                                   0.5 * h * h});
            }
        }
    }
}

// Bands of latitude of at most kPatch, each cut into cells of at most kPatch.
inline void addBall(std::vector<Patch>& patches) {
    constexpr double pi = std::numbers::pi;
    const int bands = int(std::ceil(pi * kBallRadius / kPatch));
    for (int b = 0; b < bands; ++b) {
        const double top = pi * b / bands, bottom = pi * (b + 1) / bands;
        const double middle = 0.5 * (top + bottom);
        const int cells =
            std::max(1, int(std::ceil(2.0 * pi * kBallRadius * std::sin(middle) / kPatch)));
        const double area =
            2.0 * pi * kBallRadius * kBallRadius * (std::cos(top) - std::cos(bottom)) / cells;
        for (int c = 0; c < cells; ++c) {
            const double around = 2.0 * pi * (c + 0.5) / cells;
            const Vector n{std::sin(middle) * std::cos(around), -std::cos(middle),
                           std::sin(middle) * std::sin(around)};
            const Vector centre{kBallX + kBallRadius * n.x, kBallY + kBallRadius * n.y,
                                kBallZ + kBallRadius * n.z};
            patches.push_back({centre, n, kBall, 0.0, area});
        }
    }
}

// Every patch lit by the camera's light, with its weight.
inline std::vector<Patch> litPatches(bool ball) {
    std::vector<Patch> all, lit;
    addWall(kLeftWall, all);
    addWall(kRightWall, all);
    addFloor(all);
    if (ball) addBall(all);
    for (Patch q : all) {
        q.fromCamera = norm(q.centre);
        const Vector toCamera = (-1.0 / q.fromCamera) * q.centre;
        const double cosine = dot(q.normal, toCamera);
        if (cosine <= 0.0) continue;
        // The ball may shadow a patch of a wall or the floor.
        if (ball && q.surface != kBall &&
            ballHit({0.0, 0.0, 0.0}, (1.0 / q.fromCamera) * q.centre) < q.fromCamera)
            continue;
        q.weight = albedoAt(q.centre) / std::numbers::pi * cosine * q.weight /
                   (q.fromCamera * q.fromCamera);
        lit.push_back(q);
    }
    return lit;
}

// Whether the ball stands between two points off it.
inline bool ballBetween(Vector a, Vector b) {
    const Vector d = b - a;
    const double length = norm(d);
    return ballHit(a, (1.0 / length) * d) < length;
}

struct Render {
    std::vector<double> depth;   // the direct path's radial depth, metres
    std::vector<double> signal;  // the sum of every path's amplitude
    // Per frequency, per pixel: the sum of the paths' phasors a e^{j 2 pi f L / c}.
    std::vector<std::vector<std::complex<double>>> phasor;
};

// e^{j theta} for theta = 2 pi f L / c at each frequency: from the phasor of
// the frequencies' common divisor raised to each ratio where the ratios are
// small, one sine and cosine per frequency otherwise.
struct PhasorRule {
    double commonHertz = 0;
    std::vector<int> ratios;  // empty: each frequency on its own
    std::vector<double> hertz;
};

inline PhasorRule phasorRule(const std::vector<double>& hertz) {
    PhasorRule rule;
    rule.hertz = hertz;
    std::uint64_t common = 0;
    for (const double f : hertz) {
        if (std::floor(f) != f) return rule;
        common = std::gcd(common, std::uint64_t(f));
    }
    rule.commonHertz = double(common);
    for (const double f : hertz) {
        const double ratio = f / rule.commonHertz;
        if (ratio > 64.0) {
            rule.ratios.clear();
            return rule;
        }
        rule.ratios.push_back(int(ratio));
    }
    return rule;
}

inline void addPath(const PhasorRule& rule, double amplitude, double length,
                    std::complex<double>* sums) {
    constexpr double pi = std::numbers::pi;
    if (rule.ratios.empty()) {
        for (std::size_t f = 0; f < rule.hertz.size(); ++f) {
            const double phase = 2.0 * pi * rule.hertz[f] * length / kLight;
            sums[f] += amplitude * std::complex<double>(std::cos(phase), std::sin(phase));
        }
        return;
    }
    const double phase = 2.0 * pi * rule.commonHertz * length / kLight;
    const std::complex<double> base(std::cos(phase), std::sin(phase));
    for (std::size_t f = 0; f < rule.ratios.size(); ++f) {
        std::complex<double> power(1.0, 0.0), square = base;
        for (int k = rule.ratios[f]; k > 0; k >>= 1) {
            if (k & 1) power *= square;
            square *= square;
        }
        sums[f] += amplitude * power;
    }
}

// The scene for a w x h pinhole camera of 60 degrees across its longer side;
// `bounce` false leaves the direct path alone. Rows on every core.
inline Render render(int w, int h, const std::vector<double>& hertz, bool ball, bool bounce) {
    const double focal = 0.5 * std::max(w, h) / std::tan(std::numbers::pi / 6);
    const std::size_t n = std::size_t(w) * std::size_t(h);
    Render out;
    out.depth.assign(n, 0.0);
    out.signal.assign(n, 0.0);
    out.phasor.assign(hertz.size(), std::vector<std::complex<double>>(n));
    const std::vector<Patch> patches = bounce ? litPatches(ball) : std::vector<Patch>{};
    const PhasorRule rule = phasorRule(hertz);
    const auto renderRow = [&](int y) {
        std::vector<std::complex<double>> sums(hertz.size());
        for (int x = 0; x < w; ++x) {
            const double u = (x + 0.5 - 0.5 * w) / focal, v = (y + 0.5 - 0.5 * h) / focal;
            const double length = std::sqrt(u * u + v * v + 1.0);
            const Vector r{u / length, v / length, 1.0 / length};
            const Hit hit = firstHit(r, ball);
            const std::size_t i = std::size_t(y) * w + x;
            if (hit.surface == kNothing) continue;
            const Vector p = hit.distance * r;
            const Vector np = normalAt(hit.surface, p);
            const double rho = albedoAt(p);
            const double direct =
                400.0 * rho * std::max(-dot(np, r), 0.0) / (hit.distance * hit.distance);
            std::fill(sums.begin(), sums.end(), std::complex<double>());
            double signal = direct;
            addPath(rule, direct, 2.0 * hit.distance, sums.data());
            for (const Patch& q : patches) {
                if (q.surface == hit.surface) continue;
                const Vector toP = p - q.centre;
                const double squared = dot(toP, toP);
                const double between = std::sqrt(squared);
                const double atQ = dot(q.normal, toP) / between;
                const double atP = -dot(np, toP) / between;
                if (atQ <= 0.0 || atP <= 0.0) continue;
                if (ball && q.surface != kBall && hit.surface != kBall && ballBetween(q.centre, p))
                    continue;
                const double amplitude = 400.0 * rho * q.weight * atQ * atP / squared;
                signal += amplitude;
                addPath(rule, amplitude, q.fromCamera + between + hit.distance, sums.data());
            }
            out.depth[i] = hit.distance;
            out.signal[i] = signal;
            for (std::size_t f = 0; f < hertz.size(); ++f) out.phasor[f][i] = sums[f];
        }
    };
    const unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::vector<std::thread> team;
    for (unsigned t = 0; t < threads; ++t) {
        team.emplace_back([&, t] {
            for (int y = int(t); y < h; y += int(threads)) renderRow(y);
        });
    }
    for (std::thread& thread : team) thread.join();
    return out;
}

}  // namespace corner_scene
