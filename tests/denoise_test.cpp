// Denoising in the complex domain: the filter against a plain step-by-step
// reference, bands of rows against the whole image, and what the filter is
// for: less noise on a surface, nothing carried across an edge or from a
// flagged pixel, noise-free frames left as they are.
#include "tandrel/quality/denoise.hpp"

#include "tandrel/demod/demod.hpp"
#include "tandrel/quality/quality.hpp"
#include "tandrel/family/threads.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace tandrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

bool sameBits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

struct Frames {
    int width = 0, height = 0;
    std::vector<float> f[4];
    RawSamples samples() const {
        return {{f[0].data(), f[1].data(), f[2].data(), f[3].data()}, width, height};
    }
    std::size_t at(int x, int y) const { return std::size_t(y) * std::size_t(width) + x; }
};

// Two surfaces side by side (left: phase 0.7, amplitude 60; right: phase
// 2.9, amplitude 25), offset 100, Gaussian noise per sample. F_k =
// B + A cos(phase - k pi/2), so atan2(Q, I) is minus the phase.
Frames twoSurfaces(int width, int height, double noise, unsigned seed) {
    Frames frames;
    frames.width = width;
    frames.height = height;
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    for (auto& frame : frames.f) frame.resize(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool left = x < width / 2;
            const double phase = left ? 0.7 : 2.9, amplitude = left ? 60.0 : 25.0;
            for (int k = 0; k < 4; ++k) {
                const double clean = 100.0 + amplitude * std::cos(phase - k * 1.5707963267948966);
                frames.f[k][frames.at(x, y)] =
                    static_cast<float>(noise > 0 ? clean + gauss(random) : std::round(clean));
            }
        }
    }
    return frames;
}

// The filter written out pixel by pixel and neighbour by neighbour, as the
// step list of docs/numerics.md gives it.
void referenceDenoise(const Frames& frames, const std::optional<NoiseModel>& model,
                      const std::uint8_t* excluded, int radius, std::vector<float>& outI,
                      std::vector<float>& outQ) {
    const int width = frames.width, height = frames.height;
    std::vector<double> variance(std::size_t(width) * std::size_t(height));
    if (!model) estimateSampleVariance(frames.samples(), variance.data());
    const auto inPhase = [&](std::size_t p) { return frames.f[0][p] - frames.f[2][p]; };
    const auto quadrature = [&](std::size_t p) { return frames.f[3][p] - frames.f[1][p]; };
    const auto usable = [&](std::size_t p) {
        return !(excluded && excluded[p]) && std::isfinite(inPhase(p)) &&
               std::isfinite(quadrature(p));
    };
    outI.assign(variance.size(), 0.0f);
    outQ.assign(variance.size(), 0.0f);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t p = frames.at(x, y);
            double v = 0;
            if (model) {
                double sum = static_cast<double>(frames.f[0][p]);
                sum = sum + frames.f[1][p];
                sum = sum + frames.f[2][p];
                sum = sum + frames.f[3][p];
                v = 2.0 * (model->read * model->read) + model->gain * (sum / 2.0);
            } else {
                v = 2.0 * variance[p];
            }
            const float scale = v > 0.0 ? static_cast<float>(1.0 / (18.0 * v)) : kInfinity;
            const float centreI = inPhase(p), centreQ = quadrature(p);
            float sumWeight = 0.0f, sumI = 0.0f, sumQ = 0.0f;
            for (int dy = -radius; dy <= radius; ++dy) {
                for (int dx = -radius; dx <= radius; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                    const std::size_t n = frames.at(nx, ny);
                    if (!usable(p) || !usable(n)) continue;
                    const float dI = inPhase(n) - centreI;
                    const float dQ = quadrature(n) - centreQ;
                    const float squares = dI * dI + dQ * dQ;
                    const float distance = squares * scale;
                    if (!(distance < 1.0f)) continue;
                    const float spatial = static_cast<float>(
                        std::exp(-double(dx * dx + dy * dy) / (2.0 * radius * radius)));
                    const float weight = spatial * (1.0f - distance);
                    sumWeight += weight;
                    sumI += weight * inPhase(n);
                    sumQ += weight * quadrature(n);
                }
            }
            outI[p] = sumWeight > 0.0f ? (centreI + sumI) / (1.0f + sumWeight) : centreI;
            outQ[p] = sumWeight > 0.0f ? (centreQ + sumQ) / (1.0f + sumWeight) : centreQ;
        }
    }
}

