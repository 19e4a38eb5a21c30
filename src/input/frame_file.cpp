#include "tandrel/input/frame_file.hpp"

#include "tandrel/family/failure.hpp"

#include <Iex.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel {

namespace {

std::atomic<std::uint64_t> nextSerial{1};

std::string kindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

// The cases need no break because failFile does not return. Other errors use the system's text
// with its first letter lowered, so "Too many open files" ends as "cannot open: too many open
// files".
[[noreturn]] void failOpen(const std::string& path, int error) {
    switch (error) {
    case ENOENT:
        failFile(path, "no such file");
    case EACCES:
        failFile(path, "permission denied");
    default: {
        std::string reason = std::strerror(error);
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
        failFile(path, "cannot open: " + reason);
    }
    }
}

[[noreturn]] void failNotRegular(const std::string& path, mode_t mode, const char* kind) {
    failFile(path,
             "not a regular file (" + kindOfFile(mode) + "); " + kind + " are read from files");
}

}  // namespace

FrameFile::FrameFile(const std::string& path, const char* kind)
    : serial_(nextSerial.fetch_add(1)), path_(path) {
    // Looked at before opening: opening a FIFO or a device can block or
    // have effects of its own.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) failOpen(path, errno);
    if (!S_ISREG(info.st_mode)) failNotRegular(path, info.st_mode, kind);
    // Non-blocking in case the name was replaced by a FIFO in between; the
    // descriptor is checked again below.
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor_ < 0) failOpen(path, errno);
    if (::fstat(descriptor_, &info) != 0 || !S_ISREG(info.st_mode)) {
        const mode_t mode = info.st_mode;
        ::close(descriptor_);
        failNotRegular(path, mode, kind);
    }
    size_ = info.st_size;
}

FrameFile::~FrameFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

namespace {

// One large read of a file, kept by the thread that made it: one per frame
// of an exposure, which a thread reads in turn, row group by row group.
struct ReadAheadWindow {
    std::uint64_t serial = 0;  // 0: holds nothing
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t lastUse = 0;
    // kReadAheadBytes once first used, from malloc (below the size the
    // programs' allocator puts on huge pages).
    std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};
};
constexpr std::size_t kWindowsPerThread = 4;
thread_local std::array<ReadAheadWindow, kWindowsPerThread> windows;
thread_local std::uint64_t windowUses = 0;
thread_local std::uint64_t windowBytes = kReadAheadBytes;

std::int64_t preadFully(int descriptor, char* into, std::uint64_t count, std::uint64_t offset) {
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(descriptor, into + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace

bool FrameFile::readThroughWindow(void* buffer, std::uint64_t count, std::uint64_t offset) const {
    const auto fileSize = static_cast<std::uint64_t>(size_);
    if (offset >= fileSize || count > fileSize - offset) return false;
    ReadAheadWindow* chosen = nullptr;
    for (ReadAheadWindow& window : windows) {
        if (window.serial == serial_ && offset >= window.start &&
            offset + count <= window.start + window.size) {
            chosen = &window;
            break;
        }
    }
    if (!chosen) {
        // This file's own window first (its reads go forward), else the one
        // least recently used.
        chosen = &windows[0];
        for (ReadAheadWindow& window : windows) {
            if (window.serial == serial_) {
                chosen = &window;
                break;
            }
            if (window.lastUse < chosen->lastUse) chosen = &window;
        }
        chosen->serial = 0;
        if (!chosen->bytes) {
            chosen->bytes.reset(static_cast<char*>(std::malloc(kReadAheadBytes)));
            if (!chosen->bytes) return false;
        }
        const std::uint64_t size = std::max(count, std::min(windowBytes, fileSize - offset));
        const std::int64_t got = preadFully(descriptor_, chosen->bytes.get(), size, offset);
        if (got < 0 || static_cast<std::uint64_t>(got) < count) return false;
        chosen->serial = serial_;
        chosen->start = offset;
        chosen->size = static_cast<std::uint64_t>(got);
    }
    chosen->lastUse = ++windowUses;
    std::memcpy(buffer, chosen->bytes.get() + (offset - chosen->start), count);
    return true;
}

void FrameFile::readAheadOnThisThread(std::uint64_t bytes) {
    windowBytes = std::min(bytes, kReadAheadBytes);
}

std::int64_t FrameFile::readAt(void* buffer, std::uint64_t count, std::uint64_t offset) const {
    const std::int64_t done =
        count < kReadAheadBytes && readThroughWindow(buffer, count, offset)
            ? static_cast<std::int64_t>(count)
            : preadFully(descriptor_, static_cast<char*>(buffer), count, offset);
    if (observer_ && done > 0) observer_->bytesRead(buffer, std::uint64_t(done), offset);
    return done;
}

FrameStream::FrameStream(const FrameFile& file) : Imf::IStream(file.path().c_str()), file_(file) {}

bool FrameStream::read(char bytes[], int count) {
    if (count < 0) throw Iex::InputExc("negative read size");
    // Offsets come from the file: one past its end is no system error.
    if (position_ > static_cast<std::uint64_t>(file_.size())) {
        ranPastEnd_ = true;
        throw Iex::InputExc("Early end of file");
    }
    const std::int64_t got = file_.readAt(bytes, static_cast<std::uint64_t>(count), position_);
    if (got < 0) {
        readFailed_ = true;
        throw Iex::InputExc(std::strerror(errno));
    }
    position_ += static_cast<std::uint64_t>(got);
    if (got < count) {
        ranPastEnd_ = true;
        throw Iex::InputExc("Early end of file");
    }
    // False once the read ends exactly at the file's end: with 100 bytes, reading 10 from 90 gives
    // false, reading 5 gives true.
    return position_ < static_cast<std::uint64_t>(file_.size());
}

}  // namespace tandrel
