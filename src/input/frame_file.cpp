/*
 * Opens a frame file, refuses anything but a regular one, and serves reads by position. The
 * constructor either leaves an open descriptor and a size or fails through the helpers above it.
 * FrameStream keeps its own position and flags on top of FrameFile::readAt, and holds the file by
 * reference, so the file must outlive the stream.
 */
#include "frame_file.hpp"

#include "tandrel/failure.hpp"

#include <Iex.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel {

namespace {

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

FrameFile::FrameFile(const std::string& path, const char* kind) : path_(path) {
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
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // closed here, before failing.
        const mode_t mode = info.st_mode;
        ::close(descriptor_);
        failNotRegular(path, mode, kind);
    }
    // Taken from the opened descriptor, not from the earlier look at the name, which may have
    // meant another file.
    size_ = info.st_size;
}

FrameFile::~FrameFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// pread leaves the descriptor's own offset alone, so streams can share one file. Short reads are
// continued until `count` or the end: 10 bytes asked at offset 95 of a 100-byte file give 5, then
// 0, and 5 is returned.
std::int64_t FrameFile::readAt(void* buffer, std::uint64_t count, std::uint64_t offset) const {
    char* into = static_cast<char*>(buffer);
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(descriptor_, into + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    // Reported once for the whole range, after the loop; a read that fails midway or gets nothing
    // is not shown.
    if (observer_ && done > 0) observer_->bytesRead(buffer, done, offset);
    return static_cast<std::int64_t>(done);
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
