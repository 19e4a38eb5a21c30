#include "tandrel/family/output_set.hpp"

#include "tandrel/family/exit_status.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/family/threads.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <vector>

#include <climits>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel {

namespace {

// ---- what the signal handler removes ----------------------------------------

// Paths of temporaries that exist right now. The handler may run at any
// moment, so they sit in fixed slots it can read without locks; a slot is
// only changed with the handled signals blocked.
constexpr std::size_t kSlots = 256;
std::array<std::atomic<const char*>, kSlots> temporarySlots{};

std::size_t registerTemporary(const char* path) {
    for (std::size_t i = 0; i < kSlots; ++i) {
        const char* expected = nullptr;
        if (temporarySlots[i].compare_exchange_strong(expected, path)) return i;
    }
    return kSlots;
}

void unregisterTemporary(std::size_t slot) {
    if (slot < kSlots) temporarySlots[slot].store(nullptr);
}

// Signals whose default action ends the process, other than the crash
// signals below: a user, a scheduler or a shell may send any of them.
const int kTerminatingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE,
                                   SIGALRM, SIGUSR1, SIGUSR2,   SIGXCPU, SIGVTALRM,
                                   SIGPROF, SIGIO,   SIGSTKFLT, SIGPWR};
// Raised by a fault of the process itself: clean up, then end as the
// default action would (a core dump where enabled).
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

bool isCrashSignal(int signalNumber) {
    for (int crash : kCrashSignals) {
        if (crash == signalNumber) return true;
    }
    return false;
}

extern "C" void removeTemporariesAndEnd(int signalNumber) {
    for (auto& slot : temporarySlots) {
        if (const char* path = slot.load()) ::unlink(path);
    }
    if (isCrashSignal(signalNumber)) {
        // The handler was installed with SA_RESETHAND | SA_NODEFER: this
        // ends the process with the default action.
        ::raise(signalNumber);
        return;
    }
    ::_exit(exitStatusAfterSignal(signalNumber));
}

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : kTerminatingSignals) sigaddset(&set, signalNumber);
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

// Blocks the terminating signals for its lifetime, so that the handler
// never sees a set half-registered or half-renamed.
class SignalsBlocked {
  public:
    SignalsBlocked() {
        const sigset_t set = handledSignals();
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

mode_t creationMask() {
    static const mode_t mask = [] {
        const mode_t current = ::umask(0);
        ::umask(current);
        return current;
    }();
    return mask;
}

void installHandler(int signalNumber, int flags) {
    struct sigaction current {};
    if (::sigaction(signalNumber, nullptr, &current) != 0) return;
    // nohup and schedulers ignore signals on purpose; keep it so.
    if (current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndEnd;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
}

// ---- files ------------------------------------------------------------------

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void failSystem(const std::string& path, const char* what, int errorNumber) {
    failFile(path, std::string(what) + ": " + std::strerror(errorNumber != 0 ? errorNumber : EIO));
}

int exchangeNames(const char* a, const char* b) {
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

void syncFolder(const std::string& folder, const std::string& nameForErrors) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) failSystem(nameForErrors, "cannot sync its folder", errno);
    const int result = ::fsync(descriptor);
    const int error = errno;
    ::close(descriptor);
    // Some file systems cannot sync a folder; the renames are then as
    // durable as they can be made.
    if (result != 0 && error != EINVAL && error != EROFS) {
        failSystem(nameForErrors, "cannot sync its folder", error);
    }
}

}  // namespace

void installSignalCleanup() {
    creationMask();
    for (int signalNumber : kTerminatingSignals) installHandler(signalNumber, 0);
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        installHandler(signalNumber, 0);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(TANDREL_SANITIZE)
    // Sanitizer builds keep their own crash reports.
    for (int signalNumber : kCrashSignals) installHandler(signalNumber, SA_RESETHAND | SA_NODEFER);
#endif
    // A file-size limit then fails the write (EFBIG) instead of ending the
    // process with a temporary left behind.
    std::signal(SIGXFSZ, SIG_IGN);
}

// How far a file has come; the state decides what putting back means.
enum class Placement { Staged, Exchanged, Created, MovedAside };

struct OutputSet::Staged {
    std::string finalPath;
    std::string tempPath;
    std::string asidePath;  // the old file, when it had to be moved aside
    std::FILE* stream = nullptr;
    int descriptor = -1;  // the stream's, kept: a stream need not report it
    std::size_t slot = kSlots;
    std::size_t asideSlot = kSlots;
    Placement placement = Placement::Staged;
};

OutputSet::OutputSet(SyncMode sync) : sync_(sync) {}

OutputSet::~OutputSet() {
    SignalsBlocked blocked;
    for (auto& file : files_) {
        if (file->stream) std::fclose(file->stream);
        if (!committed_) ::unlink(file->tempPath.c_str());
        unregisterTemporary(file->slot);
    }
    // A failed set leaves no folder it made (one that has gained other
    // files meanwhile stays).
    if (!committed_) {
        for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) {
            ::rmdir(folder->c_str());
        }
    }
}

