// TIFF through libtiff's client interface, strip by strip as the rows come.
#include "writers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tandrel {

namespace {

// The file as libtiff sees it: libtiff seeks back to patch offsets, and
// writes each strip and tag on its own. Writes that follow one another are
// gathered and passed to the stream in blocks of 256 KiB (as the text rows
// are); a seek only moves the place the next write goes to. Called from
// libtiff's C code, nothing here throws: the first failure is kept (and the
// call that meets it fails), to be thrown once libtiff has returned.
class TiffFile {
  public:
    explicit TiffFile(std::FILE* out) : out_(out) {}

    tmsize_t write(const void* data, tmsize_t size) {
        const std::size_t count = static_cast<std::size_t>(size);
        if (!pending_.empty() &&
            (position_ != pendingStart_ + pending_.size() || pending_.size() + count > kGathered)) {
            pass();
        }
        if (error_ != 0) return -1;
        if (pending_.empty()) pendingStart_ = position_;
        const char* bytes = static_cast<const char*>(data);
        try {
            pending_.insert(pending_.end(), bytes, bytes + count);
        } catch (const std::bad_alloc&) {
            error_ = ENOMEM;
            return -1;
        }
        position_ += count;
        end_ = std::max(end_, position_);
        return size;
    }
    toff_t seek(toff_t offset, int whence) {
        const std::uint64_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? end_ : 0;
        position_ = base + offset;
        return position_;
    }
    toff_t size() const { return end_; }

    // Hands every gathered byte to the stream, and leaves the stream at the
    // file's end.
    void finish() {
        pass();
        if (error_ == 0 && streamPosition_ != end_) seek(end_);
    }
    // errno's value for the first failure; 0: none.
    int error() const { return error_; }

  private:
    void pass() {
        if (pending_.empty() || error_ != 0) return;
        if (streamPosition_ != pendingStart_) seek(pendingStart_);
        if (error_ == 0 &&
            std::fwrite(pending_.data(), 1, pending_.size(), out_) != pending_.size()) {
            error_ = errno != 0 ? errno : EIO;
        }
        streamPosition_ = pendingStart_ + pending_.size();
        pending_.clear();
    }
    void seek(std::uint64_t offset) {
        try {
            seekStream(out_, offset);
            streamPosition_ = offset;
        } catch (const std::system_error& failure) {
            error_ = failure.code().value();
        }
    }

    static constexpr std::size_t kGathered = 256 << 10;
    std::FILE* out_;
    std::vector<char> pending_;
    std::uint64_t pendingStart_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t streamPosition_ = 0;  // the stream's own place in the file
    int error_ = 0;
};

extern "C" {
// A file being written is never read back (no second directory to link).
tmsize_t tiffRead(thandle_t, void*, tmsize_t) { return 0; }
tmsize_t tiffWrite(thandle_t handle, void* data, tmsize_t size) {
    return static_cast<TiffFile*>(handle)->write(data, size);
}
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    return static_cast<TiffFile*>(handle)->seek(offset, whence);
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffFile*>(handle)->size(); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// libtiff reports errors (a failed directory write included) only through
// handlers; these are the file's own, so that several files may be written
// at once, and print nothing.
int recordTiffError(TIFF*, void* failed, const char*, const char*, va_list) {
    *static_cast<bool*>(failed) = true;
    return 1;
}
int ignoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
}

// 32-bit float, one sample per pixel, uncompressed, in strips of libtiff's
// default size; the smallest and largest value, which the directory holds,
// as the rows go by.
class TiffRows : public RowWriter {
  public:
    TiffRows(int width, int height, std::FILE* out)
        : width_(static_cast<std::uint32_t>(width)), file_(out) {
        const auto rows = static_cast<std::uint32_t>(height);
        // Classic TIFF addresses 4 GiB; larger maps need BigTIFF.
        const std::uint64_t dataBytes = std::uint64_t(width_) * rows * sizeof(float);
        const bool big = dataBytes >= (std::uint64_t(1) << 31);
        // The header (8 bytes, 16 in BigTIFF) and the strips after it; the
        // directory at the end is small.
        reserveFileSpace(out, (big ? 16 : 8) + dataBytes);
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) throw std::bad_alloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, recordTiffError, &failed_);
        TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreTiffWarning, nullptr);
        tiff_.reset(TIFFClientOpenExt("map", big ? "w8" : "w", &file_, tiffRead, tiffWrite,
                                      tiffSeek, tiffClose, tiffSize, tiffMap, tiffUnmap, options));
        TIFFOpenOptionsFree(options);
        if (!tiff_) throw std::runtime_error("the TIFF library cannot start a file");
        TIFF* tiff = tiff_.get();
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width_);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, rows);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        const std::uint32_t rowsPerStrip =
            TIFFDefaultStripSize(tiff, std::numeric_limits<std::uint32_t>::max());
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        // The name the image library has always written there.
        TIFFSetField(tiff, TIFFTAG_SOFTWARE, "CImg");
        stripValues_ = std::size_t(rowsPerStrip) * width_;
        strip_.reserve(stripValues_);
        check();
    }

    void write(const float* rows, std::size_t rowCount) override {
        const float* end = rows + rowCount * width_;
        range_.add(rows, rowCount * width_);
        while (rows != end) {
            const std::size_t count =
                std::min(stripValues_ - strip_.size(), static_cast<std::size_t>(end - rows));
            strip_.insert(strip_.end(), rows, rows + count);
            rows += count;
            if (strip_.size() == stripValues_) writeStrip();
        }
    }
    void finish() override {
        if (!strip_.empty()) writeStrip();
        TIFFSetField(tiff_.get(), TIFFTAG_SMINSAMPLEVALUE, double(range_.smallest));
        TIFFSetField(tiff_.get(), TIFFTAG_SMAXSAMPLEVALUE, double(range_.largest));
        TIFFWriteDirectory(tiff_.get());
        TIFFClose(tiff_.release());
        file_.finish();
        check();
    }

  private:
    void writeStrip() {
        const tmsize_t bytes = static_cast<tmsize_t>(strip_.size() * sizeof(float));
        if (TIFFWriteEncodedStrip(tiff_.get(), stripNumber_++, strip_.data(), bytes) < 0) {
            failed_ = true;
        }
        strip_.clear();
        check();
    }
    // What the file met first, else what libtiff reported.
    void check() const {
        if (file_.error() != 0) throw std::system_error(file_.error(), std::generic_category());
        if (failed_) throw std::runtime_error("the TIFF library reported an error");
    }

    std::uint32_t width_;
    TiffFile file_;
    bool failed_ = false;
    // A file abandoned part-way is only freed: nothing more is written to it.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff_{nullptr, TIFFCleanup};
    std::size_t stripValues_ = 0;
    tstrip_t stripNumber_ = 0;
    std::vector<float> strip_;
    ValueRange range_;
};

}  // namespace

std::unique_ptr<RowWriter> tiffRows(int width, int height, const MapInfo&, std::FILE* out) {
    return std::make_unique<TiffRows>(width, height, out);
}

void writeTiff(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(tiffRows, map, info, out);
}

}  // namespace tandrel
