// The floor: only the work that no exact converter of four ToF frames into
// four maps can avoid. Each frame is opened with OpenEXR (the global thread
// count, as tandrel does), its "R" channel read as float over the data window,
// one double-precision atan2 is taken per pixel, and four raw files of W*H
// floats are written, one write call each. tandrel's time is measured against
// this program's.
//
// Usage: floor F0.exr F1.exr F2.exr F3.exr OUTBASE
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfThreading.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Frame {
    std::unique_ptr<float[]> values;  // uninitialised until read
    int width = 0;
    int height = 0;
};

Frame readRed(const char* path) {
    Imf::InputFile file(path, Imf::globalThreadCount());
    const Imath::Box2i window = file.header().dataWindow();
    Frame frame;
    frame.width = window.max.x - window.min.x + 1;
    frame.height = window.max.y - window.min.y + 1;
    frame.values.reset(new float[std::size_t(frame.width) * std::size_t(frame.height)]);
    Imf::FrameBuffer buffer;
    buffer.insert("R", Imf::Slice::Make(Imf::FLOAT, frame.values.get(), window, sizeof(float),
                                        sizeof(float) * std::size_t(frame.width), 1, 1, 0.0));
    file.setFrameBuffer(buffer);
    file.readPixels(window.min.y, window.max.y);
    return frame;
}

bool writeRaw(const std::string& path, const float* values, std::size_t count) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const std::size_t bytes = count * sizeof(float);
    const bool written = ::write(fd, values, bytes) == static_cast<ssize_t>(bytes);
    return ::close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: floor F0.exr F1.exr F2.exr F3.exr OUTBASE\n");
        return 1;
    }
    try {
        Frame frames[4];
        for (int k = 0; k < 4; ++k) frames[k] = readRed(argv[1 + k]);
        const std::size_t count = std::size_t(frames[0].width) * std::size_t(frames[0].height);
        for (const Frame& frame : frames) {
            if (std::size_t(frame.width) * std::size_t(frame.height) != count) {
                std::fprintf(stderr, "floor: frames differ in size\n");
                return 2;
            }
        }
        // The phase lands in frame 1's storage, so the floor allocates nothing
        // beyond the four frames; the four files are then written from them.
        float* f0 = frames[0].values.get();
        float* f1 = frames[1].values.get();
        const float* f2 = frames[2].values.get();
        const float* f3 = frames[3].values.get();
        for (std::size_t i = 0; i < count; ++i) {
            f1[i] = static_cast<float>(std::atan2(double(f3[i] - f1[i]), double(f0[i] - f2[i])));
        }
        const char* suffixes[] = {"_int.raw", "_amp.raw", "_phase.raw", "_depth.raw"};
        for (int k = 0; k < 4; ++k) {
            const std::string path = std::string(argv[5]) + suffixes[k];
            if (!writeRaw(path, frames[k].values.get(), count)) {
                std::fprintf(stderr, "floor: %s: %s\n", path.c_str(), std::strerror(errno));
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "floor: %s\n", e.what());
        return 2;
    }
    return 0;
}
