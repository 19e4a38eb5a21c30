// The C++ core's own allocating entry, timed inside the Python process that
// times the module: the same frames, the same allocator, the same machine
// state. Only `make bench` builds it.
#include "tandrel/demod.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>

namespace py = pybind11;

namespace {

// Seconds of one computeMaps(frames, f) call, which allocates its four maps,
// on a copy of `frames` (4, H, W) made before the clock starts; the maps are
// freed after it stops.
double timeComputeMaps(py::array_t<float, py::array::c_style | py::array::forcecast> frames,
                       float frequency) {
    const int height = int(frames.shape(1)), width = int(frames.shape(2));
    tandrel::RawFrameSet set(4);
    for (int k = 0; k < 4; ++k) {
        set[k].assign(frames.data() + std::size_t(k) * width * height, width, height, 1, 1);
    }
    py::gil_scoped_release unlocked;
    const auto start = std::chrono::steady_clock::now();
    tandrel::MapSet maps = tandrel::computeMaps(set, frequency);
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

PYBIND11_MODULE(_tandrel_core_entry, module) {
    module.def("time_compute_maps", &timeComputeMaps);
}
