// A frame file opened once: checked to be a regular file, read by position.
#pragma once

#include <ImfIO.h>

#include <cstdint>
#include <string>

namespace tandrel {

// The size of the reads that serve a file's small reads (see FrameFile::readAt):
// four windows of this size per thread stay in the cache, and a full-HD
// uncompressed frame of 8 MB still takes 32 reads.
inline constexpr std::uint64_t kReadAheadBytes = std::uint64_t{256} << 10;

// Sees every successful read of a FrameFile, on the thread that made it.
class ReadObserver {
  public:
    virtual void bytesRead(const void* bytes, std::uint64_t count, std::uint64_t offset) = 0;

  protected:
    ~ReadObserver() = default;
};

// Refuses (Failure, status 2) a path that cannot be opened or that is not a
// regular file after following links: a FIFO would block the run and cannot
// seek, a directory or a device holds no frame. `kind` names what the file
// should hold, in the plural, for that message.
class FrameFile {
  public:
    explicit FrameFile(const std::string& path, const char* kind = "frames");
    ~FrameFile();
    FrameFile(const FrameFile&) = delete;
    FrameFile& operator=(const FrameFile&) = delete;

    const std::string& path() const { return path_; }
    std::int64_t size() const { return size_; }
    // Reads up to `count` bytes at `offset`; returns the count read, -1 on an error.
    // A read below kReadAheadBytes is served from one read of that many bytes
    // that this thread made of the file before, or makes now: the blocks of
    // an uncompressed frame (a few kilobytes each, with an 8-byte leader)
    // then cost one system call per 256 KiB instead of two per block. A read-ahead
    // that fails or falls short is dropped and the exact read made instead,
    // so errors are those of the exact read.
    std::int64_t readAt(void* buffer, std::uint64_t count, std::uint64_t offset) const;
    // The size of this thread's later read-aheads (at most kReadAheadBytes,
    // the default): a thread that reads a band of rows of each frame reads
    // ahead no further than the band, which the next thread reads.
    static void readAheadOnThisThread(std::uint64_t bytes);
    // Shows every later read to `observer` (null: none), which must outlive
    // the reads.
    void observeReads(ReadObserver* observer) { observer_ = observer; }

  private:
    bool readThroughWindow(void* buffer, std::uint64_t count, std::uint64_t offset) const;

    ReadObserver* observer_ = nullptr;
    std::uint64_t serial_;  // tells this file's read-ahead windows from another's
    std::string path_;
    int descriptor_ = -1;
    std::int64_t size_ = 0;
};

// The OpenEXR library's view of a FrameFile. A read past the end is an
// error that the stream remembers, so that the caller can say "truncated"
// whatever words the library wraps around it.
class FrameStream : public Imf::IStream {
  public:
    explicit FrameStream(const FrameFile& file);
    bool read(char bytes[], int count) override;
    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }
    bool ranPastEnd() const { return ranPastEnd_; }
    bool readFailed() const { return readFailed_; }

  private:
    const FrameFile& file_;
    std::uint64_t position_ = 0;
    bool ranPastEnd_ = false;
    bool readFailed_ = false;
};

}  // namespace tandrel