const std::vector<std::string>& OutputSet::finalPaths() const { return finalPaths_; }

std::FILE* OutputSet::add(const std::string& finalPath) {
    // The folders that do not exist yet, outermost first, made as the batch
    // makes its items' folders.
    std::vector<std::string> missing;
    for (std::string folder = folderOf(finalPath); folder != "." && folder != "/";
         folder = folderOf(folder)) {
        struct stat status;
        if (::stat(folder.c_str(), &status) == 0) break;
        if (errno != ENOENT) break;  // the temporary's creation says why
        missing.insert(missing.begin(), folder);
    }
    for (const std::string& folder : missing) {
        if (::mkdir(folder.c_str(), 0777) == 0) {
            madeFolders_.push_back(folder);
        } else if (errno != EEXIST) {
            const std::string what = "cannot create its folder " + folder;
            failSystem(finalPath, what.c_str(), errno);
        }
    }
    auto file = std::make_unique<Staged>();
    file->finalPath = finalPath;
    const std::string suffix = ".tmp";
    const std::string pattern =
        (finalPath.find('/') == std::string::npos ? std::string() : folderOf(finalPath) + "/") +
        ".tandrel-" + std::to_string(::getpid()) + "-XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    {
        SignalsBlocked blocked;
        const int descriptor = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (descriptor < 0) failSystem(finalPath, "cannot create", errno);
        file->tempPath.assign(name.data());
        file->slot = registerTemporary(file->tempPath.c_str());
        file->descriptor = descriptor;
        file->stream = ::fdopen(descriptor, "wb");
        if (!file->stream) {
            const int error = errno;
            ::close(descriptor);
            ::unlink(file->tempPath.c_str());
            unregisterTemporary(file->slot);
            failSystem(finalPath, "cannot write", error);
        }
        if (file->slot == kSlots) {
            std::fclose(file->stream);
            ::unlink(file->tempPath.c_str());
            failFile(finalPath, "too many files in one output set");
        }
    }
    std::FILE* stream = file->stream;
    files_.push_back(std::move(file));
    finalPaths_.push_back(finalPath);
    return stream;
}

