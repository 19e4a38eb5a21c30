// Microbenchmarks: the demodulation per pixel against a loop that takes only
// the double-precision arctangent per pixel (the one costly step exact maps
// need), the txt writer against the same text through fprintf, and a ZIP
// block's samples of one channel decoded step by step against the decoder's
// one pass.
#include "tandrel/maps/map_io.hpp"
#include "writers.hpp"
#include "tandrel/demod/phase_correction.hpp"
#include "tandrel/demod/demod.hpp"
#include "tandrel/quality/denoise.hpp"
#include "tandrel/quality/quality.hpp"
#include "tandrel/unwrap/confidence.hpp"
#include "tandrel/input/frames.hpp"
#include "tandrel/input/phase_shifts.hpp"
#include "tandrel/unwrap/unwrap.hpp"
#include "zip_blocks.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kPixels = std::size_t(kWidth) * kHeight;

struct Samples {
    std::vector<float> frames[4];
};

// Four phase samples of a smooth scene: offset, amplitude and phase vary
// over the frame as they do in a real exposure.
Samples sceneSamples() {
    Samples s;
    for (auto& frame : s.frames) frame.resize(kPixels);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const std::size_t i = std::size_t(y) * kWidth + x;
            const double phase = 6.283185307179586 * (0.1 + 0.8 * x / kWidth) + 0.3 * y / kHeight;
            const double amplitude = 0.02 + 0.3 * (1.0 - double(y) / kHeight);
            for (int k = 0; k < 4; ++k) {
                s.frames[k][i] = float(0.45 + amplitude * std::cos(phase + k * 1.5707963267948966));
            }
        }
    }
    return s;
}

// Pixels cycling through the values that take other paths through the math:
// zeros, equal frames, subnormal and tiny samples, huge ones, infinities, NaN.
Samples edgeSamples() {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float cases[][4] = {
        {0, 0, 0, 0},
        {0.5f, 0.5f, 0.5f, 0.5f},
        {1e-40f, 0, 0, 3e-41f},
        {0, 1e-30f, 1, 0},
        {1, 1e-10f, 0, 0},
        {3e38f, -3e38f, -3e38f, 3e38f},
        {0x1p127f, 0x1p127f, 0x1p127f, 0x1p127f},
        {kNaN, 0, 0, 0},
        {0, kInf, 0, 0},
        {-0.0f, 0, 0, -0.0f},
        {1e-38f, 2e-38f, 3e-38f, 4e-38f},
        {0, 0, 0, 5},
    };
    constexpr std::size_t kCases = sizeof cases / sizeof cases[0];
    Samples s;
    for (auto& frame : s.frames) frame.resize(kPixels);
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < kPixels; ++i) {
        const float* c = cases[rng() % kCases];
        for (int k = 0; k < 4; ++k) s.frames[k][i] = c[k];
    }
    return s;
}

const Samples& samplesFor(int which) {
    static const Samples scene = sceneSamples();
    static const Samples edges = edgeSamples();
    return which == 0 ? scene : edges;
}

