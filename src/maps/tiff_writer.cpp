// TIFF through libtiff's client interface, in memory.
#include "writers.hpp"

#include <algorithm>
#include <cstdarg>
#include <stdexcept>
#include <vector>

namespace tandrel {

namespace {

// A TIFF file in memory, through libtiff's client interface: libtiff seeks
// back to patch offsets, which the caller's stream need not allow, and a
// writer that fails part-way (a full disk) leaks what the library allocated.
struct TiffInMemory {
    std::vector<char> bytes;
    std::size_t position = 0;
};

extern "C" {
tmsize_t tiffRead(thandle_t handle, void* data, tmsize_t size) {
    auto& file = *static_cast<TiffInMemory*>(handle);
    const std::size_t count =
        std::min(static_cast<std::size_t>(size),
                 file.bytes.size() - std::min(file.position, file.bytes.size()));
    std::copy_n(file.bytes.data() + file.position, count, static_cast<char*>(data));
    file.position += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t tiffWrite(thandle_t handle, void* data, tmsize_t size) {
    auto& file = *static_cast<TiffInMemory*>(handle);
    const std::size_t count = static_cast<std::size_t>(size);
    if (file.bytes.size() < file.position + count) file.bytes.resize(file.position + count);
    std::copy_n(static_cast<const char*>(data), count, file.bytes.data() + file.position);
    file.position += count;
    return size;
}
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto& file = *static_cast<TiffInMemory*>(handle);
    const toff_t base = whence == SEEK_CUR   ? file.position
                        : whence == SEEK_END ? file.bytes.size()
                                             : 0;
    file.position = static_cast<std::size_t>(base + offset);
    return file.position;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffInMemory*>(handle)->bytes.size(); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// libtiff reports errors (a failed directory write included) only through
// its handlers, which would print them.
thread_local bool tiffFailed = false;
void recordTiffError(const char*, const char*, va_list) { tiffFailed = true; }
}

// Restores libtiff's handlers when the writer is done, however it ends.
class TiffHandlersSilenced {
  public:
    TiffHandlersSilenced()
        : error_(TIFFSetErrorHandler(recordTiffError)), warning_(TIFFSetWarningHandler(nullptr)) {
        tiffFailed = false;
    }
    ~TiffHandlersSilenced() {
        TIFFSetErrorHandler(error_);
        TIFFSetWarningHandler(warning_);
    }
    TiffHandlersSilenced(const TiffHandlersSilenced&) = delete;
    TiffHandlersSilenced& operator=(const TiffHandlersSilenced&) = delete;

  private:
    TIFFErrorHandler error_;
    TIFFErrorHandler warning_;
};

}  // namespace

void writeTiff(const Image& map, const MapInfo&, std::FILE* out) {
    TiffInMemory file;
    {
        TiffHandlersSilenced silenced;
        // Classic TIFF addresses 4 GiB; larger maps need BigTIFF.
        const bool big = map.size() * sizeof(float) >= (std::size_t(1) << 31);
        TIFF* tiff = TIFFClientOpen("map", big ? "w8" : "w", &file, tiffRead, tiffWrite, tiffSeek,
                                    tiffClose, tiffSize, tiffMap, tiffUnmap);
        if (!tiff) throw std::runtime_error("the TIFF library cannot start a file");
        try {
            map._save_tiff(tiff, 0, 0, 0, nullptr, nullptr);  // 32-bit float, uncompressed
        } catch (...) {
            TIFFClose(tiff);
            throw;
        }
        TIFFClose(tiff);
        if (tiffFailed) throw std::runtime_error("the TIFF library reported an error");
    }
    std::fwrite(file.bytes.data(), 1, file.bytes.size(), out);
}

}  // namespace tandrel
