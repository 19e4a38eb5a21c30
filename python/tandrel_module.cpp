// The extension half of the Python module `tandrel`: numpy arrays in, the
// core's functions, numpy arrays out. The pure-Python half (tandrel/__init__.py)
// holds the Maps type and the docstrings' examples.
//
// Conventions:
// - A C-contiguous float32 array is used where it lies; anything else is
//   converted once into a new float32 array (numpy's own rules). Inputs are
//   only read.
// - Every output array is allocated while the interpreter lock is held, then
//   the lock is released for the work, so other Python threads run meanwhile.
// - A Failure of the core becomes tandrel.Error (status 1: a bad argument)
//   or tandrel.FileError (status 2: a file), with the programs' text
//   "<subject>: <reason>" (the programs print it after "program: ").
#include "tandrel/demod/demod.hpp"
#include "tandrel/input/phase_shifts.hpp"
#include "tandrel/maps/frame_formats.hpp"
#include "tandrel/quality/denoise.hpp"
#include "tandrel/family/huge_pages.hpp"
#include "tandrel/family/exit_status.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/maps/camera_file.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/input/frames.hpp"
#include "tandrel/family/threads.hpp"
#include "tandrel/quality/quality.hpp"
#include "tandrel/quality/quality_options.hpp"
#include "tandrel/unwrap/unwrap.hpp"
#include "tandrel/unwrap/unwrap_run.hpp"
#include "tandrel/quality/validity.hpp"

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace tandrel {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The programs' name in warnings and the prefix the module leaves out.
constexpr std::string_view kWarningPrefix = "tandrel: warning: ";

// Held for the life of the process: released references, never destroyed
// after the interpreter has ended.
py::handle errorType;          // tandrel.Error (ValueError)
py::handle argumentErrorType;  // tandrel.ArgumentError (Error, TypeError)
py::handle fileErrorType;      // tandrel.FileError (Error, OSError)
py::handle warningType;        // tandrel.Warning (UserWarning)

// An argument of the wrong type (a part that is neither an index nor a name,
// an array of complex numbers or dates): tandrel.ArgumentError.
class ArgumentTypeFailure : public Failure {
  public:
    ArgumentTypeFailure(std::string subject, std::string reason)
        : Failure(kExitUsage, std::move(subject), std::move(reason)) {}
};

[[noreturn]] void failArgumentType(std::string subject, std::string reason) {
    throw ArgumentTypeFailure(std::move(subject), std::move(reason));
}

// The most pixels along either side: the core indexes rows and columns by int.
constexpr py::ssize_t kMostSide = std::numeric_limits<int>::max();

std::string typeName(const py::handle& object) {
    return py::str(py::type::handle_of(object).attr("__name__"));
}

// Text of the core's (file names among it) as a Python string: bytes that
// are not UTF-8 kept as os.fsdecode keeps them.
py::object textObject(const std::string& text) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), py::ssize_t(text.size()), "surrogateescape"));
}

// A path argument as bytes (os.fsencode's), refused with ValueError where
// it holds a NUL byte, which every system call would cut it at.
std::string pathArgument(const py::handle& given) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(given.ptr(), &encoded)) throw py::error_already_set();
    const py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    std::string path = bytes;
    return path;
}

std::string sizeText(py::ssize_t width, py::ssize_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Warnings the core wrote on a stream, one line each, as Python warnings.
void issueWarnings(const std::string& lines) {
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kWarningPrefix)) line.erase(0, kWarningPrefix.size());
        PyErr_WarnEx(warningType.ptr(), line.c_str(), 2);
    }
}

// ---------------------------------------------------------------- arrays

// A float32 view of `object`: the array itself when it is already a
// C-contiguous float32 array, else one converted copy. A copy numpy cannot
// allocate raises numpy's MemoryError.
FloatArray floatArray(const py::handle& object, std::string_view what) {
    if (!FloatArray::check_(object)) {
        // Ask numpy first, so that a wrong kind of object names itself.
        py::array converted = py::array::ensure(object);
        if (!converted) {
            if (PyErr_Occurred()) throw py::error_already_set();
            failArgumentType(std::string(what),
                             "not an array of numbers (" + typeName(object) + ")");
        }
        // Complex numbers would lose their imaginary part, dates and times
        // would become counts of their unit: neither is a sample.
        const char kind = converted.dtype().kind();
        if (kind == 'O' || kind == 'U' || kind == 'S' || kind == 'V' || kind == 'c' ||
            kind == 'M' || kind == 'm') {
            failArgumentType(std::string(what), "not an array of real numbers (dtype " +
                                                    std::string(py::str(converted.dtype())) + ")");
        }
        // The conversion's own failure (its memory refused) is numpy's
        // exception, never an empty array.
        return FloatArray(converted);
    }
    return py::reinterpret_borrow<FloatArray>(object);
}

// A heap image that a numpy array owns: its buffer becomes the array's.
py::array arrayOwning(Image&& image, std::vector<py::ssize_t> shape) {
    auto* owned = new Image(std::move(image));
    py::capsule owner(owned, [](void* pointer) { delete static_cast<Image*>(pointer); });
    return py::array_t<float>(shape, owned->data(), owner);
}

// A map of the caller's as an image over the same memory (no copy).
Image imageOver(const FloatArray& map) {
    return Image(const_cast<float*>(map.data()), static_cast<unsigned>(map.shape(1)),
                 static_cast<unsigned>(map.shape(0)), 1, 1, true);
}

std::string shapeText(const py::array& array) {
    return py::str(
        py::tuple(py::cast(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()))));
}

// Refuses an image wider or taller than the core's int sides, before any
// pointer or size is made from it.
void checkSides(std::string_view what, py::ssize_t width, py::ssize_t height) {
    if (width > kMostSide || height > kMostSide) {
        failUsage(std::string(what), sizeText(width, height) +
                                         " pixels is more than tandrel computes (each side at "
                                         "most " +
                                         std::to_string(kMostSide) + ")");
    }
}

FloatArray twoDimensional(const py::handle& object, std::string_view what) {
    FloatArray map = floatArray(object, what);
    if (map.ndim() != 2 || map.shape(0) == 0 || map.shape(1) == 0) {
        failUsage(std::string(what), "expected a map of shape (H, W), got shape " + shapeText(map));
    }
    checkSides(what, map.shape(1), map.shape(0));
    return map;
}

// The four frames of one exposure: an array of shape (4, H, W), or a
// sequence of four (H, W) arrays. Each stays the caller's memory when it is
// C-contiguous float32.
struct Frames {
    std::vector<FloatArray> keep;  // what the pointers point into
    std::vector<const float*> samples = std::vector<const float*>(4, nullptr);
    py::ssize_t width = 0;
    py::ssize_t height = 0;
    std::size_t count() const { return std::size_t(width) * std::size_t(height); }
};

// The memory of the frames, which no out= array may share.
std::vector<std::pair<const char*, const char*>> inputRanges(const Frames& frames) {
    std::vector<std::pair<const char*, const char*>> ranges;
    for (const float* samples : frames.samples) {
        const char* begin = reinterpret_cast<const char*>(samples);
        ranges.emplace_back(begin, begin + frames.count() * sizeof(float));
    }
    return ranges;
}

// Frames at other shifts: an array of shape (count, H, W), one frame per shift.
Frames shiftedFramesFrom(const py::handle& object, std::string_view what, std::size_t count) {
    Frames frames;
    FloatArray all = floatArray(object, what);
    if (all.ndim() != 3 || std::size_t(all.shape(0)) != count || all.shape(1) == 0 ||
        all.shape(2) == 0) {
        failUsage(std::string(what), "expected " + std::to_string(count) +
                                         " frames, one per shift, as an array of shape (" +
                                         std::to_string(count) + ", H, W), got shape " +
                                         shapeText(all));
    }
    checkSides(what, all.shape(2), all.shape(1));
    frames.height = all.shape(1);
    frames.width = all.shape(2);
    frames.samples.assign(count, nullptr);
    for (std::size_t k = 0; k < count; ++k) frames.samples[k] = all.data() + k * frames.count();
    frames.keep.push_back(std::move(all));
    return frames;
}