void setPixelCounter(benchmark::State& state, std::size_t pixels) {
    // kInvert gives seconds per pixel; Google Benchmark prints it with an
    // SI prefix (n for nanoseconds).
    state.counters["per_pixel"] =
        benchmark::Counter(double(pixels), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

// The demodulation of a full-HD exposure into preallocated maps.
void BM_Demodulate(benchmark::State& state) {
    const Samples& s = samplesFor(int(state.range(0)));
    std::vector<float> maps[4];
    for (auto& map : maps) map.resize(kPixels);
    const double wavelength = tandrel::wavelengthMetres(20e6f);
    for (auto _ : state) {
        tandrel::demodulate(
            {s.frames[0].data(), s.frames[1].data(), s.frames[2].data(), s.frames[3].data()},
            kPixels, wavelength, {maps[0].data(), maps[1].data(), maps[2].data(), maps[3].data()});
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// As the tool runs it: the maps overwrite the frames they come from.
void BM_DemodulateInPlace(benchmark::State& state) {
    const Samples& s = samplesFor(int(state.range(0)));
    std::vector<float> frames[4];
    const double wavelength = tandrel::wavelengthMetres(20e6f);
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < 4; ++k) frames[k] = s.frames[k];
        state.ResumeTiming();
        float* storage[4] = {frames[0].data(), frames[1].data(), frames[2].data(),
                             frames[3].data()};
        tandrel::demodulate({storage[0], storage[1], storage[2], storage[3]}, kPixels, wavelength,
                            {storage[0], storage[1], storage[2], storage[3]});
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// Frames at evenly spaced shifts other than the four-phase ones, demodulated
// as tandrel does them, into their own storage: argument N, the count.
void BM_DemodulateShifts(benchmark::State& state) {
    const std::size_t count = std::size_t(state.range(0));
    std::string degrees;
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) degrees += ',';
        degrees += std::to_string(360.0 * double(k) / double(count));
    }
    const tandrel::PhaseShifts shifts = tandrel::parsePhaseShifts(degrees).shifts;
    // The scene of sceneSamples, sampled at these shifts.
    std::vector<std::vector<float>> given(count, std::vector<float>(kPixels));
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const std::size_t i = std::size_t(y) * kWidth + x;
            const double phase = 6.283185307179586 * (0.1 + 0.8 * x / kWidth) + 0.3 * y / kHeight;
            const double amplitude = 0.02 + 0.3 * (1.0 - double(y) / kHeight);
            for (std::size_t k = 0; k < count; ++k) {
                const double shift = 6.283185307179586 * double(k) / double(count);
                given[k][i] = float(0.45 + amplitude * std::cos(phase + shift));
            }
        }
    }
    std::vector<std::vector<float>> frames = given, maps(4, std::vector<float>(kPixels));
    const double wavelength = tandrel::wavelengthMetres(20e6f);
    for (auto _ : state) {
        state.PauseTiming();
        frames = given;
        state.ResumeTiming();
        std::vector<const float*> samples;
        for (const auto& frame : frames) samples.push_back(frame.data());
        // Four outputs in the frames' storage, the fourth a map of its own
        // for three frames, as computeShiftMaps gives it.
        float* out[4];
        for (std::size_t m = 0; m < 4; ++m) out[m] = m < count ? frames[m].data() : maps[m].data();
        tandrel::demodulateShifts(shifts, samples.data(), kPixels, wavelength,
                                  {out[0], out[1], out[2], out[3]});
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// computeMaps as a library caller sees it, allocating its four maps (on huge
// pages, as in the tool: this program links the same allocator).
void BM_ComputeMaps(benchmark::State& state) {
    const Samples& s = samplesFor(int(state.range(0)));
    tandrel::RawFrameSet frames(4);
    for (int k = 0; k < 4; ++k) frames[k].assign(s.frames[k].data(), kWidth, kHeight, 1, 1);
    for (auto _ : state) {
        tandrel::MapSet maps = tandrel::computeMaps(frames, 20e6f);
        benchmark::DoNotOptimize(maps.depth.data());
    }
    setPixelCounter(state, kPixels);
}

// The floor of the math: one double atan2 per pixel and nothing else.
void BM_Atan2Only(benchmark::State& state) {
    const Samples& s = samplesFor(int(state.range(0)));
    std::vector<float> phase(kPixels);
    const float* f0 = s.frames[0].data();
    const float* f1 = s.frames[1].data();
    const float* f2 = s.frames[2].data();
    const float* f3 = s.frames[3].data();
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPixels; ++i) {
            phase[i] = float(std::atan2(double(f3[i] - f1[i]), double(f0[i] - f2[i])));
        }
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// One map of one megapixel as text, to /dev/null.
constexpr int kTextWidth = 1000;
constexpr int kTextHeight = 1000;

tandrel::Image textMap() {
    tandrel::Image map(kTextWidth, kTextHeight, 1, 1);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> depths(0.0f, 7.5f);
    for (float& value : map) value = depths(rng);
    return map;
}

void BM_TextFprintf(benchmark::State& state) {
    const tandrel::Image map = textMap();
    std::FILE* out = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        for (int y = 0; y < map.height(); ++y) {
            for (int x = 0; x < map.width(); ++x) {
                std::fprintf(out, "%g%s", double(map(x, y)), x + 1 < map.width() ? "," : "");
            }
            std::fputc('\n', out);
        }
    }
    std::fclose(out);
    setPixelCounter(state, map.size());
}

void BM_TextWriter(benchmark::State& state) {
    const tandrel::Image map = textMap();
    const tandrel::MapFormat* txt = tandrel::findMapFormat("txt");
    std::FILE* out = std::fopen("/dev/null", "w");
    for (auto _ : state) txt->write(map, {}, out);
    std::fclose(out);
    setPixelCounter(state, map.size());
}

// Unwrapping alone, beyond the per-frequency demodulation: the phase and
// amplitude maps of a full-HD scene at two (80 + 100 MHz) or three
// (16 + 80 + 120 MHz) frequencies, with noise, into depth and residual.
struct FrequencyMaps {
    std::vector<float> frequencies;
    std::vector<std::vector<float>> phase, amplitude;
};

FrequencyMaps unwrapInputs(std::vector<float> frequencies) {
    FrequencyMaps maps{frequencies, {}, {}};
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.01);
    const double range = tandrel::checkFrequencies(frequencies).set.range;
    for (const float frequency : frequencies) {
        std::vector<float>& phase = maps.phase.emplace_back(kPixels);
        std::vector<float>& amplitude = maps.amplitude.emplace_back(kPixels);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const std::size_t i = std::size_t(y) * kWidth + x;
                const double depth = range * (0.02 + 0.95 * x / kWidth);
                const double turns = 2.0 * frequency * depth / 300000000.0 + noise(rng);
                phase[i] = float(std::remainder(turns, 1.0) * 6.283185307179586);
                amplitude[i] = float(0.05 + 0.3 * (1.0 - double(y) / kHeight));
            }
        }
    }
    return maps;
}

