// The C++ core's own allocating entry, timed inside the Python process that
// times the module: the same frames, the same allocator, the same machine
// state. Only `make bench` builds it.
#include "tandrel/demod/demod.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <ctime>
#include <utility>

namespace py = pybind11;

namespace {

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// (wall, thread CPU) seconds of one computeMaps(frames, f) call, which
// allocates its four maps, on a copy of `frames` (4, H, W) made before the
// clocks start; the maps are freed after they stop. The CPU time is the
// calling thread's, page faults of the new maps included: what a shared
// machine's other work does not change as much as the wall time.
std::pair<double, double> timeComputeMaps(
    py::array_t<float, py::array::c_style | py::array::forcecast> frames, float frequency) {
    const int height = int(frames.shape(1)), width = int(frames.shape(2));
    tandrel::RawFrameSet set(4);
    for (int k = 0; k < 4; ++k) {
        set[k].assign(frames.data() + std::size_t(k) * width * height, width, height, 1, 1);
    }
    py::gil_scoped_release unlocked;
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = threadSeconds();
    tandrel::MapSet maps = tandrel::computeMaps(set, frequency);
    const double cpu = threadSeconds() - startCpu;
    const auto stop = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(stop - start).count(), cpu};
}

}  // namespace

PYBIND11_MODULE(_tandrel_core_entry, module) { module.def("time_compute_maps", &timeComputeMaps); }