struct Smoothed {
    std::vector<float> i, q;
};

Smoothed denoised(const Frames& frames, const std::optional<NoiseModel>& model,
                  const std::uint8_t* excluded, int radius) {
    Smoothed out{std::vector<float>(frames.f[0].size()), std::vector<float>(frames.f[0].size())};
    denoiseComplex({frames.samples(), model, excluded, radius}, out.i.data(), out.q.data());
    return out;
}

TEST(Denoise, MatchesTheReferenceBitForBit) {
    Frames frames = twoSurfaces(41, 23, 3.0, 7);
    // Samples that are not numbers, a saturated-looking bright pixel that is
    // flagged, and a huge one.
    frames.f[1][frames.at(5, 5)] = kNaN;
    frames.f[2][frames.at(30, 0)] = kInfinity;
    frames.f[0][frames.at(12, 22)] = 3e38f;
    std::vector<std::uint8_t> excluded(frames.f[0].size(), 0);
    excluded[frames.at(8, 10)] = 1;
    excluded[frames.at(40, 12)] = 1;
    frames.f[0][frames.at(8, 10)] = 4000.0f;
    const struct {
        std::optional<NoiseModel> model;
        bool flagged;
        int radius;
    } cases[] = {
        {std::nullopt, true, 1},           {std::nullopt, true, 2},
        {std::nullopt, false, 3},          {NoiseModel{3.0, 0.0}, true, 2},
        {NoiseModel{1.0, 0.05}, false, 2},
    };
    for (const auto& c : cases) {
        const std::uint8_t* mask = c.flagged ? excluded.data() : nullptr;
        std::vector<float> wantI, wantQ;
        referenceDenoise(frames, c.model, mask, c.radius, wantI, wantQ);
        const Smoothed got = denoised(frames, c.model, mask, c.radius);
        std::size_t different = 0;
        for (std::size_t p = 0; p < wantI.size(); ++p) {
            different += !sameBits(got.i[p], wantI[p]) || !sameBits(got.q[p], wantQ[p]);
        }
        EXPECT_EQ(different, 0u) << "radius " << c.radius << (c.model ? ", model" : "")
                                 << (c.flagged ? ", flagged" : "");
    }
}

TEST(Denoise, BandsAndThreadsGiveTheSameBits) {
    const Frames frames = twoSurfaces(37, 29, 2.0, 3);
    const Smoothed whole = denoised(frames, std::nullopt, nullptr, 2);
    // Bands of every height from one row, as forEachBand may cut them.
    for (const int band : {1, 2, 5, 13}) {
        Smoothed parts{std::vector<float>(whole.i.size()), std::vector<float>(whole.i.size())};
        for (int first = 0; first < frames.height; first += band) {
            denoiseRows({frames.samples(), std::nullopt, nullptr, 2}, first,
                        std::min(frames.height, first + band), parts.i.data(), parts.q.data());
        }
        for (std::size_t p = 0; p < whole.i.size(); ++p) {
            ASSERT_TRUE(sameBits(parts.i[p], whole.i[p]) && sameBits(parts.q[p], whole.q[p]))
                << "band " << band << ", pixel " << p;
        }
    }
    for (const unsigned threads : {2u, 3u, 7u}) {
        setThreadCount(threads);
        const Smoothed threaded = denoised(frames, std::nullopt, nullptr, 2);
        setThreadCount(1);
        for (std::size_t p = 0; p < whole.i.size(); ++p) {
            ASSERT_TRUE(sameBits(threaded.i[p], whole.i[p]) && sameBits(threaded.q[p], whole.q[p]))
                << threads << " threads, pixel " << p;
        }
    }
}

// The phase error of each column's pixels over many rows.
double phaseSpread(const std::vector<float>& i, const std::vector<float>& q, const Frames& frames,
                   int x0, int x1, double truth) {
    double sum = 0;
    int n = 0;
    for (int y = 2; y < frames.height - 2; ++y) {
        for (int x = x0; x < x1; ++x) {
            const std::size_t p = frames.at(x, y);
            const double error = std::remainder(std::atan2(q[p], i[p]) - truth, 6.283185307179586);
            sum += error * error;
            ++n;
        }
    }
    return std::sqrt(sum / n);
}

