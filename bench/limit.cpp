// The limit: the least any converter of four ToF frames into four maps must
// do. Each frame file is read whole with one read into one buffer kept for
// all four; every block's place comes from OpenEXR's core library, which
// reads the file from that buffer; every ZIP block is inflated by libdeflate
// into one reused buffer (an uncompressed block is used where it lies); and
// four files of W*H 4-byte values are written from that buffer, a MiB at a
// time. No sample is converted, demodulated or checked beyond what the
// inflation checks. tandrel's time is measured against this program's.
//
// Usage: limit F0.exr F1.exr F2.exr F3.exr OUTBASE
#include <libdeflate.h>
#include <openexr.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Bytes {
    const std::uint8_t* data;
    std::uint64_t size;
};

std::int64_t readFromMemory(exr_const_context_t, void* user, void* buffer, std::uint64_t size,
                            std::uint64_t offset, exr_stream_error_func_ptr_t) {
    const Bytes& file = *static_cast<const Bytes*>(user);
    if (offset >= file.size) return 0;
    const std::uint64_t count = std::min(size, file.size - offset);
    std::memcpy(buffer, file.data + offset, count);
    return std::int64_t(count);
}

std::int64_t sizeOfMemory(exr_const_context_t, void* user) {
    return std::int64_t(static_cast<const Bytes*>(user)->size);
}

bool fail(const char* path, const char* what) {
    std::fprintf(stderr, "limit: %s: %s\n", path, what);
    return false;
}

// Reads `path` whole into `file` (grown, never shrunk) and inflates its
// blocks into `inflated`. Sets width and height.
bool readFrame(const char* path, std::vector<std::uint8_t>& file,
               std::vector<std::uint8_t>& inflated, libdeflate_decompressor* inflater, int& width,
               int& height) {
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return fail(path, "cannot open");
    struct stat info {};
    ::fstat(descriptor, &info);
    const auto size = std::uint64_t(info.st_size);
    if (file.size() < size) file.resize(size);
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(descriptor, file.data() + done, size - done, off_t(done));
        if (got <= 0) break;
        done += std::uint64_t(got);
    }
    ::close(descriptor);
    if (done != size) return fail(path, "cannot read");

    Bytes bytes{file.data(), size};
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &bytes;
    init.read_fn = &readFromMemory;
    init.size_fn = &sizeOfMemory;
    exr_context_t context = nullptr;
    if (exr_start_read(&context, path, &init) != EXR_ERR_SUCCESS) return fail(path, "not EXR");
    exr_attr_box2i_t window{};
    exr_get_data_window(context, 0, &window);
    width = window.max.x - window.min.x + 1;
    height = window.max.y - window.min.y + 1;
    int32_t lines = 0;
    exr_get_scanlines_per_chunk(context, 0, &lines);
    bool good = lines > 0;
    for (int y = window.min.y; good && y <= window.max.y; y += lines) {
        exr_chunk_info_t chunk{};
        if (exr_read_scanline_chunk_info(context, 0, y, &chunk) != EXR_ERR_SUCCESS) {
            good = fail(path, "no block");
            break;
        }
        if (chunk.compression != EXR_COMPRESSION_ZIP && chunk.compression != EXR_COMPRESSION_ZIPS)
            continue;  // uncompressed: the bytes are where they lie
        if (chunk.packed_size >= chunk.unpacked_size) continue;  // stored as is
        if (inflated.size() < chunk.unpacked_size) inflated.resize(chunk.unpacked_size);
        std::size_t out = 0;
        if (libdeflate_zlib_decompress(inflater, file.data() + chunk.data_offset, chunk.packed_size,
                                       inflated.data(), chunk.unpacked_size,
                                       &out) != LIBDEFLATE_SUCCESS) {
            good = fail(path, "bad ZIP block");
        }
    }
    exr_finish(&context);
    return good;
}

bool writeMap(const std::string& path, const std::vector<std::uint8_t>& from, std::uint64_t bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) return false;
    bool written = true;
    for (std::uint64_t done = 0; written && done < bytes;) {
        const std::uint64_t count = std::min<std::uint64_t>(bytes - done, from.size());
        written = ::write(descriptor, from.data(), count) == ssize_t(count);
        done += count;
    }
    return ::close(descriptor) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: limit F0.exr F1.exr F2.exr F3.exr OUTBASE\n");
        return 1;
    }
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    std::vector<std::uint8_t> file, inflated(1 << 20);
    int width = 0, height = 0;
    for (int k = 0; k < 4; ++k) {
        if (!readFrame(argv[1 + k], file, inflated, inflater.get(), width, height)) return 2;
    }
    const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * 4;
    for (const char* suffix : {"_int.raw", "_amp.raw", "_phase.raw", "_depth.raw"}) {
        if (!writeMap(argv[5] + std::string(suffix), inflated, bytes)) {
            std::fprintf(stderr, "limit: cannot write %s%s\n", argv[5], suffix);
            return 2;
        }
    }
    return 0;
}