void BM_Unwrap(benchmark::State& state) {
    static const FrequencyMaps two = unwrapInputs({80e6f, 100e6f});
    static const FrequencyMaps three = unwrapInputs({16e6f, 80e6f, 120e6f});
    const FrequencyMaps& maps = state.range(0) == 2 ? two : three;
    const tandrel::Unwrapper unwrapper(tandrel::checkFrequencies(maps.frequencies).set);
    tandrel::Unwrapper::Maps inputs;
    for (std::size_t i = 0; i < maps.phase.size(); ++i) {
        inputs.phase[i] = maps.phase[i].data();
        inputs.amplitude[i] = maps.amplitude[i].data();
    }
    std::vector<float> depth(kPixels), residual(kPixels);
    std::size_t swept = 0;
    for (auto _ : state) {
        swept = unwrapper.unwrap(inputs, kPixels, 1.0, depth.data(), residual.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
    // The share of pixels that needed the full sweep over every candidate.
    state.counters["swept"] = double(swept) / double(kPixels);
}

// The maps beside the four, each from the scene's samples or maps as its
// program computes it: sigma (phase, then depth), the flags of invalid
// samples over the four frames, flying pixels, the phase correction of a
// calibration with per-pixel offsets and wiggling (and the depth from it).
struct SceneMaps {
    std::vector<float> phase, depth, sigma;
};

// The scene's maps; with `noisy`, from its samples with read noise of 0.002
// (as the bench's frames), where few pixels stand off their neighbours.
SceneMaps mapsOf(bool noisy) {
    Samples s = samplesFor(0);
    if (noisy) {
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 0.002f);
        for (auto& frame : s.frames) {
            for (float& v : frame) v += noise(rng);
        }
    }
    SceneMaps m;
    std::vector<float> intensity(kPixels), amplitude(kPixels);
    m.phase.resize(kPixels);
    m.depth.resize(kPixels);
    m.sigma.resize(kPixels);
    tandrel::demodulate(
        {s.frames[0].data(), s.frames[1].data(), s.frames[2].data(), s.frames[3].data()}, kPixels,
        tandrel::wavelengthMetres(20e6f),
        {intensity.data(), amplitude.data(), m.phase.data(), m.depth.data()});
    const tandrel::RawSamples raw{
        {s.frames[0].data(), s.frames[1].data(), s.frames[2].data(), s.frames[3].data()},
        kWidth,
        kHeight};
    tandrel::phaseSigma(raw, std::nullopt, m.sigma.data());
    tandrel::depthSigmaFromPhase(m.sigma.data(), kPixels, 20e6f, 1.0, m.sigma.data());
    return m;
}

const SceneMaps& sceneMaps() {
    static const SceneMaps maps = mapsOf(false);
    return maps;
}

const SceneMaps& noisySceneMaps() {
    static const SceneMaps maps = mapsOf(true);
    return maps;
}

tandrel::RawSamples sceneRaw() {
    const Samples& s = samplesFor(0);
    return {{s.frames[0].data(), s.frames[1].data(), s.frames[2].data(), s.frames[3].data()},
            kWidth,
            kHeight};
}

// Argument 0: the noise estimated from the data; 1: a noise model given.
void BM_Sigma(benchmark::State& state) {
    const tandrel::RawSamples raw = sceneRaw();
    std::optional<tandrel::NoiseModel> model;
    if (state.range(0) == 1) model = tandrel::NoiseModel{0.002, 0.0001};
    std::vector<float> sigma(kPixels);
    std::vector<tandrel::FlagWord> flags(kPixels);
    for (auto _ : state) {
        // As tandrel runs it: the depth's sigma and the invalid samples'
        // flags in one pass.
        tandrel::depthSigmaAndSampleFlags(raw, model, 20e6f, 1.0, sigma.data(), flags.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// Denoising at radius 2 (the smoothed I and Q, before the demodulation).
void BM_Denoise(benchmark::State& state) {
    const tandrel::RawSamples raw = sceneRaw();
    std::vector<float> inPhase(kPixels), quadrature(kPixels);
    const tandrel::DenoiseInput input{raw, std::nullopt, nullptr, 2};
    for (auto _ : state) {
        tandrel::denoiseComplex(input, inPhase.data(), quadrature.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

void BM_Flags(benchmark::State& state) {
    const tandrel::RawSamples raw = sceneRaw();
    std::vector<tandrel::FlagWord> flags(kPixels);
    for (auto _ : state) {
        for (const float* frame : raw.frame) {
            tandrel::markInvalidSamples(frame, kPixels, flags.data());
        }
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// Argument 0: the noise-free scene, where every pixel of its tilted
// surfaces stands off its neighbours by more than the thresholds (but not
// by more than the thresholds and the surface's slope); 1: with read noise.
void BM_Flying(benchmark::State& state) {
    const SceneMaps& maps = state.range(0) == 1 ? noisySceneMaps() : sceneMaps();
    std::vector<tandrel::FlagWord> flags(kPixels);
    for (auto _ : state) {
        tandrel::markFlying(maps.depth.data(), maps.sigma.data(), kWidth, kHeight,
                            tandrel::kDefaultFlyingKappa, flags.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

void BM_Calibration(benchmark::State& state) {
    const SceneMaps& maps = sceneMaps();
    std::vector<float> offset(kPixels);
    std::mt19937 rng(7);
    std::normal_distribution<float> offsets(0.0f, 0.02f);
    for (float& value : offset) value = offsets(rng);
    const std::vector<double> cosine = {0.03, 0.01, 0.004}, sine = {-0.02, 0.006, 0.002};
    // The demodulation takes the depth once, from the corrected phase: the
    // correction (its wiggling table included) is what a calibration adds.
    std::vector<float> phase(kPixels);
    for (auto _ : state) {
        state.PauseTiming();
        phase = maps.phase;
        state.ResumeTiming();
        tandrel::correctPhase(phase.data(), kPixels, 0.1, offset.data(), cosine, sine);
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// The wrap confidence of tandrel-unwrap, from the inputs of BM_Unwrap and a
// phase sigma of 0.05 rad at every pixel.
void BM_Confidence(benchmark::State& state) {
    static const FrequencyMaps two = unwrapInputs({80e6f, 100e6f});
    static const FrequencyMaps three = unwrapInputs({16e6f, 80e6f, 120e6f});
    const FrequencyMaps& maps = state.range(0) == 2 ? two : three;
    const tandrel::FrequencySet set = tandrel::checkFrequencies(maps.frequencies).set;
    const std::vector<float> sigma(kPixels, 0.05f);
    std::vector<const float*> phase, sigmas;
    for (const std::vector<float>& map : maps.phase) {
        phase.push_back(map.data());
        sigmas.push_back(sigma.data());
    }
    std::vector<float> confidence(kPixels);
    for (auto _ : state) {
        tandrel::wrapConfidence(set, phase, sigmas, kPixels, confidence.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// The three-frequency unwrapping on frames of the step scene
// (synth-frames --scene steps --frequencies 16000000,80000000,120000000
// PREFIX), demodulated as tandrel-unwrap does: how often the exhaustive
// sweep runs where the scene has edges, flying pixels and faint surfaces.
// Run only when TANDREL_STEP_FRAMES names PREFIX.
void BM_UnwrapSteps(benchmark::State& state, std::string prefix) {
    const std::vector<float> frequencies = {16e6f, 80e6f, 120e6f};
    std::vector<tandrel::MapSet> maps;
    for (const float frequency : frequencies) {
        std::array<std::string, 4> paths;
        for (int k = 0; k < 4; ++k) {
            paths[std::size_t(k)] = prefix + "_f" + std::to_string(std::uint64_t(frequency)) + "_" +
                                    std::to_string(k) + ".exr";
        }
        tandrel::Exposure exposure = tandrel::readExposure(paths, {}, "micro_bench", std::cerr);
        maps.push_back(tandrel::computeMaps(std::move(exposure.frames), frequency, 1.0));
    }
    const std::size_t pixels = maps[0].depth.size();
    const tandrel::Unwrapper unwrapper(tandrel::checkFrequencies(frequencies).set);
    tandrel::Unwrapper::Maps inputs;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        inputs.phase[i] = maps[i].phase.data();
        inputs.amplitude[i] = maps[i].amplitude.data();
    }
    std::vector<float> depth(pixels), residual(pixels);
    std::size_t swept = 0;
    for (auto _ : state) {
        swept = unwrapper.unwrap(inputs, pixels, 1.0, depth.data(), residual.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, pixels);
    state.counters["swept"] = double(swept) / double(pixels);
}

// Each writer of the format table (one word per writer) on a full-HD depth
// map in millimetres, into a new file each time (the kernel's copy into the
// page cache is part of a writer's cost; emptying the file is not counted).
void BM_Writer(benchmark::State& state, const tandrel::MapFormat* format) {
    tandrel::Image map(kWidth, kHeight, 1, 1);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> depths(300.0f, 7500.0f);
    for (float& value : map) value = depths(rng);
    const tandrel::MapInfo info{"depth", "mm", 20e6, {}, {}};
    std::FILE* out = std::tmpfile();
    for (auto _ : state) {
        format->write(map, info, out);
        std::fflush(out);
        state.PauseTiming();
        if (::ftruncate(fileno(out), 0) != 0) state.SkipWithError("cannot empty the file");
        std::rewind(out);
        state.ResumeTiming();
    }
    std::fclose(out);
    setPixelCounter(state, kPixels);
}

// A full-HD frame of half RGBA in ZIP blocks of 16 lines as inflated (still
// predicted, in halves), the channels of each line in the file's order A, B,
// G, R, each the scene's first frame; R is the channel read. The frame's
// blocks are its first two, taken in turn, each copied into one reused
// buffer before it is decoded, as the decoder inflates each block into one:
// the copy stands for inflating (in both figures below), and the block is
// in the caches, as a block just inflated is. Each block's rows go to the
// same 16 rows of floats, as the reader's rows are a band it reuses.
struct ZipFrame {
    static constexpr int kLines = 16;
    static constexpr int kChannels = 4;
    static constexpr int kBlocks = (kHeight + kLines - 1) / kLines;
    std::size_t blockBytes = std::size_t(kLines) * kWidth * kChannels * 2;
    std::vector<std::vector<std::uint8_t>> blocks;
    const std::vector<std::uint8_t>& block(int k) const { return blocks[std::size_t(k) % 2]; }
};

const ZipFrame& zipFrame() {
    static const ZipFrame frame = [] {
        ZipFrame made;
        const std::vector<float>& scene = samplesFor(0).frames[0];
        for (int first = 0; first < 2 * ZipFrame::kLines; first += ZipFrame::kLines) {
            std::vector<std::uint8_t> stored(made.blockBytes);
            std::size_t at = 0;
            for (int line = first; line < first + ZipFrame::kLines; ++line) {
                for (int channel = 0; channel < ZipFrame::kChannels; ++channel) {
                    for (int x = 0; x < kWidth; ++x, at += 2) {
                        const float value =
                            scene[std::size_t(line) * kWidth + std::size_t(x)] * float(channel + 1);
                        // Round to half by truncating the float's bits (a
                        // normal value: the scene is within (0, 4)).
                        const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
                        const std::uint16_t half = std::uint16_t(
                            (bits >> 16 & 0x8000u) | (((bits >> 23 & 0xffu) - 112u) << 10) |
                            (bits >> 13 & 0x3ffu));
                        stored[at] = std::uint8_t(half);
                        stored[at + 1] = std::uint8_t(half >> 8);
                    }
                }
            }
            // The coder's steps backwards: the even and odd bytes in halves,
            // then each byte the difference from the one before it, plus 128.
            std::vector<std::uint8_t> inflated(made.blockBytes);
            const std::size_t half = (made.blockBytes + 1) / 2;
            for (std::size_t i = 0; i < made.blockBytes; ++i) {
                inflated[i % 2 == 0 ? i / 2 : half + i / 2] = stored[i];
            }
            for (std::size_t i = made.blockBytes - 1; i > 0; --i) {
                inflated[i] = std::uint8_t(inflated[i] - inflated[i - 1] + 128);
            }
            made.blocks.push_back(std::move(inflated));
        }
        return made;
    }();
    return frame;
}

// Argument: 1 the widest loops, 0 the 16-byte and plain ones.
// The decoder's steps one after the other: the predictor undone and the
// halves interleaved over each whole block, then R's lines converted.
void BM_ZipChannelSteps(benchmark::State& state) {
    const ZipFrame& frame = zipFrame();
    const bool widest = state.range(0) != 0;
    std::vector<std::uint8_t> inflated(frame.blockBytes), stored(frame.blockBytes);
    std::vector<float> rows(std::size_t(ZipFrame::kLines) * kWidth);
    for (auto _ : state) {
        std::size_t row = 0;
        for (int k = 0; k < ZipFrame::kBlocks; ++k) {
            std::memcpy(inflated.data(), frame.block(k).data(), frame.blockBytes);
            tandrel::undoZipPredictor(inflated.data(), inflated.size(), widest);
            tandrel::interleaveZipHalves(inflated.data(), inflated.size(), stored.data());
            for (int line = 0; line < ZipFrame::kLines && row < kHeight; ++line, ++row) {
                const std::size_t lineBytes = std::size_t(kWidth) * ZipFrame::kChannels * 2;
                tandrel::halfSamplesToFloats(stored.data() + line * lineBytes + 3 * kWidth * 2,
                                             kWidth, rows.data() + line * kWidth, widest);
            }
        }
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// The decoder's one pass: the bytes before each of R's lines only summed,
// R's bytes undone, interleaved and converted.
void BM_ZipChannelRuns(benchmark::State& state) {
    const ZipFrame& frame = zipFrame();
    const bool widest = state.range(0) != 0;
    std::vector<std::uint8_t> inflated(frame.blockBytes);
    std::vector<float> rows(std::size_t(ZipFrame::kLines) * kWidth);
    std::vector<tandrel::SampleRun> runs;
    for (auto _ : state) {
        std::size_t row = 0;
        for (int k = 0; k < ZipFrame::kBlocks; ++k) {
            std::memcpy(inflated.data(), frame.block(k).data(), frame.blockBytes);
            runs.clear();
            for (int line = 0; line < ZipFrame::kLines && row < kHeight; ++line, ++row) {
                const std::size_t lineBytes = std::size_t(kWidth) * ZipFrame::kChannels * 2;
                runs.push_back({line * lineBytes + 3 * kWidth * 2, std::size_t(kWidth),
                                tandrel::StoredSample::half, rows.data() + line * kWidth});
            }
            tandrel::storeZipRuns(inflated.data(), inflated.size(), runs, widest);
        }
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// Half samples to floats alone: F16C (1) against the plain bit operations (0).
void BM_HalfToFloat(benchmark::State& state) {
    const ZipFrame& frame = zipFrame();
    const bool widest = state.range(0) != 0;
    std::vector<std::uint8_t> stored(frame.blockBytes);
    tandrel::interleaveZipHalves(frame.blocks[0].data(), frame.blockBytes, stored.data());
    const std::size_t count = frame.blockBytes / 2;
    std::vector<float> floats(count);
    for (auto _ : state) {
        tandrel::halfSamplesToFloats(stored.data(), count, floats.data(), widest);
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, count);
}

}  // namespace

// On a shared machine the fastest repetition is the one least disturbed.
double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// Argument 0: scene data, 1: edge values.
BENCHMARK(BM_Demodulate)
    ->ArgName("edge")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemodulateInPlace)
    ->ArgName("edge")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemodulateShifts)
    ->ArgName("phases")
    ->Arg(3)
    ->Arg(8)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Atan2Only)
    ->ArgName("edge")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeMaps)
    ->ArgName("edge")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFprintf)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextWriter)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

// Argument: the number of frequencies.
BENCHMARK(BM_Unwrap)
    ->ArgName("frequencies")
    ->Arg(2)
    ->Arg(3)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Sigma)
    ->ArgName("model")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Denoise)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flags)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flying)
    ->ArgName("noise")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipChannelSteps)
    ->ArgName("widest")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipChannelRuns)
    ->ArgName("widest")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalfToFloat)
    ->ArgName("widest")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Calibration)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Confidence)
    ->ArgName("frequencies")
    ->Arg(2)
    ->Arg(3)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // One benchmark per writer, named by every word that selects it
    // (BM_Writer/tif,tiff), so that the cost table's rows cover the format table.
    std::vector<void (*)(const tandrel::Image&, const tandrel::MapInfo&, std::FILE*)> seen;
    for (const tandrel::MapFormat& format : tandrel::mapFormats()) {
        if (std::find(seen.begin(), seen.end(), format.write) != seen.end()) continue;
        seen.push_back(format.write);
        std::string words;
        for (const tandrel::MapFormat& other : tandrel::mapFormats()) {
            if (other.write != format.write) continue;
            words += (words.empty() ? "" : ",") + std::string(other.name);
        }
        benchmark::RegisterBenchmark(("BM_Writer/" + words).c_str(), BM_Writer, &format)
            ->ComputeStatistics("min", fastest)
            ->Unit(benchmark::kMillisecond);
    }
    if (const char* steps = std::getenv("TANDREL_STEP_FRAMES")) {
        benchmark::RegisterBenchmark("BM_UnwrapSteps", BM_UnwrapSteps, std::string(steps))
            ->ComputeStatistics("min", fastest)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