TEST(Denoise, SmoothsEachSurfaceAndNeverAcrossTheEdge) {
    const Frames frames = twoSurfaces(60, 80, 6.0, 11);
    std::vector<float> rawI(frames.f[0].size()), rawQ(rawI.size());
    for (std::size_t p = 0; p < rawI.size(); ++p) {
        rawI[p] = frames.f[0][p] - frames.f[2][p];
        rawQ[p] = frames.f[3][p] - frames.f[1][p];
    }
    const Smoothed smooth = denoised(frames, std::nullopt, nullptr, 2);
    // Away from the edge, on the weak surface: the phase's spread falls by
    // more than 2.5 (a 5x5 square of one surface holds up to 25 draws).
    const double before = phaseSpread(rawI, rawQ, frames, 34, 58, -2.9);
    const double after = phaseSpread(smooth.i, smooth.q, frames, 34, 58, -2.9);
    EXPECT_LT(after * 2.5, before) << before << " -> " << after;
    // Beside the edge, on both sides: each pixel keeps its own surface's
    // phase, no bias towards the other (the surfaces' I and Q differ by many
    // times the noise).
    for (const auto& [column, truth] : {std::pair{29, -0.7}, std::pair{30, -2.9}}) {
        double sum = 0;
        for (int y = 2; y < frames.height - 2; ++y) {
            const std::size_t p = frames.at(column, y);
            sum += std::remainder(std::atan2(smooth.q[p], smooth.i[p]) - truth, 6.283185307179586);
        }
        const double bias = sum / (frames.height - 4);
        EXPECT_LT(std::fabs(bias), 0.02) << "column " << column;
        EXPECT_LT(phaseSpread(smooth.i, smooth.q, frames, column, column + 1, truth),
                  phaseSpread(rawI, rawQ, frames, column, column + 1, truth));
    }
}

TEST(Denoise, FlaggedPixelsNeitherGiveNorTakeAndNoiseFreeFramesStay) {
    Frames frames = twoSurfaces(20, 20, 2.0, 5);
    std::vector<std::uint8_t> excluded(frames.f[0].size(), 0);
    const std::size_t flagged = frames.at(9, 9);
    excluded[flagged] = 1;
    const Smoothed first = denoised(frames, std::nullopt, excluded.data(), 2);
    // The flagged pixel keeps its own I and Q.
    EXPECT_TRUE(sameBits(first.i[flagged], frames.f[0][flagged] - frames.f[2][flagged]));
    EXPECT_TRUE(sameBits(first.q[flagged], frames.f[3][flagged] - frames.f[1][flagged]));
    // Whatever its samples hold, no neighbour moves (with the noise given by
    // a model, which the flagged samples do not feed).
    const std::optional<NoiseModel> model = NoiseModel{2.0, 0.0};
    const Smoothed before = denoised(frames, model, excluded.data(), 2);
    frames.f[0][flagged] = frames.f[0][flagged] + 5.0f;
    frames.f[3][flagged] = 60000.0f;
    const Smoothed after = denoised(frames, model, excluded.data(), 2);
    for (std::size_t p = 0; p < frames.f[0].size(); ++p) {
        if (p == flagged) continue;
        ASSERT_TRUE(sameBits(before.i[p], after.i[p]) && sameBits(before.q[p], after.q[p])) << p;
    }
    // Without noise (integer samples: r = 0 exactly, so the estimate is 0;
    // or a model of 0) nothing is averaged.
    const Frames clean = twoSurfaces(20, 20, 0.0, 5);
    for (const std::optional<NoiseModel>& noise :
         {std::optional<NoiseModel>(), std::optional<NoiseModel>(NoiseModel{0.0, 0.0})}) {
        const Smoothed same = denoised(clean, noise, nullptr, 3);
        for (std::size_t p = 0; p < clean.f[0].size(); ++p) {
            ASSERT_TRUE(sameBits(same.i[p], clean.f[0][p] - clean.f[2][p]) &&
                        sameBits(same.q[p], clean.f[3][p] - clean.f[1][p]))
                << p;
        }
    }
}