Frames framesFrom(const py::handle& object, std::string_view what) {
    Frames frames;
    const bool isArray = py::isinstance<py::array>(object);
    if (!isArray && py::isinstance<py::sequence>(object) && !py::isinstance<py::str>(object) &&
        py::len(object) == 4) {
        const py::sequence list = py::reinterpret_borrow<py::sequence>(object);
        for (std::size_t k = 0; k < 4; ++k) {
            const std::string name = std::string(what) + "[" + std::to_string(k) + "]";
            FloatArray frame = twoDimensional(list[k], name);
            if (k == 0) {
                frames.height = frame.shape(0);
                frames.width = frame.shape(1);
            } else if (frame.shape(0) != frames.height || frame.shape(1) != frames.width) {
                failUsage(name, sizeText(frame.shape(1), frame.shape(0)) + ", but the 0° frame " +
                                    std::string(what) + "[0] is " +
                                    sizeText(frames.width, frames.height));
            }
            frames.samples[k] = frame.data();
            frames.keep.push_back(std::move(frame));
        }
        return frames;
    }
    FloatArray all = floatArray(object, what);
    if (all.ndim() != 3 || all.shape(0) != 4 || all.shape(1) == 0 || all.shape(2) == 0) {
        failUsage(std::string(what),
                  "expected the four frames as an array of shape (4, H, W), "
                  "got shape " +
                      shapeText(all));
    }
    checkSides(what, all.shape(2), all.shape(1));
    frames.height = all.shape(1);
    frames.width = all.shape(2);
    for (std::size_t k = 0; k < 4; ++k) frames.samples[k] = all.data() + k * frames.count();
    frames.keep.push_back(std::move(all));
    return frames;
}

// A new array of float32, on huge pages where it is large: the maps a call
// makes are written right after, and on 4 KiB pages each would take a page
// fault every 1,024 values.
py::array_t<float> newArray(std::vector<py::ssize_t> shape) {
    std::size_t count = 1;
    for (const py::ssize_t side : shape) {
        if (side > 0 && count > SIZE_MAX / sizeof(float) / std::size_t(side))
            throw std::bad_alloc();
        count *= std::size_t(side);
    }
    void* block = allocateOnHugePages(count * sizeof(float));
    if (!block) throw std::bad_alloc();  // MemoryError, as numpy's own allocations raise
    py::capsule owner(block, [](void* pointer) { std::free(pointer); });
    return py::array_t<float>(shape, static_cast<float*>(block), owner);
}

py::array_t<float> newMap(py::ssize_t height, py::ssize_t width) {
    return newArray({height, width});
}

// out=: the caller's arrays that a call's results are written into, numpy's
// way. For a call of several maps a mapping {word: array} of any of them;
// else one array. Each float32 of the result's shape, C-contiguous,
// writable, and apart from the inputs and from every other; the rest are
// new arrays. Refused with tandrel.Error naming out.
class OutArrays {
  public:
    using Range = std::pair<const char*, const char*>;
    // `words` empty: one result, given as an array.
    OutArrays(const py::object& given, std::vector<std::string> words,
              std::vector<py::ssize_t> shape, std::vector<Range> inputs)
        : shape_(std::move(shape)), taken_(std::move(inputs)) {
        if (given.is_none()) return;
        if (words.empty()) {
            arrays_.emplace_back(std::string(), checked(given, "out"));
            return;
        }
        if (!py::isinstance<py::dict>(given)) {
            failArgumentType("out", "expected a mapping {map word: array}");
        }
        for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(given)) {
            if (!py::isinstance<py::str>(key)) failArgumentType("out", "map words are strings");
            const std::string word = key.cast<std::string>();
            if (std::find(words.begin(), words.end(), word) == words.end()) {
                std::string known;
                for (const std::string& w : words) known += (known.empty() ? "" : ", ") + w;
                failUsage("out", "no map '" + word + "' in this call's results (" + known + ")");
            }
            arrays_.emplace_back(
                word, checked(py::reinterpret_borrow<py::object>(value), "out['" + word + "']"));
        }
    }

    // The caller's array for `word` ("" for the one result), else a new one.
    py::array_t<float> take(const std::string& word = {}) {
        for (const auto& [name, array] : arrays_) {
            if (name == word) return array;
        }
        return newArray(shape_);
    }

  private:
    py::array_t<float> checked(const py::object& value, const std::string& what) {
        if (!py::isinstance<py::array>(value)) failArgumentType(what, "expected a numpy array");
        const py::array array = py::reinterpret_borrow<py::array>(value);
        if (!array.dtype().is(py::dtype::of<float>())) {
            failUsage(what,
                      "dtype " + std::string(py::str(array.dtype())) + "; the results are float32");
        }
        std::vector<py::ssize_t> shape(array.shape(), array.shape() + array.ndim());
        if (shape != shape_) {
            failUsage(what, "shape " + shapeText(array) + "; the result's is " + shapeOf(shape_));
        }
        if (!(array.flags() & py::array::c_style)) failUsage(what, "not C-contiguous");
        if (!array.writeable()) failUsage(what, "not writable");
        const char* begin = static_cast<const char*>(array.data());
        const Range range{begin, begin + array.nbytes()};
        for (const Range& other : taken_) {
            if (range.first < other.second && other.first < range.second) {
                failUsage(what, "shares memory with an input or another output");
            }
        }
        taken_.push_back(range);
        return py::reinterpret_borrow<py::array_t<float>>(array);
    }

    static std::string shapeOf(const std::vector<py::ssize_t>& shape) {
        std::string text = "(";
        for (std::size_t k = 0; k < shape.size(); ++k)
            text += (k ? ", " : "") + std::to_string(shape[k]);
        return text + (shape.size() == 1 ? ",)" : ")");
    }

    std::vector<py::ssize_t> shape_;
    std::vector<Range> taken_;
    std::vector<std::pair<std::string, py::array_t<float>>> arrays_;
};

// ------------------------------------------------------------- arguments

// A number as the programs would see it typed: text as given, a whole
// number in full, any other number as the shortest text that reads back as
// the same double ("1e+39"). The programs' own parsers then read it, so the
// rounding and the messages are theirs.
std::string numberText(const py::handle& value) {
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return py::str(value);
    PyObject* asFloat = PyNumber_Float(value.ptr());
    if (!asFloat) {
        PyErr_Clear();
        return py::str(value);  // the parser names what it cannot read
    }
    const double number = PyFloat_AsDouble(asFloat);
    Py_DECREF(asFloat);
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, written.ptr);
}

// tandrel's frequency: a number greater than 0 that a 32-bit float holds.
float frequencyArgument(const py::handle& value, std::string_view keyword) {
    return frequencyOption(keyword, numberText(value));
}

std::optional<double> finiteArgument(const std::optional<double>& value, std::string_view keyword) {
    if (value && !std::isfinite(*value)) {
        std::ostringstream text;
        text << *value;
        // As the programs' parser says it of the words "nan" and "inf".
        failUsage(std::string(keyword), "'" + text.str() + "' is not a number");
    }
    return value;
}

double depthScaleOf(const std::string& depthUnit) {
    if (depthUnit != "m" && depthUnit != "mm") {
        failUsage("depth_unit", "'" + depthUnit + "': use m or mm");
    }
    return depthUnit == "mm" ? 1000.0 : 1.0;
}

// threads=: as the programs' --threads, 0 (every core) to kMostThreads.
unsigned threadCount(long threads) {
    const auto count = unsigned(integerOption("threads", std::to_string(threads), 0, kMostThreads));
    return count == 0 ? std::max(1u, std::thread::hardware_concurrency()) : count;
}

