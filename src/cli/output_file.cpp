/*
 * Output is written to a temporary file beside its destination and renamed over it once complete.
 * The constructor creates that file and registers its path in a global, where the signal handler
 * finds it if the process is interrupted. The caller takes the descriptor, writes and closes it,
 * then calls commit; without a successful commit the destructor deletes the file. The handlers
 * must be installed first, since that step also records the umask commit applies.
 */
#include "output_file.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel {

namespace {

// The temporary file the signal handler must remove; one map is written at a time.
std::atomic<const char*> pendingTempPath{nullptr};
mode_t creationMask = 022;

// Calls just unlink and _exit, which are async-signal-safe. As _exit runs no destructors, the file
// has to be removed here. SIGINT (2) gives exit status 130.
extern "C" void removePendingAndExit(int signalNumber) {
    if (const char* path = pendingTempPath.load()) ::unlink(path);
    ::_exit(128 + signalNumber);
}

// Blocks SIGINT and SIGTERM for its lifetime, so that the handler never sees
// a temporary file half-registered.
class TerminationSignalsBlocked {
  public:
    TerminationSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
    TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void throwFileError(const std::string& path, const char* what, int errorNumber) {
    // An errno of 0 would read as success, so it is reported as EIO.
    throw std::runtime_error(path + ": " + what + ": " +
                             std::strerror(errorNumber != 0 ? errorNumber : EIO));
}

void installOutputSignalHandlers() {
    // The umask can be read only by setting it, hence the second call that restores it.
    creationMask = ::umask(0);
    ::umask(creationMask);

    struct sigaction action {};
    action.sa_handler = removePendingAndExit;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

PendingFile::PendingFile(std::string finalPath) : finalPath_(std::move(finalPath)) {
    const std::string suffix = ".tmp";
    // The temporary file shares the destination's directory because rename cannot cross file
    // systems.
    const std::string pattern = directoryOf(finalPath_) + ".tandrel-XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    TerminationSignalsBlocked blocked;
    // The suffix length, 4, tells mkostemps where the six X's end; it overwrites them in the
    // buffer, which must be writable and NUL-terminated.
    descriptor_ = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (descriptor_ < 0) throwFileError(finalPath_, "cannot create", errno);
    tempPath_.assign(name.data());
    // The handler reads this pointer later, so tempPath_ must not change while it is registered.
    pendingTempPath.store(tempPath_.c_str());
}

PendingFile::~PendingFile() {
    TerminationSignalsBlocked blocked;
    // After releaseDescriptor this is -1, so the new owner's descriptor is not closed twice.
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!committed_) ::unlink(tempPath_.c_str());
    pendingTempPath.store(nullptr);
}

int PendingFile::releaseDescriptor() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
}

void PendingFile::commit() {
    // mkostemps creates the file private to its owner; a map gets the mode
    // any newly created file would.
    if (::chmod(tempPath_.c_str(), 0666 & ~creationMask) != 0) {
        throwFileError(finalPath_, "cannot set permissions", errno);
    }
    TerminationSignalsBlocked blocked;
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        throwFileError(finalPath_, "cannot replace", errno);
    }
    committed_ = true;
    pendingTempPath.store(nullptr);
}

}  // namespace tandrel