void OutputSet::commit() {
    // 1. Every byte written, and on disk when asked.
    for (auto& file : files_) {
        std::FILE* stream = file->stream;
        file->stream = nullptr;
        errno = 0;
        if (std::fflush(stream) != 0 || std::ferror(stream)) {
            const int error = errno;
            std::fclose(stream);
            failSystem(file->finalPath, "cannot write", error);
        }
        if (sync_ == SyncMode::Data && ::fsync(file->descriptor) != 0) {
            const int error = errno;
            std::fclose(stream);
            failSystem(file->finalPath, "cannot write to disk", error);
        }
        // A failed close can be the first report of a failed write.
        if (std::fclose(stream) != 0) failSystem(file->finalPath, "cannot write", errno);
        // mkostemps creates files private to their owner; a map gets the
        // mode any newly created file would.
        if (::chmod(file->tempPath.c_str(), 0666 & ~creationMask()) != 0) {
            failSystem(file->finalPath, "cannot set permissions", errno);
        }
    }

    // 2. Every final name can be made, before any is replaced.
    for (const auto& file : files_) {
        const std::string folder = folderOf(file->finalPath);
        const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        const std::string name = lastComponent(file->finalPath);
        if (nameMax > 0 && name.size() > static_cast<std::size_t>(nameMax)) {
            failFile(file->finalPath, "the name is longer than the " + std::to_string(nameMax) +
                                          " bytes this file system allows");
        }
        struct stat info {};
        if (::stat(file->finalPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            failFile(file->finalPath, "is a folder");
        }
    }

    // 3. All renames, or none.
    SignalsBlocked blocked;
    const auto putBack = [&](std::size_t count) {
        for (std::size_t k = count; k-- > 0;) {
            Staged& file = *files_[k];
            switch (file.placement) {
            case Placement::Exchanged:
                exchangeNames(file.tempPath.c_str(), file.finalPath.c_str());
                break;
            case Placement::Created:
                ::rename(file.finalPath.c_str(), file.tempPath.c_str());
                break;
            case Placement::MovedAside:
                ::rename(file.finalPath.c_str(), file.tempPath.c_str());
                ::rename(file.asidePath.c_str(), file.finalPath.c_str());
                unregisterTemporary(file.asideSlot);
                break;
            case Placement::Staged:
                break;
            }
            file.placement = Placement::Staged;
        }
    };
    for (std::size_t k = 0; k < files_.size(); ++k) {
        Staged& file = *files_[k];
        struct stat info {};
        int error = 0;
        if (::lstat(file.finalPath.c_str(), &info) != 0) {
            if (::rename(file.tempPath.c_str(), file.finalPath.c_str()) == 0) {
                file.placement = Placement::Created;
            } else {
                error = errno;
            }
        } else if (exchangeNames(file.tempPath.c_str(), file.finalPath.c_str()) == 0) {
            // The old file now sits under the temporary name until the end.
            file.placement = Placement::Exchanged;
        } else if (errno == EINVAL || errno == ENOSYS) {
            // No atomic exchange on this file system: keep the old file
            // under a hidden name until the whole set is in place.
            file.asidePath = file.tempPath + ".old";
            file.asideSlot = registerTemporary(file.asidePath.c_str());
            if (::rename(file.finalPath.c_str(), file.asidePath.c_str()) != 0) {
                error = errno;
            } else if (::rename(file.tempPath.c_str(), file.finalPath.c_str()) != 0) {
                error = errno;
                ::rename(file.asidePath.c_str(), file.finalPath.c_str());
            } else {
                file.placement = Placement::MovedAside;
            }
            if (file.placement != Placement::MovedAside) unregisterTemporary(file.asideSlot);
        } else {
            error = errno;
        }
        if (error != 0) {
            putBack(k);
            failSystem(file.finalPath, "cannot replace", error);
        }
    }

    // 4. The renames on disk too, when asked.
    if (sync_ == SyncMode::Data) {
        std::set<std::string> folders;
        for (const auto& file : files_) folders.insert(folderOf(file->finalPath));
        try {
            for (const std::string& folder : folders) syncFolder(folder, files_.front()->finalPath);
        } catch (...) {
            putBack(files_.size());
            throw;
        }
    }

    // 5. The old files go. Removing a large file that was just written
    // frees its pages in the page cache, which takes a while: with threads
    // the files are removed at once (the threads inherit the blocked
    // signals).
    forEachInOrder(files_.size(), [&](std::size_t k, unsigned) {
        const Staged& file = *files_[k];
        if (file.placement == Placement::Exchanged) ::unlink(file.tempPath.c_str());
        if (file.placement == Placement::MovedAside) ::unlink(file.asidePath.c_str());
    });
    for (auto& file : files_) {
        if (file->placement == Placement::MovedAside) unregisterTemporary(file->asideSlot);
        unregisterTemporary(file->slot);
        file->slot = kSlots;
    }
    committed_ = true;
}

}  // namespace tandrel