// denoise=: 0 (off) or a radius, as the programs' --denoise.
int denoiseArgument(int radius) {
    if (radius < 0 || radius > kMostDenoiseRadius) {
        failUsage("denoise", "'" + std::to_string(radius) + "' is not a whole number from 0 to " +
                                 std::to_string(kMostDenoiseRadius));
    }
    return radius;
}

// Runs work(begin, end) over [0, count) in `threads` contiguous slices. Each
// pixel's values depend on that pixel alone, so the slicing never changes a bit.
template <typename Work>
void inSlices(std::size_t count, unsigned threads, const Work& work) {
    threads =
        static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(count, 1)));
    if (threads <= 1) {
        work(std::size_t{0}, count);
        return;
    }
    // A slice that throws (its scratch memory refused) must not end the
    // interpreter: the first exception is passed on after every thread ends.
    // So must a thread the system refuses: the slices started are joined,
    // none after them starts, and the call raises tandrel.Error.
    std::vector<std::exception_ptr> failures(threads);
    std::atomic<bool> abandoned{false};
    const auto guarded = [&](unsigned index, std::size_t begin, std::size_t end) {
        if (abandoned.load()) return;
        try {
            work(begin, end);
        } catch (...) {
            failures[index] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    const std::size_t slice = (count + threads - 1) / threads;
    std::string refusal;
    try {
        for (unsigned t = 1; t < threads; ++t) {
            const std::size_t begin = std::min(count, t * slice);
            const std::size_t end = std::min(count, begin + slice);
            workers.emplace_back(guarded, t, begin, end);
        }
    } catch (const std::system_error& refused) {
        refusal = refused.code().message();
    }
    if (!refusal.empty()) {
        abandoned.store(true);
        for (std::thread& worker : workers) worker.join();
        failUsage("threads", "could not start thread " + std::to_string(workers.size() + 2) +
                                 " of " + std::to_string(threads) + ": " + refusal);
    }
    guarded(0, std::size_t{0}, std::min(count, slice));
    for (std::thread& worker : workers) worker.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

Window windowArgument(const std::optional<std::array<int, 4>>& given, py::ssize_t width,
                      py::ssize_t height) {
    if (!given) return Window{0, 0, int(width) - 1, int(height) - 1};
    const Window window{(*given)[0], (*given)[1], (*given)[2], (*given)[3]};
    if (window.width() != width || window.height() != height) {
        failUsage("data_window",
                  "(" + std::to_string(window.minX) + ", " + std::to_string(window.minY) + ", " +
                      std::to_string(window.maxX) + ", " + std::to_string(window.maxY) + ") is " +
                      sizeText(window.width(), window.height()) + ", the maps are " +
                      sizeText(width, height));
    }
    return window;
}

py::object windowValue(const Window& window) {
    if (window.empty()) return py::none();
    return py::make_tuple(window.minX, window.minY, window.maxX, window.maxY);
}

py::dict attributes(const MapInfo& info) {
    py::dict result;
    result["map"] = info.map;
    result["unit"] = info.unit;
    result["modulation_frequency"] = std::isnan(info.modulationFrequency)
                                         ? py::object(py::none())
                                         : py::object(py::float_(info.modulationFrequency));
    result["frame_data_window"] = windowValue(info.frameDataWindow);
    return result;
}

MapInfo mapInfoFrom(const py::dict& given) {
    MapInfo info;
    if (given.contains("map")) info.map = given["map"].cast<std::string>();
    if (given.contains("unit")) info.unit = given["unit"].cast<std::string>();
    if (given.contains("modulation_frequency") && !given["modulation_frequency"].is_none()) {
        info.modulationFrequency = given["modulation_frequency"].cast<double>();
    }
    if (given.contains("frame_data_window") && !given["frame_data_window"].is_none()) {
        const auto box = given["frame_data_window"].cast<std::array<int, 4>>();
        info.frameDataWindow = Window{box[0], box[1], box[2], box[3]};
    }
    return info;
}

// The key of a map in Maps: its file suffix without the underscore
// ("_int": int), as the programs' output names say it.
std::string keyOf(const MapName& name) { return std::string(name.suffix.substr(1)); }

std::vector<std::string> keysOf(std::span<const MapName> names) {
    std::vector<std::string> keys;
    for (const MapName& name : names) keys.push_back(keyOf(name));
    return keys;
}

// One map a function computed, under its row of the map table.
struct ComputedMap {
    const MapName& name;
    py::array values;
};

// The maps of one call as Maps entries (key, values, attributes), in the order
// of the program's list; a row added to that list needs its map computed here.
py::list resultMaps(std::span<const MapName> programMaps, std::span<const ComputedMap> computed,
                    const std::string& depthUnit, double modulationFrequency,
                    const Window& window) {
    py::list maps;
    for (const MapName& name : programMaps) {
        const ComputedMap* found = nullptr;
        for (const ComputedMap& map : computed) {
            if (map.name.word == name.word) found = &map;
        }
        if (!found)
            throw std::logic_error("the module computes no " + std::string(name.word) + " map");
        const MapInfo info{std::string(name.word), std::string(unitText(name, depthUnit)),
                           modulationFrequency, window, ""};
        maps.append(py::make_tuple(keyOf(name), found->values, attributes(info)));
    }
    return maps;
}

// ------------------------------------------------------------- functions

py::tuple readExposureFunction(const py::sequence& pathObjects, const std::string& channel,
                               const py::object& part, std::size_t stackedCount,
                               const std::vector<std::string>& phaseChannels) {
    const bool stacked = stackedCount > 0;
    const std::size_t count = stacked ? stackedCount : py::len(pathObjects);
    if (stacked && py::len(pathObjects) != 1) failUsage("paths", "a stacked exposure is one file");
    if (count < 3) {
        failUsage("paths",
                  "expected the four frames at 0, 90, 180 and 270 degrees (or one per "
                  "shift, three or more), got " +
                      std::to_string(count));
    }
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < py::len(pathObjects); ++k) {
        paths.push_back(pathArgument(pathObjects[k]));
    }
    FrameSelection selection;
    selection.channel = channel;
    if (channel.empty()) failUsage("channel", "needs a channel name, such as R or Y");
    if (PyLong_Check(part.ptr()) && !PyBool_Check(part.ptr())) {
        const py::int_ index = py::reinterpret_borrow<py::int_>(part);
        if (index < py::int_(0)) failUsage("part", "needs a part index from 0, or a part name");
        selection.part = std::string(py::str(part));
    } else if (py::isinstance<py::str>(part)) {
        selection.part = part.cast<std::string>();
        if (selection.part.empty()) failUsage("part", "needs a part index from 0, or a part name");
    } else {
        failArgumentType("part",
                         "needs a part index from 0, or a part name, not " + typeName(part));
    }
    std::ostringstream warnings;
    Exposure exposure;
    {
        py::gil_scoped_release unlocked;
        // Four OpenEXR frames as tandrel reads them; others (any count, any
        // frame format) whole, one after the other.
        if (stacked) {
            exposure =
                readStackedFrames(paths[0], count, phaseChannels, selection, "tandrel", warnings);
        } else if (count == 4 && allOpenExr(paths)) {
            exposure = readExposure({paths[0], paths[1], paths[2], paths[3]}, selection, "tandrel",
                                    warnings);
        } else {
            exposure = readFrameFiles(paths, selection, RawLayout{}, "tandrel", warnings);
        }
    }
    issueWarnings(warnings.str());
    const py::ssize_t width = exposure.frames[0].width();
    const py::ssize_t height = exposure.frames[0].height();
    py::array_t<float> frames({py::ssize_t(count), height, width});
    float* out = frames.mutable_data();
    {
        py::gil_scoped_release unlocked;
        for (std::size_t k = 0; k < count; ++k) {
            std::copy_n(exposure.frames[k].data(), exposure.frames[k].size(),
                        out + k * std::size_t(width) * std::size_t(height));
            exposure.frames[k].assign();  // one frame less held while copying the next
        }
    }
    return py::make_tuple(frames, windowValue(exposure.dataWindow));
}

py::tuple readMapFunction(const py::object& pathObject,
                          const std::optional<std::array<int, 2>>& size) {
    const std::string path = pathArgument(pathObject);
    std::optional<std::pair<int, int>> rawSize;
    if (size) {
        if ((*size)[0] < 1 || (*size)[1] < 1) {
            failUsage("size", std::to_string((*size)[0]) + "x" + std::to_string((*size)[1]) +
                                  " is not a size WxH, such as 640x480");
        }
        rawSize = std::pair{(*size)[0], (*size)[1]};
    }
    LoadedMap map;
    {
        py::gil_scoped_release unlocked;
        map = readMap(path, rawSize);
    }
    const Image& values = map.values;
    std::vector<py::ssize_t> shape;
    if (values.spectrum() > 1) shape.push_back(values.spectrum());
    if (values.depth() > 1 || values.spectrum() > 1) shape.push_back(values.depth());
    shape.push_back(values.height());
    shape.push_back(values.width());
    const py::dict info = attributes(map.info);
    return py::make_tuple(arrayOwning(std::move(map.values), shape), info);
}

// tandrel's maps of one exposure, as tandrel computes them.
// The camera of a zdepth map: the keywords of points() and z_depth(); none
// given, no zdepth map.
struct ZDepthCamera {
    std::optional<std::vector<double>> intrinsics;
    std::optional<std::vector<double>> distortion;
    std::optional<double> fieldOfView;
    std::optional<std::string> path;
    std::optional<CameraModel> over(int width, int height) const;
};
std::optional<std::vector<double>> intrinsicsArgument(const py::object& given);
std::optional<std::string> cameraPathArgument(const py::object& camera);

// Frames at shifts other than the four-phase ones (the Python layer puts
// 0, 90, 180 and 270 in order and takes demodulate): an array of shape
// (N, H, W), one frame per shift; the four maps of tandrel --phases.
py::list demodulateShiftsFunction(const py::handle& framesObject, const std::string& phases,
                                  const py::handle& frequencyObject, const std::string& depthUnit,
                                  long threads) {
    const PhaseShiftsParse parse = parsePhaseShifts(phases);
    if (!parse.problem.empty()) failUsage("phases", parse.problem);
    const PhaseShifts& shifts = parse.shifts;
    const float frequency = frequencyArgument(frequencyObject, "frequency");
    const double depthScale = depthScaleOf(depthUnit);
    const unsigned workers = threadCount(threads);
    FloatArray all = floatArray(framesObject, "frames");
    if (all.ndim() != 3 || std::size_t(all.shape(0)) != shifts.count() || all.shape(1) == 0 ||
        all.shape(2) == 0) {
        failUsage("frames", "expected " + std::to_string(shifts.count()) +
                                " frames, one per shift, as an array of shape (" +
                                std::to_string(shifts.count()) + ", H, W), got shape " +
                                shapeText(all));
    }
    checkSides("frames", all.shape(2), all.shape(1));
    const py::ssize_t height = all.shape(1), width = all.shape(2);
    const std::size_t count = std::size_t(width) * std::size_t(height);
    std::vector<const float*> samples;
    for (std::size_t k = 0; k < shifts.count(); ++k) samples.push_back(all.data() + k * count);
    py::array_t<float> intensity = newArray({height, width}), amplitude = newArray({height, width}),
                       phase = newArray({height, width}), depth = newArray({height, width});
    const MapValues out{intensity.mutable_data(), amplitude.mutable_data(), phase.mutable_data(),
                        depth.mutable_data()};
    {
        py::gil_scoped_release unlocked;
        const double wavelength = wavelengthMetres(frequency);
        inSlices(count, workers, [&](std::size_t begin, std::size_t end) {
            std::vector<const float*> slice;
            for (const float* frame : samples) slice.push_back(frame + begin);
            demodulateShifts(shifts, slice.data(), end - begin, wavelength,
                             {out.intensity + begin, out.amplitude + begin, out.phase + begin,
                              out.depth + begin},
                             depthScale);
        });
    }
    const std::vector<ComputedMap> computed = {{kIntensityMap, intensity},
                                               {kAmplitudeMap, amplitude},
                                               {kPhaseMap, phase},
                                               {kDepthMap, depth}};
    return resultMaps(kConversionMaps, computed, depthUnit, frequency,
                      Window{0, 0, int(width) - 1, int(height) - 1});
}

py::list demodulateFunction(const py::handle& framesObject, const py::handle& frequencyObject,
                            const std::string& depthUnit, std::optional<double> minAmplitude,
                            std::optional<double> saturation, int denoise, long threads,
                            const std::optional<std::array<int, 4>>& dataWindow,
                            const py::object& intrinsics,
                            const std::optional<std::vector<double>>& distortion,
                            const std::optional<double>& fov, const py::object& camera,
                            const py::object& outObject, const std::optional<std::string>& mapWords,
                            const std::optional<std::string>& noiseModel,
                            const std::string& invalidIf) {
    const ZDepthCamera zdepthCamera{intrinsicsArgument(intrinsics), distortion, fov,
                                    cameraPathArgument(camera)};
    // As tandrel's --maps, --noise-model and --invalid-if.
    QualitySettings quality;
    if (mapWords) quality.maps = parseMapWords(*mapWords, kConversionMapChoices, "maps");
    if (noiseModel) {
        const NoiseModelParse model = parseNoiseModel(*noiseModel);
        if (!model.problem.empty()) failUsage("noise_model", model.problem);
        quality.noiseModel = model.model;
    }
    const FlagWordsParse words = parseFlagWords(invalidIf);
    if (!words.problem.empty()) failUsage("invalid_if", words.problem);
    quality.invalidIf = words.mask;
    const bool describes =
        wants(quality, kSigmaMap) || wants(quality, kFlagsMap) || wants(quality, kValidMap);
    const bool judgesMotion =
        wants(quality, kFlagsMap) ||
        (wants(quality, kValidMap) && (quality.invalidIf & kMotionFlag.bit) != 0);
    const float frequency = frequencyArgument(frequencyObject, "frequency");
    const int radius = denoiseArgument(denoise);
    const double depthScale = depthScaleOf(depthUnit);
    minAmplitude = finiteArgument(minAmplitude, "min_amplitude");
    saturation = finiteArgument(saturation, "saturation");
    const unsigned workers = threadCount(threads);
    const Frames frames = framesFrom(framesObject, "frames");
    const Window window = windowArgument(dataWindow, frames.width, frames.height);

    const std::optional<CameraModel> zdepthModel =
        zdepthCamera.over(int(frames.width), int(frames.height));
    std::vector<MapName> names(std::begin(kConversionMaps), std::end(kConversionMaps));
    if (zdepthModel) names.push_back(kZDepthMap);
    // With maps=, those asked for in the program's order; a zdepth map asked
    // for needs its camera.
    if (mapWords) {
        names.clear();
        for (const MapName* name : quality.maps) {
            if (name->word == kZDepthMap.word && !zdepthModel)
                failUsage("maps", "the zdepth map needs a camera: intrinsics, fov or camera");
            names.push_back(*name);
        }
    }
    OutArrays outArrays(outObject, keysOf(names), {frames.height, frames.width},
                        inputRanges(frames));
    py::array_t<float> intensity = outArrays.take(keyOf(kIntensityMap));
    py::array_t<float> amplitude = outArrays.take(keyOf(kAmplitudeMap));
    py::array_t<float> phase = outArrays.take(keyOf(kPhaseMap));
    py::array_t<float> depth = outArrays.take(keyOf(kDepthMap));
    const MapValues out{intensity.mutable_data(), amplitude.mutable_data(), phase.mutable_data(),
                        depth.mutable_data()};
    py::array_t<float> sigma = describes ? outArrays.take(keyOf(kSigmaMap)) : newMap(0, 0);
    std::vector<FlagWord> flags(describes ? frames.count() : 0, 0);
    bool motionUnjudged = false;
    {
        py::gil_scoped_release unlocked;
        const double wavelength = wavelengthMetres(frequency);
        // As tandrel with --maps: the samples' flags, motion and the depth's
        // sigma from the raw samples first; the depth cleared only after the
        // flying pixels are judged on it.
        const bool anyRule = (minAmplitude || saturation) && !describes;
        const RawSamples raw{
            {frames.samples[0], frames.samples[1], frames.samples[2], frames.samples[3]},
            static_cast<int>(frames.width),
            static_cast<int>(frames.height)};
        std::vector<std::uint8_t> invalid(
            describes && (minAmplitude || saturation) ? frames.count() : 0, 0);
        if (describes) {
            if (saturation) {
                for (const float* samples : frames.samples)
                    markSaturated(samples, frames.count(), *saturation, invalid.data());
                flagMarked(invalid.data(), frames.count(), kSaturatedFlag, flags.data());
            }
            if (judgesMotion) {
                if (const auto noise = motionNoise(raw, quality.noiseModel))
                    markMotionWithin(raw, motionLimitOf(*noise), flags.data());
                else
                    motionUnjudged = true;
            }
            depthSigmaAndSampleFlags(raw, quality.noiseModel, frequency, depthScale,
                                     sigma.mutable_data(), flags.data());
        }
        // As tandrel: I and Q denoised over the whole image first (in bands
        // of rows), saturated pixels left out, then the maps per pixel.
        std::vector<float> inPhase, quadrature;
        if (radius > 0) {
            std::vector<std::uint8_t> saturated(saturation ? frames.count() : 0, 0);
            if (saturation) {
                for (const float* samples : frames.samples) {
                    markSaturated(samples, frames.count(), *saturation, saturated.data());
                }
            }
            inPhase.resize(frames.count());
            quadrature.resize(frames.count());
            const DenoiseInput input{
                {{frames.samples[0], frames.samples[1], frames.samples[2], frames.samples[3]},
                 static_cast<int>(frames.width),
                 static_cast<int>(frames.height)},
                std::nullopt,
                saturation ? saturated.data() : nullptr,
                radius};
            inSlices(std::size_t(frames.height), workers, [&](std::size_t begin, std::size_t end) {
                denoiseRows(input, int(begin), int(end), inPhase.data(), quadrature.data());
            });
        }
        inSlices(frames.count(), workers, [&](std::size_t begin, std::size_t end) {
            const std::size_t n = end - begin;
            const FrameSamples samples{frames.samples[0] + begin, frames.samples[1] + begin,
                                       frames.samples[2] + begin, frames.samples[3] + begin};
            const MapValues slice{out.intensity + begin, out.amplitude + begin, out.phase + begin,
                                  out.depth + begin};
            if (radius > 0) {
                demodulateComplex(samples, inPhase.data() + begin, quadrature.data() + begin, n,
                                  wavelength, slice, depthScale);
            } else {
                demodulate(samples, n, wavelength, slice, depthScale);
            }
            if (!anyRule) return;
            // As tandrel: saturation from the raw samples, weak amplitude from
            // the float map, then the marked depths cleared.
            std::vector<std::uint8_t> invalid(n, 0);
            if (saturation) {
                for (const float* samples : frames.samples) {
                    markSaturated(samples + begin, n, *saturation, invalid.data());
                }
            }
            if (minAmplitude) markWeak(out.amplitude + begin, n, *minAmplitude, invalid.data());
            clearInvalidDepth(out.depth + begin, n, invalid.data());
        });
        if (describes) {
            const std::size_t count = frames.count();
            if (minAmplitude) {
                std::vector<std::uint8_t> weak(count, 0);
                markWeak(out.amplitude, count, *minAmplitude, weak.data());
                flagMarked(weak.data(), count, kLowAmplitudeFlag, flags.data());
                for (std::size_t p = 0; p < count; ++p) invalid[p] |= weak[p];
            }
            markFlying(out.depth, sigma.data(), int(frames.width), int(frames.height),
                       kDefaultFlyingKappa, flags.data());
            if (!invalid.empty()) clearInvalidDepth(out.depth, count, invalid.data());
        }
    }
    if (motionUnjudged) issueWarnings(std::string(kMotionUnjudged) + "\n");
    std::vector<ComputedMap> computed = {{kIntensityMap, intensity},
                                         {kAmplitudeMap, amplitude},
                                         {kPhaseMap, phase},
                                         {kDepthMap, depth}};
    if (describes) {
        py::array_t<float> flagValues = outArrays.take(keyOf(kFlagsMap));
        py::array_t<float> valid = outArrays.take(keyOf(kValidMap));
        float* flagOut = flagValues.mutable_data();
        float* validOut = valid.mutable_data();
        for (std::size_t p = 0; p < flags.size(); ++p) {
            flagOut[p] = static_cast<float>(flags[p]);
            validOut[p] = (flags[p] & quality.invalidIf) != 0 ? 0.0f : 1.0f;
        }
        computed.push_back({kSigmaMap, sigma});
        computed.push_back({kFlagsMap, flagValues});
        computed.push_back({kValidMap, valid});
    }
    if (zdepthModel) {
        // As tandrel's zdepth map: from the final depth, in its unit.
        py::array_t<float> zdepth = outArrays.take(keyOf(kZDepthMap));
        float* out = zdepth.mutable_data();
        const float* radial = depth.data();
        {
            py::gil_scoped_release unlocked;
            inSlices(std::size_t(frames.height), workers, [&](std::size_t begin, std::size_t end) {
                radialToZDepthRows(*zdepthModel, int(frames.width), int(begin), int(end), radial,
                                   1.0, out);
            });
        }
        computed.push_back({kZDepthMap, zdepth});
    }
    return resultMaps(names, computed, depthUnit, frequency, window);
}

// tandrel-unwrap's maps of two or three exposures of one scene.
py::list unwrapFunction(const py::sequence& exposures, const std::string& depthUnit,
                        std::optional<double> minAmplitude, std::optional<double> saturation,
                        std::optional<double> maxResidual, double minConfidence,
                        const std::string& invalidIf, const std::optional<std::string>& noiseModel,
                        int denoise, long threads,
                        const std::optional<std::array<int, 4>>& dataWindow,
                        const py::object& intrinsics,
                        const std::optional<std::vector<double>>& distortion,
                        const std::optional<double>& fov, const py::object& camera,
                        const py::object& outObject, const std::optional<std::string>& multipath,
                        const std::optional<std::vector<std::string>>& phases) {
    const ZDepthCamera zdepthCamera{intrinsicsArgument(intrinsics), distortion, fov,
                                    cameraPathArgument(camera)};
    const double depthScale = depthScaleOf(depthUnit);
    UnwrapRules rules;
    if (multipath) {
        rules.multipath = multipathModeOf(*multipath);
        if (!rules.multipath)
            failUsage("multipath", "'" + *multipath + "': use off, flag or correct");
    }
    rules.depthScale = depthScale;
    rules.validity.minAmplitude = finiteArgument(minAmplitude, "min_amplitude");
    rules.validity.saturation = finiteArgument(saturation, "saturation");
    rules.validity.maxResidual = finiteArgument(maxResidual, "max_residual");
    if (rules.validity.maxResidual && *rules.validity.maxResidual < 0) {
        failUsage("max_residual", "must be 0 or more");
    }
    if (!(minConfidence >= 0.0 && minConfidence <= 1.0)) {
        failUsage("min_confidence", "must be from 0 to 1");
    }
    rules.quality.minConfidence = minConfidence;
    const FlagWordsParse words = parseFlagWords(invalidIf);
    if (!words.problem.empty()) failUsage("invalid_if", words.problem);
    rules.quality.invalidIf = words.mask;
    if (noiseModel) {
        const NoiseModelParse model = parseNoiseModel(*noiseModel);
        if (!model.problem.empty()) failUsage("noise_model", model.problem);
        rules.quality.noiseModel = model.model;
    }
    rules.quality.denoiseRadius = denoiseArgument(denoise);
    threadCount(threads);  // checked; the unwrapping runs on the calling thread

    // tandrel-unwrap's frequencies: whole hertz read on the text, never
    // through a float; each frequency's own maps take it as a float.
    std::vector<std::uint64_t> hertz;
    std::vector<float> frequencies;
    std::vector<Frames> frameSets;
    for (std::size_t i = 0; i < py::len(exposures); ++i) {
        const std::string what = "exposures[" + std::to_string(i) + "]";
        const py::handle item = exposures[i];
        if (!py::isinstance<py::sequence>(item) || py::isinstance<py::str>(item) ||
            py::len(item) != 2) {
            failUsage(what, "expected a pair (hertz, frames)");
        }
        const py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
        hertz.push_back(wholeHertzOption(what, numberText(pair[0])));
        frequencies.push_back(static_cast<float>(hertz.back()));
        // The exposure's shifts: one list for all, or one per exposure.
        PhaseShifts shifts = defaultPhaseShifts();
        if (phases) {
            if (phases->size() != 1 && phases->size() != std::size_t(py::len(exposures))) {
                failUsage("phases", std::to_string(phases->size()) + " lists for " +
                                        std::to_string(py::len(exposures)) +
                                        " exposures: give one for all, or one per exposure");
            }
            const PhaseShiftsParse parse = parsePhaseShifts((*phases)[phases->size() == 1 ? 0 : i]);
            if (!parse.problem.empty()) failUsage("phases", parse.problem);
            shifts = parse.shifts;
            checkShiftQuality(shifts, rules.quality);
        }
        if (shifts.fourPhase) {
            Frames frames = framesFrom(pair[1], what);
            // In the order of 0, 90, 180 and 270 degrees.
            const std::vector<const float*> given = frames.samples;
            for (std::size_t j = 0; j < 4; ++j) frames.samples[j] = given[shifts.fourPhaseOrder[j]];
            frameSets.push_back(std::move(frames));
        } else {
            frameSets.push_back(shiftedFramesFrom(pair[1], what, shifts.count()));
        }
        rules.shifts.push_back(canonicalShifts(shifts));
        const Frames& first = frameSets.front();
        const Frames& these = frameSets.back();
        if (these.width != first.width || these.height != first.height) {
            failUsage(what, "frames are " + sizeText(these.width, these.height) +
                                ", those of exposures[0] are " +
                                sizeText(first.width, first.height) +
                                "; every frequency's frames must have one size");
        }
    }
    const FrequencyCheck check = checkFrequencies(std::span<const std::uint64_t>(hertz));
    if (!check.problem.empty()) failUsage("exposures", check.problem);
    const Frames& first = frameSets.front();
    const Window window = windowArgument(dataWindow, first.width, first.height);
    const std::optional<CameraModel> zdepthModel = zdepthCamera.over(first.width, first.height);
    std::optional<RunCamera> runCamera;
    if (zdepthModel) {
        runCamera.emplace(CameraFile{*zdepthModel, std::nullopt, "camera"}, "camera");
        rules.camera = &*runCamera;
    }

    // The correction's own map comes with it, beside every default map.
    const bool correcting =
        rules.multipath.value_or(defaultMultipathMode(hertz.size())) == MultipathMode::Correct;
    if (correcting) {
        for (const MapName& name : kUnwrapMaps) rules.quality.maps.push_back(&name);
        rules.quality.maps.push_back(&kMultipathMap);
    }
    std::vector<MapName> names(std::begin(kUnwrapMaps), std::end(kUnwrapMaps));
    // Three frames and no noise model: no confidence or sigma, as tandrel-unwrap.
    bool noiseKnown = true;
    for (const PhaseShifts& shifts : rules.shifts)
        noiseKnown = noiseKnown && shiftNoiseKnown(shifts, rules.quality.noiseModel);
    if (!noiseKnown) {
        std::erase_if(names, [](const MapName& name) {
            return name.word == kConfidenceMap.word || name.word == kSigmaMap.word;
        });
        issueWarnings(
            "noise_model: three phases leave nothing to "
            "estimate the noise from: no confidence or sigma map, wraps and flying "
            "pixels not judged\n");
    }
    if (zdepthModel) names.push_back(kZDepthMap);
    if (correcting) names.push_back(kMultipathMap);
    std::vector<std::pair<const char*, const char*>> inputs;
    for (const Frames& frames : frameSets) {
        const auto ranges = inputRanges(frames);
        inputs.insert(inputs.end(), ranges.begin(), ranges.end());
    }
    OutArrays outArrays(outObject, keysOf(names), {first.height, first.width}, inputs);
    UnwrappedMaps unwrapped;
    {
        py::gil_scoped_release unlocked;
        // Views of the caller's arrays: the core reads them and never writes.
        const auto frameSetOf = [&](std::size_t i) {
            RawFrameSet frames(static_cast<unsigned>(frameSets[i].samples.size()));
            for (std::size_t k = 0; k < frameSets[i].samples.size(); ++k) {
                frames[k].assign(const_cast<float*>(frameSets[i].samples[k]),
                                 static_cast<unsigned>(first.width),
                                 static_cast<unsigned>(first.height), 1, 1, true);
            }
            return frames;
        };
        unwrapped = unwrapFrameSets(check.set, frequencies, frameSetOf, rules);
    }
    // The unwrapped maps belong to no one frequency.
    std::vector<ComputedMap> computed;
    for (const MapName& name : names) {
        const Image& map = unwrapped.of(name);
        py::array_t<float> array = outArrays.take(keyOf(name));
        std::copy(map.data(), map.data() + map.size(), array.mutable_data());
        computed.push_back({name, array});
    }
    return resultMaps(names, computed, depthUnit, std::numeric_limits<double>::quiet_NaN(), window);
}

// intrinsics=: (fx, fy, cx, cy), or the 3x3 camera matrix K of OpenCV and
// Open3D, [[fx, 0, cx], [0, fy, cy], [0, 0, 1]], whose other entries must be
// those (the camera model has no skew).
std::optional<std::vector<double>> intrinsicsArgument(const py::object& given) {
    if (given.is_none()) return std::nullopt;
    py::array converted = py::array::ensure(given);
    if (!converted || converted.dtype().kind() == 'c' ||
        !(converted.dtype().kind() == 'f' || converted.dtype().kind() == 'i' ||
          converted.dtype().kind() == 'u')) {
        failArgumentType("intrinsics",
                         "not (fx, fy, cx, cy) or a 3x3 camera matrix (" + typeName(given) + ")");
    }
    const auto values = py::array_t<double, py::array::c_style | py::array::forcecast>(converted);
    const double* v = values.data();
    if (values.ndim() == 2 && values.shape(0) == 3 && values.shape(1) == 3) {
        if (v[1] != 0 || v[3] != 0 || v[6] != 0 || v[7] != 0 || v[8] != 1) {
            failUsage("intrinsics",
                      "a 3x3 camera matrix must be [[fx, 0, cx], [0, fy, cy], "
                      "[0, 0, 1]] (no skew)");
        }
        return std::vector<double>{v[0], v[4], v[2], v[5]};
    }
    if (values.ndim() != 1) {
        failUsage("intrinsics", "has shape " + shapeText(values) +
                                    "; give 4 values (fx, fy, cx, cy) or a 3x3 camera matrix");
    }
    return std::vector<double>(v, v + values.size());
}

// The camera as tandrel-cloud takes it: intrinsics, a field of view or a
// camera file (any kind --camera reads, of the maps' size when it says).
CameraModel cameraFrom(const std::optional<std::vector<double>>& intrinsics,
                       const std::optional<std::vector<double>>& distortion,
                       const std::optional<double>& fieldOfView,
                       const std::optional<std::string>& cameraPath, int width, int height) {
    if (int(bool(intrinsics)) + int(bool(fieldOfView)) + int(bool(cameraPath)) > 1) {
        failUsage(cameraPath ? "camera" : "fov",
                  "give the camera once: as intrinsics, fov or camera");
    }
    if (!intrinsics && !fieldOfView && !cameraPath) {
        failUsage("intrinsics",
                  "no camera: give intrinsics=(fx, fy, cx, cy), fov=DEGREES or camera=FILE");
    }
    if (cameraPath) {
        if (distortion) failUsage("distortion", "the camera and its lens come from camera");
        const CameraFile file = readCameraFile(*cameraPath);
        checkCameraFileSize(file, *cameraPath, width, height);
        return file.camera;
    }
    CameraModel camera;
    if (intrinsics) {
        if (intrinsics->size() != 4) {
            failUsage("intrinsics", "has " + std::to_string(intrinsics->size()) +
                                        " values; give 4 (fx, fy, cx, cy) or a 3x3 camera matrix");
        }
        for (const double value : *intrinsics) {
            if (!std::isfinite(value)) failUsage("intrinsics", "values must be finite numbers");
        }
        camera.intrinsics = {(*intrinsics)[0], (*intrinsics)[1], (*intrinsics)[2],
                             (*intrinsics)[3]};
        if (!(camera.intrinsics.fx > 0) || !(camera.intrinsics.fy > 0)) {
            failUsage("intrinsics", "focal lengths must be above 0");
        }
    } else {
        if (!(*fieldOfView > 0 && *fieldOfView < 180)) {
            failUsage("fov", "must be above 0 and below 180 degrees");
        }
        camera.intrinsics = intrinsicsFromFieldOfView(*fieldOfView, width, height);
    }
    if (distortion) {
        const std::size_t n = distortion->size();
        if (n != 4 && n != 5 && n != 8) {
            failUsage("distortion", "has " + std::to_string(n) + " values; give 4, 5 or 8");
        }
        for (const double value : *distortion) {
            if (!std::isfinite(value)) failUsage("distortion", "values must be finite numbers");
        }
        camera.distortion = distortionFromList(*distortion);
    }
    return camera;
}

std::optional<CameraModel> ZDepthCamera::over(int width, int height) const {
    if (!intrinsics && !fieldOfView && !path) {
        if (distortion) failUsage("distortion", "goes with intrinsics or fov");
        return {};
    }
    return cameraFrom(intrinsics, distortion, fieldOfView, path, width, height);
}

double metresPerUnit(const std::string& unit, std::string_view keyword) {
    if (unit != "m" && unit != "mm") failUsage(std::string(keyword), "must be m or mm");
    return unit == "mm" ? 0.001 : 1.0;
}

std::optional<std::string> cameraPathArgument(const py::object& camera) {
    if (camera.is_none()) return {};
    return pathArgument(camera);
}

// The memory of a depth map and of its validity map, when it is an array.
std::vector<std::pair<const char*, const char*>> inputsOf(const FloatArray& depth,
                                                          const py::object& validity) {
    std::vector<std::pair<const char*, const char*>> ranges;
    for (const py::handle map : {py::handle(depth), py::handle(validity)}) {
        if (!py::isinstance<py::array>(map)) continue;
        const py::array array = py::reinterpret_borrow<py::array>(map);
        const char* begin = static_cast<const char*>(array.data());
        ranges.emplace_back(begin, begin + array.nbytes());
    }
    return ranges;
}

// tandrel-cloud's projection: three planes, each (H, W).
std::array<py::array_t<float>, 3> projectFunction(
    const py::handle& depthObject, const py::object& intrinsicsObject,
    const std::optional<std::vector<double>>& distortion, const std::optional<double>& fieldOfView,
    const py::object& validityObject, const std::string& inputUnit, const std::string& outputUnit,
    long threads, const py::object& cameraObject, bool wantXY,
    std::optional<py::array_t<float>> zPlane = std::nullopt) {
    const FloatArray depth = twoDimensional(depthObject, "depth");
    const py::ssize_t height = depth.shape(0), width = depth.shape(1);
    FloatArray validity;
    if (!validityObject.is_none()) {
        validity = twoDimensional(validityObject, "valid");
        if (validity.shape(0) != height || validity.shape(1) != width) {
            failUsage("valid", "is " + sizeText(validity.shape(1), validity.shape(0)) +
                                   " pixels; the depth map is " + sizeText(width, height));
        }
    }
    const double scale =
        metresPerUnit(inputUnit, "input_unit") / metresPerUnit(outputUnit, "depth_unit");
    const CameraModel camera =
        cameraFrom(intrinsicsArgument(intrinsicsObject), distortion, fieldOfView,
                   cameraPathArgument(cameraObject), int(width), int(height));
    const unsigned workers = threadCount(threads);
    std::array<py::array_t<float>, 3> planes;
    planes[2] = zPlane ? *zPlane : newMap(height, width);
    if (wantXY) {
        planes[0] = newMap(height, width);
        planes[1] = newMap(height, width);
    }
    float* z = planes[2].mutable_data();
    float* x = wantXY ? planes[0].mutable_data() : nullptr;
    float* y = wantXY ? planes[1].mutable_data() : nullptr;
    const float* validityValues = validityObject.is_none() ? nullptr : validity.data();
    {
        py::gil_scoped_release unlocked;
        const RayTable rays = buildRayTable(camera, int(width), int(height));
        const std::size_t count = rays.size();
        inSlices(count, workers, [&](std::size_t begin, std::size_t end) {
            RayTable slice;
            slice.width = rays.width;
            slice.height = rays.height;
            slice.x.assign(rays.x.begin() + begin, rays.x.begin() + end);
            slice.y.assign(rays.y.begin() + begin, rays.y.begin() + end);
            slice.z.assign(rays.z.begin() + begin, rays.z.begin() + end);
            std::vector<float> scratchX, scratchY;
            if (!wantXY) {
                scratchX.resize(end - begin);
                scratchY.resize(end - begin);
            }
            projectRadialDepth(slice, depth.data() + begin,
                               validityValues ? validityValues + begin : nullptr, scale,
                               {wantXY ? x + begin : scratchX.data(),
                                wantXY ? y + begin : scratchY.data(), z + begin});
        });
    }
    return planes;
}

py::array pointsFunction(const py::handle& depth, const py::object& intrinsics,
                         const std::optional<std::vector<double>>& distortion,
                         const std::optional<double>& fov, const py::object& validity,
                         const std::string& inputUnit, const std::string& outputUnit, long threads,
                         const py::object& camera, const py::object& outObject) {
    const FloatArray depthMap = twoDimensional(depth, "depth");
    const py::ssize_t height = depthMap.shape(0), width = depthMap.shape(1);
    OutArrays outArrays(outObject, {}, {height, width, py::ssize_t{3}},
                        inputsOf(depthMap, validity));
    py::array_t<float> points = outArrays.take();
    const auto planes = projectFunction(depthMap, intrinsics, distortion, fov, validity, inputUnit,
                                        outputUnit, threads, camera, true);
    float* out = points.mutable_data();
    const float* x = planes[0].data();
    const float* y = planes[1].data();
    const float* z = planes[2].data();
    {
        py::gil_scoped_release unlocked;
        const std::size_t count = std::size_t(width) * std::size_t(height);
        for (std::size_t p = 0; p < count; ++p) {
            out[3 * p] = x[p];
            out[3 * p + 1] = y[p];
            out[3 * p + 2] = z[p];
        }
    }
    return points;
}

py::array zDepthFunction(const py::handle& depth, const py::object& intrinsics,
                         const std::optional<std::vector<double>>& distortion,
                         const std::optional<double>& fov, const py::object& validity,
                         const std::string& inputUnit, const std::string& outputUnit, long threads,
                         const py::object& camera, const py::object& outObject) {
    const FloatArray depthMap = twoDimensional(depth, "depth");
    OutArrays outArrays(outObject, {}, {depthMap.shape(0), depthMap.shape(1)},
                        inputsOf(depthMap, validity));
    return projectFunction(depthMap, intrinsics, distortion, fov, validity, inputUnit, outputUnit,
                           threads, camera, false, outArrays.take())[2];
}

// The maps as one all-or-nothing set of files "<base>_<key>.<format>".
py::list writeMapsFunction(const py::object& baseObject, const py::list& entries,
                           const std::string& format, bool sync) {
    const std::string base = pathArgument(baseObject);
    formatForWord(format, "format");
    struct Staged {
        const MapName* name;
        FloatArray values;
        MapInfo info;
    };
    std::vector<Staged> staged;
    for (const py::handle entry : entries) {
        const py::tuple item = py::reinterpret_borrow<py::tuple>(entry);
        const std::string key = item[0].cast<std::string>();
        const MapName* name = nullptr;
        for (const MapName& candidate : kMapNames) {
            if (keyOf(candidate) == key) name = &candidate;
        }
        if (!name) failUsage(key, "not a map the family writes");
        FloatArray values = twoDimensional(item[1], key);
        MapInfo info = mapInfoFrom(py::reinterpret_borrow<py::dict>(item[2]));
        if (info.map.empty()) info.map = name->word;
        staged.push_back({name, std::move(values), std::move(info)});
    }
    if (staged.empty()) failUsage("maps", "no maps to write");
    std::vector<std::string> paths;
    {
        py::gil_scoped_release unlocked;
        OutputSet set(sync ? SyncMode::Data : SyncMode::None);
        for (const Staged& map : staged) {
            stageMap(set, mapFileName(base, *map.name, format), imageOver(map.values), map.info,
                     format);
        }
        set.commit();
        paths = set.finalPaths();
    }
    py::list written;
    for (const std::string& path : paths) written.append(textObject(path));
    return written;
}

}  // namespace
}  // namespace tandrel

