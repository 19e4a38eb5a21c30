// Point clouds: building the ray table of a full-HD camera and projecting a
// radial depth map through it, per pixel; and writing its binary PLY against the floor of
// writing the same number of bytes with one fwrite to the same kind of file.
#include "tandrel/cloud/cloud.hpp"
#include "tandrel/geometry/geometry.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kPixels = std::size_t(kWidth) * kHeight;

// A calibrated-looking lens over a full-HD map.
const tandrel::CameraModel kCamera{{1400, 1402, 959.3, 541.1},
                                   {{-0.12, 0.05, 0.0007, -0.0004, -0.01, 0, 0, 0}}};

const tandrel::RayTable& rayTable() {
    static const tandrel::RayTable rays = tandrel::buildRayTable(kCamera, kWidth, kHeight);
    return rays;
}

// A room: depth rising from 1 to 5 m across the map, a little ripple.
const std::vector<float>& radialDepth() {
    static const std::vector<float> depth = [] {
        std::vector<float> values(kPixels);
        for (std::size_t i = 0; i < kPixels; ++i) {
            const double column = double(i % kWidth) / kWidth;
            values[i] = float(1.0 + 4.0 * column + 0.01 * std::sin(double(i) * 0.01));
        }
        return values;
    }();
    return depth;
}

void setPixelCounter(benchmark::State& state, std::size_t pixels) {
    state.counters["per_pixel"] =
        benchmark::Counter(double(pixels), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

// Once per camera: the undistortion of every pixel.
void BM_BuildRayTable(benchmark::State& state) {
    for (auto _ : state) {
        tandrel::RayTable rays = tandrel::buildRayTable(kCamera, kWidth, kHeight);
        benchmark::DoNotOptimize(rays.z.data());
    }
    setPixelCounter(state, kPixels);
}

// Argument 1: with a validity map.
void BM_ProjectRadialDepth(benchmark::State& state) {
    const tandrel::RayTable& rays = rayTable();
    const std::vector<float>& depth = radialDepth();
    const std::vector<float> validity(kPixels, 1.0f);
    std::vector<float> x(kPixels), y(kPixels), z(kPixels);
    for (auto _ : state) {
        tandrel::projectRadialDepth(rays, depth.data(), state.range(0) ? validity.data() : nullptr,
                                    1.0, {x.data(), y.data(), z.data()});
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, kPixels);
}

// Every pixel a point, with the amplitude attached: 16 bytes a point.
const tandrel::PointCloud& fullCloud() {
    static const std::vector<float> amplitude(kPixels, 0.5f);
    static const tandrel::PointCloud cloud = [] {
        tandrel::PointCloud c;
        c.width = kWidth;
        c.height = kHeight;
        c.x.resize(kPixels);
        c.y.resize(kPixels);
        c.z.resize(kPixels);
        tandrel::projectRadialDepth(rayTable(), radialDepth().data(), nullptr, 1.0,
                                    {c.x.data(), c.y.data(), c.z.data()});
        c.attached = {{"amplitude", amplitude}};
        return c;
    }();
    return cloud;
}

// A file in the temporary folder, emptied before each write, so both
// benchmarks pay the same page-cache cost.
struct ScratchFile {
    std::FILE* file = std::tmpfile();
    ~ScratchFile() { std::fclose(file); }
    void empty() {
        std::rewind(file);
        if (ftruncate(fileno(file), 0) != 0) std::perror("ftruncate");
    }
};

void BM_WriteBinaryPly(benchmark::State& state) {
    const tandrel::PointCloud& cloud = fullCloud();
    ScratchFile scratch;
    for (auto _ : state) {
        state.PauseTiming();
        scratch.empty();
        state.ResumeTiming();
        tandrel::writePly(cloud, tandrel::CloudEncoding::Binary, scratch.file);
        std::fflush(scratch.file);
    }
    state.counters["bytes"] = double(std::ftell(scratch.file));
}

// The floor: the PLY's size in one fwrite of bytes already in memory.
void BM_WriteSameBytesOnce(benchmark::State& state) {
    ScratchFile probe;
    tandrel::writePly(fullCloud(), tandrel::CloudEncoding::Binary, probe.file);
    const std::vector<char> bytes(std::size_t(std::ftell(probe.file)), 'x');
    ScratchFile scratch;
    for (auto _ : state) {
        state.PauseTiming();
        scratch.empty();
        state.ResumeTiming();
        std::fwrite(bytes.data(), 1, bytes.size(), scratch.file);
        std::fflush(scratch.file);
    }
    state.counters["bytes"] = double(bytes.size());
}

double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// Keeps the fastest repetition of each benchmark, to print the write ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Every repetition, or only their aggregates when those alone are shown.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
            const double seconds = run.GetAdjustedCPUTime();
            const std::string name = run.run_name.function_name;
            auto [entry, added] = fastestTime.emplace(name, seconds);
            if (!added) entry->second = std::min(entry->second, seconds);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> fastestTime;
};

}  // namespace

BENCHMARK(BM_BuildRayTable)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectRadialDepth)
    ->ArgName("validity")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
// Processor time (user and kernel, this thread): on a shared machine the
// wall clock measures the neighbours.
BENCHMARK(BM_WriteBinaryPly)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSameBytesOnce)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ply = reporter.fastestTime.find("BM_WriteBinaryPly");
    const auto floor = reporter.fastestTime.find("BM_WriteSameBytesOnce");
    if (ply != reporter.fastestTime.end() && floor != reporter.fastestTime.end()) {
        std::cout << "binary PLY write / one write of the same bytes: "
                  << ply->second / floor->second << "x (fastest of each)\n";
    }
    benchmark::Shutdown();
}