TEST(Denoise, MapsTakeTheSmoothedSignalAndTheRawIntensity) {
    const Frames frames = twoSurfaces(33, 17, 2.0, 9);
    const auto frameSet = [&] {
        RawFrameSet set(4);
        for (int k = 0; k < 4; ++k) {
            set[k].assign(frames.width, frames.height, 1, 1);
            std::copy(frames.f[k].begin(), frames.f[k].end(), set[k].data());
        }
        return set;
    };
    const MapSet plain = computeMaps(frameSet(), 20e6f, 1000.0);
    const MapSet off = computeMaps(frameSet(), 20e6f, 1000.0, Denoising{});
    const MapSet on = computeMaps(frameSet(), 20e6f, 1000.0, Denoising{2, std::nullopt, nullptr});
    const Smoothed smooth = denoised(frames, std::nullopt, nullptr, 2);
    std::vector<float> want[4];
    for (auto& map : want) map.resize(frames.f[0].size());
    demodulateComplex(
        {frames.f[0].data(), frames.f[1].data(), frames.f[2].data(), frames.f[3].data()},
        smooth.i.data(), smooth.q.data(), frames.f[0].size(), wavelengthMetres(20e6f),
        {want[0].data(), want[1].data(), want[2].data(), want[3].data()}, 1000.0);
    std::size_t moved = 0;
    for (std::size_t p = 0; p < frames.f[0].size(); ++p) {
        ASSERT_TRUE(sameBits(off.depth.data()[p], plain.depth.data()[p]) &&
                    sameBits(off.amplitude.data()[p], plain.amplitude.data()[p]));
        ASSERT_TRUE(sameBits(on.intensity.data()[p], plain.intensity.data()[p])) << p;
        ASSERT_TRUE(sameBits(on.amplitude.data()[p], want[1][p])) << p;
        ASSERT_TRUE(sameBits(on.phase.data()[p], want[2][p])) << p;
        ASSERT_TRUE(sameBits(on.depth.data()[p], want[3][p])) << p;
        // The smoothed amplitude and phase are those of the smoothed I, Q.
        const float i = smooth.i[p], q = smooth.q[p];
        ASSERT_TRUE(sameBits(want[2][p], static_cast<float>(std::atan2(double(q), double(i)))));
        moved += !sameBits(on.phase.data()[p], plain.phase.data()[p]);
    }
    EXPECT_GT(moved, frames.f[0].size() / 2);
    // One thread demodulates each row as the filter is done with it; more
    // filter every band first: the same maps.
    for (const unsigned threads : {2u, 5u}) {
        setThreadCount(threads);
        const MapSet banded =
            computeMaps(frameSet(), 20e6f, 1000.0, Denoising{2, std::nullopt, nullptr});
        setThreadCount(1);
        for (std::size_t p = 0; p < frames.f[0].size(); ++p) {
            ASSERT_TRUE(sameBits(banded.phase.data()[p], on.phase.data()[p]) &&
                        sameBits(banded.depth.data()[p], on.depth.data()[p]) &&
                        sameBits(banded.amplitude.data()[p], on.amplitude.data()[p]))
                << threads << " threads, pixel " << p;
        }
    }
}

// Row by row, each row handed back as soon as the filter is done with it:
// the same I and Q as the whole image at once, even when the caller spoils
// each row's samples as it gets it (as the maps overwrite them).
TEST(Denoise, RowByRowReadsNoRowAfterHandingItBack) {
    for (const int radius : {1, 2, 4}) {
        for (const bool model : {false, true}) {
            Frames frames = twoSurfaces(29, 23, 2.0, 5);
            const std::optional<NoiseModel> noise =
                model ? std::optional<NoiseModel>(NoiseModel{2.0, 0.1}) : std::nullopt;
            const Smoothed whole = denoised(frames, noise, nullptr, radius);
            int next = 0;
            std::size_t different = 0;
            denoiseRowByRow({frames.samples(), noise, nullptr, radius}, [&](int y, const float* i,
                                                                            const float* q) {
                EXPECT_EQ(y, next++);
                for (int x = 0; x < frames.width; ++x) {
                    const std::size_t p = frames.at(x, y);
                    different += !sameBits(i[x], whole.i[p]) || !sameBits(q[x], whole.q[p]);
                }
                for (int k = 0; k < 4; ++k) {
                    std::fill_n(frames.f[k].begin() + frames.at(0, y), frames.width,
                                -1e30f * float(k + 1));
                }
            });
            EXPECT_EQ(next, frames.height);
            EXPECT_EQ(different, 0u) << "radius " << radius << (model ? ", model" : "");
        }
    }
}

}  // namespace
}  // namespace tandrel