PYBIND11_MODULE(_tandrel, module) {
    using namespace tandrel;
    using namespace pybind11::literals;
    // Every failure reaches Python as one exception, never printed by the
    // image library as well.
    cimg_library::cimg::exception_mode(0);

    module.attr("__version__") = TANDREL_VERSION;
    // Defined as Python classes: a class with two built-in exception bases
    // (ValueError and OSError) is what Python's own class statement builds.
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(R"(
class Error(ValueError):
    """A bad argument, with the text the programs print after 'program: '.

    A subclass of ValueError; .subject and .reason hold the two parts."""
    subject = ""
    reason = ""


class ArgumentError(Error, TypeError):
    """An argument of the wrong type, named in the text as tandrel.Error names it.

    A subclass of tandrel.Error and of TypeError."""


class FileError(Error, OSError):
    """A file that cannot be read or written, with the programs' text.

    A subclass of tandrel.Error and of OSError; .filename is the file."""

    def __str__(self):
        return self.args[0] if self.args else ""


class Warning(UserWarning):
    """What the programs print as a warning line."""


for kind in (Error, ArgumentError, FileError, Warning):
    kind.__module__ = "tandrel"
)",
             scope);
    errorType = py::object(scope["Error"]).release();
    argumentErrorType = py::object(scope["ArgumentError"]).release();
    fileErrorType = py::object(scope["FileError"]).release();
    warningType = py::object(scope["Warning"]).release();
    module.attr("Error") = errorType;
    module.attr("ArgumentError") = argumentErrorType;
    module.attr("FileError") = fileErrorType;
    module.attr("Warning") = warningType;

    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const Failure& failure) {
            const std::string text = failure.subject().empty()
                                         ? failure.reason()
                                         : failure.subject() + ": " + failure.reason();
            const bool aboutFile = failure.exitStatus() == kExitFailure;
            const bool aboutType = dynamic_cast<const ArgumentTypeFailure*>(&failure) != nullptr;
            const py::handle type =
                aboutFile ? fileErrorType : (aboutType ? argumentErrorType : errorType);
            py::object error = type(textObject(text));
            error.attr("subject") = textObject(failure.subject());
            error.attr("reason") = textObject(failure.reason());
            if (aboutFile) error.attr("filename") = textObject(failure.subject());
            PyErr_SetObject(type.ptr(), error.ptr());
        } catch (const cimg_library::CImgInstanceException& refused) {
            // The image library's only refusal of a size it was asked for:
            // memory it could not have.
            if (std::string_view(refused.what()).find("allocate") == std::string_view::npos) throw;
            PyErr_NoMemory();
        }
    });

    py::dict tables;
    auto keys = [](std::span<const MapName> names) {
        py::list list;
        for (const MapName& name : names) list.append(keyOf(name));
        return list;
    };
    tables["tandrel"] = keys(kConversionMaps);
    tables["tandrel-unwrap"] = keys(kUnwrapMaps);
    module.attr("_map_order") = tables;

    module.def("read_exposure", &readExposureFunction, "paths"_a, "channel"_a = "R", "part"_a = 0,
               "stacked"_a = 0, "phase_channels"_a = std::vector<std::string>{});
    module.def("read_map", &readMapFunction, "path"_a, "size"_a = py::none());
    module.def("demodulate_shifts", &demodulateShiftsFunction, "frames"_a, "phases"_a,
               "frequency"_a = 20e6, "depth_unit"_a = "m", "threads"_a = 1);
    module.def("demodulate", &demodulateFunction, "frames"_a, "frequency"_a = 20e6,
               "depth_unit"_a = "m", "min_amplitude"_a = py::none(), "saturation"_a = py::none(),
               "denoise"_a = 0, "threads"_a = 1, "data_window"_a = py::none(),
               "intrinsics"_a = py::none(), "distortion"_a = py::none(), "fov"_a = py::none(),
               "camera"_a = py::none(), "out"_a = py::none(), "maps"_a = py::none(),
               "noise_model"_a = py::none(), "invalid_if"_a = "all");
    module.def("unwrap", &unwrapFunction, "exposures"_a, "depth_unit"_a = "m",
               "min_amplitude"_a = py::none(), "saturation"_a = py::none(),
               "max_residual"_a = py::none(), "min_confidence"_a = kDefaultMinConfidence,
               "invalid_if"_a = "all", "noise_model"_a = py::none(), "denoise"_a = 0,
               "threads"_a = 1, "data_window"_a = py::none(), "intrinsics"_a = py::none(),
               "distortion"_a = py::none(), "fov"_a = py::none(), "camera"_a = py::none(),
               "out"_a = py::none(), "multipath"_a = py::none(), "phases"_a = py::none());
    module.def("points", &pointsFunction, "depth"_a, "intrinsics"_a = py::none(),
               "distortion"_a = py::none(), "fov"_a = py::none(), "validity"_a = py::none(),
               "input_unit"_a = "m", "output_unit"_a = "m", "threads"_a = 1,
               "camera"_a = py::none(), "out"_a = py::none());
    module.def("z_depth", &zDepthFunction, "depth"_a, "intrinsics"_a = py::none(),
               "distortion"_a = py::none(), "fov"_a = py::none(), "validity"_a = py::none(),
               "input_unit"_a = "m", "output_unit"_a = "m", "threads"_a = 1,
               "camera"_a = py::none(), "out"_a = py::none());
    module.def("write_maps", &writeMapsFunction, "base"_a, "maps"_a, "format"_a = "cimg",
               "sync"_a = false);
}
