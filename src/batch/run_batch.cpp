// Running the items of a shard: one forked worker process per item.
//
// The batch process links the whole core and has its libraries loaded and
// initialised, so a worker is a fork of it that calls the conversion
// directly: no exec, no dynamic linking, no second parse of the manifest per
// item. A crash, a hang or a memory blow-up stays inside that worker. The
// batch itself stays single-threaded, which keeps fork safe, and waits for
// worker output, worker deaths and signals in one poll loop (signalfd).
#include "tandrel/batch/batch.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/batch/item_figures.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel {

namespace {

constexpr std::string_view kProgram = "tandrel-batch";
using Clock = std::chrono::steady_clock;

// A worker that ignores SIGTERM this long after it was sent gets SIGKILL.
constexpr double kKillGraceSeconds = 5;
constexpr double kTerminalRedrawSeconds = 0.25;
constexpr double kPlainRedrawSeconds = 2;
// What a worker prints is kept up to this size (its last part).
constexpr std::size_t kMostWorkerText = 64 * 1024;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string systemReason(int error) { return std::strerror(error); }

std::string readManifestBytes(const std::string& path) {
    if (path == "-") {
        std::ostringstream text;
        text << std::cin.rdbuf();
        if (std::cin.bad()) failFile(path, "cannot read standard input");
        return text.str();
    }
    // A folder opens as a stream and fails only at the first read, in the
    // stream library's words; a pipe or a FIFO is a fine manifest.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        failFile(path, "not a regular file (a directory); a manifest is a file of items");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) failFile(path, systemReason(errno));
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) failFile(path, "cannot be read");
    return text;
}

bool wholeSetExists(const BatchItem& item) {
    struct stat info {};
    return std::all_of(item.outputs.begin(), item.outputs.end(),
                       [&](const std::string& path) { return ::stat(path.c_str(), &info) == 0; });
}

// A worker killed by a signal cannot remove its temporaries: the batch
// removes those that carry the worker's pid, beside the item's outputs.
void removeTemporariesOf(pid_t pid, const BatchItem& item) {
    const std::string prefix = ".tandrel-" + std::to_string(pid) + "-";
    std::set<std::string> folders;
    for (const std::string& output : item.outputs) {
        const std::string folder = std::filesystem::path(output).parent_path().string();
        folders.insert(folder.empty() ? "." : folder);
    }
    for (const std::string& folder : folders) {
        DIR* directory = ::opendir(folder.c_str());
        if (!directory) continue;
        while (const dirent* entry = ::readdir(directory)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with(prefix) && name.ends_with(".tmp")) {
                ::unlinkat(::dirfd(directory), entry->d_name, 0);
            }
        }
        ::closedir(directory);
    }
}

long outputBytes(const BatchItem& item) {
    long total = 0;
    struct stat info {};
    for (const std::string& path : item.outputs) {
        if (::stat(path.c_str(), &info) == 0) total += static_cast<long>(info.st_size);
    }
    return total;
}

std::string lastLine(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::size_t start = text.rfind('\n');
    return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

// The coarse wall clock: the one file times are stamped from, so that a file
// written after this moment never carries an earlier time.
timespec coarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Every output of the item is there and was written at or after `since`:
// the worker committed its set (a set is renamed into place whole).
bool committedSince(const BatchItem& item, const timespec& since) {
    for (const std::string& output : item.outputs) {
        struct stat info {};
        if (::stat(output.c_str(), &info) != 0) return false;
        const timespec& written = info.st_mtim;
        if (written.tv_sec < since.tv_sec ||
            (written.tv_sec == since.tv_sec && written.tv_nsec < since.tv_nsec)) {
            return false;
        }
    }
    return !item.outputs.empty();
}

// Batches sharing output folders share the work: each item is held by one
// batch at a time through a lock on one byte of a lock file in the folder
// of its first output, at an offset from that output's absolute name. A
// batch that finds the item held leaves it to the other (as skipped). The
// locks belong to the open file, so a worker forked while its item is
// held keeps it held if the batch itself is killed; the folder keeps one
// small hidden file.
class ItemLocks {
  public:
    ItemLocks() = default;
    ItemLocks(const ItemLocks&) = delete;
    ItemLocks& operator=(const ItemLocks&) = delete;
    ~ItemLocks() {
        for (const auto& [folder, fd] : folders_) {
            if (fd >= 0) ::close(fd);
        }
    }

    enum class Claim { Ours, Others, Refused };

    // Others when another batch holds the item. Where no lock can be taken
    // (a read-only folder, a file system without locks) the item is this
    // batch's, as without the lock. The lock file is opened without
    // following a link and used only when it is a regular file: a link or
    // a fifo planted at its name is refused (the item fails, naming it),
    // never a file created or locked elsewhere.
    Claim acquire(const BatchItem& item, std::string& refusal) {
        if (item.outputs.empty()) return Claim::Ours;
        const std::filesystem::path output =
            std::filesystem::absolute(std::filesystem::path(item.outputs.front()))
                .lexically_normal();
        const std::string folder = output.parent_path().string();
        auto [at, added] = folders_.try_emplace(folder, -1);
        const std::string lockPath = folder + "/" + kLockName;
        if (added) at->second = openLock(lockPath);
        if (at->second == kNotRegular) {
            refusal = errorLine(kProgram, lockPath,
                                "the batch's lock is not a regular file (a link, a folder or a "
                                "device planted at its name): remove it");
            return Claim::Refused;
        }
        if (at->second < 0) return Claim::Ours;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(std::hash<std::string>{}(output.string()) >> 2);
        lock.l_len = 1;
        if (::fcntl(at->second, F_OFD_SETLK, &lock) == 0) {
            held_[&item] = {at->second, lock.l_start};
            return Claim::Ours;
        }
        return errno != EAGAIN && errno != EACCES ? Claim::Ours : Claim::Others;
    }

    void release(const BatchItem& item) {
        const auto at = held_.find(&item);
        if (at == held_.end()) return;
        struct flock lock {};
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = at->second.second;
        lock.l_len = 1;
        ::fcntl(at->second.first, F_OFD_SETLK, &lock);
        held_.erase(at);
    }

    static constexpr const char* kLockName = ".tandrel.lock";

  private:
    static constexpr int kNotRegular = -2;

    // The lock file's descriptor, -1 where none can be had, kNotRegular
    // where its name holds anything but a regular file.
    static int openLock(const std::string& path) {
        const int descriptor =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (descriptor < 0) return errno == ELOOP || errno == EISDIR ? kNotRegular : -1;
        struct stat status {};
        if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(descriptor);
            return kNotRegular;
        }
        return descriptor;
    }

    std::map<std::string, int> folders_;
    std::map<const BatchItem*, std::pair<int, off_t>> held_;
};

struct Worker {
    pid_t pid = 0;
    const BatchItem* item = nullptr;
    int outputPipe = -1;
    int figuresPipe = -1;  // the item's figures, written once as it ends
    std::string text;      // what the worker printed
    Clock::time_point start;
    timespec startedAt{};  // coarse wall clock, as file times
    Clock::time_point terminatedAt;
    bool terminated = false;  // SIGTERM sent
    bool killed = false;      // SIGKILL sent
    bool timedOut = false;
};

class BatchRun {
  public:
    BatchRun(const BatchSettings& settings, std::ostream& err, std::string manifestName)
        : settings_(settings), err_(err), manifestName_(std::move(manifestName)) {}
    ~BatchRun();

    int run(const std::vector<const BatchItem*>& items);

  private:
    void openLog();
    void watchSignals();
    void startWorker(const BatchItem& item);
    [[noreturn]] void becomeWorker(const BatchItem& item, int pipeEnd, int figuresEnd);
    void readWorkerOutput(Worker& worker);
    void reapWorkers();
    void finishWorker(Worker& worker, int waitStatus, const rusage& usage);
    void handleSignals();
    void enforceTimeLimits(Clock::time_point now);
    void terminateAll(Clock::time_point now);
    int pollTimeoutMilliseconds(Clock::time_point now) const;
    void record(const BatchItem& item, const ItemOutcome& outcome);
    void print(std::string_view text);
    void drawProgress(Clock::time_point now, bool force);
    std::string subjectOf(const BatchItem& item) const;

    const BatchSettings& settings_;
    std::ostream& err_;
    std::string manifestName_;
    int logFd_ = -1;
    bool logFailed_ = false;
    int signalFd_ = -1;
    ItemLocks locks_;
    sigset_t originalMask_{};
    std::vector<Worker> workers_;
    BatchCounts counts_;
    int interruptedBy_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
    bool progress_ = false;
    bool terminal_ = false;
    bool progressShown_ = false;
};

BatchRun::~BatchRun() {
    if (logFd_ >= 0) ::close(logFd_);
    if (signalFd_ >= 0) {
        ::close(signalFd_);
        ::sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
    }
}

void BatchRun::openLog() {
    if (!settings_.logPath) return;
    logFd_ = ::open(settings_.logPath->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd_ < 0) failFile(*settings_.logPath, systemReason(errno));
}

void BatchRun::watchSignals() {
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    // A signal ignored at start (nohup) stays ignored.
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        ::sigaction(signalNumber, nullptr, &current);
        if (current.sa_handler != SIG_IGN) sigaddset(&watched, signalNumber);
    }
    ::sigprocmask(SIG_BLOCK, &watched, &originalMask_);
    signalFd_ = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) failFile(std::string(kProgram), "signalfd: " + systemReason(errno));
}

void BatchRun::startWorker(const BatchItem& item) {
    int pipeEnds[2];
    int figuresEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        failFile(std::string(kProgram), "pipe: " + systemReason(errno));
    if (::pipe2(figuresEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        failFile(std::string(kProgram), "pipe: " + systemReason(errno));
    }
    err_.flush();
    std::fflush(nullptr);
    const timespec startedAt = coarseNow();
    const pid_t pid = ::fork();
    if (pid < 0) failFile(std::string(kProgram), "fork: " + systemReason(errno));
    if (pid == 0) {
        ::close(pipeEnds[0]);
        ::close(figuresEnds[0]);
        becomeWorker(item, pipeEnds[1], figuresEnds[1]);
    }
    ::close(pipeEnds[1]);
    ::close(figuresEnds[1]);
    ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    Worker worker;
    worker.pid = pid;
    worker.item = &item;
    worker.outputPipe = pipeEnds[0];
    worker.figuresPipe = figuresEnds[0];
    worker.start = Clock::now();
    worker.startedAt = startedAt;
    workers_.push_back(std::move(worker));
}

// An item's output without its warning lines.
std::string withoutWarnings(std::string_view output) {
    const std::vector<std::string> warnings = warningLines(output);
    std::string kept;
    std::size_t next = 0;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        end = end == std::string_view::npos ? output.size() : end + 1;
        const std::string_view line = output.substr(start, end - start);
        const std::string_view bare = line.substr(0, line.find('\n'));
        if (next < warnings.size() && bare == warnings[next]) {
            ++next;
        } else {
            kept += line;
        }
        start = end;
    }
    return kept;
}

void BatchRun::becomeWorker(const BatchItem& item, int pipeEnd, int figuresEnd) {
    const pid_t batchPid = ::getppid();
    // SIGTERM, not SIGKILL, so that a worker outliving the batch still
    // removes its temporaries.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != batchPid) ::_exit(exitStatusAfterSignal(SIGTERM));
    ::dup2(pipeEnd, STDOUT_FILENO);
    ::dup2(pipeEnd, STDERR_FILENO);
    ::close(pipeEnd);
    ::close(signalFd_);
    if (logFd_ >= 0) ::close(logFd_);
    installSignalCleanup();
    ::sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
    // The item's warnings go to the batch, which records them in the log
    // and prints them unless --quiet.
    setQuietWarnings(false);
    int status = kExitFailure;
    try {
        // Maps whose files hold rounded values are kept as they are staged;
        // exact ones are read back (and streamed ones never held whole).
        KeptMaps kept;
        if (!readsFiguresBack(item.outputs)) {
            setStagedMapObserver([&kept](const MapName& name, const Image& values,
                                         const MapInfo& info) {
                const auto copy = [&] { return std::vector<float>(values.begin(), values.end()); };
                if (name.word == kDepthMap.word) {
                    kept.depth = copy();
                    kept.depthUnit = info.unit;
                } else if (name.word == kAmplitudeMap.word) {
                    kept.amplitude = copy();
                } else if (name.word == kValidMap.word) {
                    kept.valid = copy();
                } else if (name.word == kFlagsMap.word) {
                    kept.flags = copy();
                }
            });
        }
        status = item.run(settings_.sync, std::cerr);
        if (status == kExitDone) {
            // Read back here, in parallel with the other items, not by the
            // batch. Well under the pipe's buffer: one write, never blocks.
            const std::string figures = figuresJson(figuresOfOutputs(item.outputs, &kept));
            if (::write(figuresEnd, figures.data(), figures.size()) < 0) {
                // The record then says null: nothing of the item is lost.
            }
        }
    } catch (const std::exception& error) {
        status = reportFailure(std::cerr, item.program->name, error);
    }
    std::cerr.flush();
    std::cout.flush();
    std::fflush(nullptr);
    // The batch's own destructors and exit handlers are not the worker's.
    ::_exit(status);
}

void BatchRun::readWorkerOutput(Worker& worker) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(worker.outputPipe, buffer, sizeof buffer);
        if (count > 0) {
            worker.text.append(buffer, static_cast<std::size_t>(count));
            if (worker.text.size() > kMostWorkerText) {
                worker.text.erase(0, worker.text.size() - kMostWorkerText);
            }
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count == 0) {
            ::close(worker.outputPipe);
            worker.outputPipe = -1;
        }
        return;
    }
}

std::string BatchRun::subjectOf(const BatchItem& item) const {
    if (item.lineNumber > 0) return manifestName_ + ":" + std::to_string(item.lineNumber);
    return patternSubject(item);
}

void BatchRun::finishWorker(Worker& worker, int waitStatus, const rusage& usage) {
    if (worker.outputPipe >= 0) readWorkerOutput(worker);
    if (worker.outputPipe >= 0) ::close(worker.outputPipe);
    std::string figures;
    char buffer[4096];
    for (ssize_t count; (count = ::read(worker.figuresPipe, buffer, sizeof buffer)) > 0;) {
        figures.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(worker.figuresPipe);
    const BatchItem& item = *worker.item;
    const bool diedBySignal = WIFSIGNALED(waitStatus);
    int exitStatus =
        diedBySignal ? exitStatusAfterSignal(WTERMSIG(waitStatus)) : WEXITSTATUS(waitStatus);
    if (diedBySignal || worker.terminated) removeTemporariesOf(worker.pid, item);
    // Stopped by the interruption: no record, the next run does it; unless
    // the signal came after the worker had renamed its whole set into
    // place, when the item is done and its record says so.
    if (interruptedBy_ != 0 && exitStatus >= 128) {
        if (!committedSince(item, worker.startedAt)) return;
        worker.text.clear();
        exitStatus = kExitDone;
    }

    ItemOutcome outcome;
    outcome.exitStatus = exitStatus;
    outcome.seconds = secondsBetween(worker.start, Clock::now());
    outcome.peakMemoryBytes = static_cast<long>(usage.ru_maxrss) * 1024;
    outcome.status = exitStatus == kExitDone ? ItemStatus::Done : ItemStatus::Failed;
    if (outcome.status == ItemStatus::Done) {
        outcome.figures = std::move(figures);
        outcome.bytes = outputBytes(item);
    }
    if (outcome.status == ItemStatus::Failed) {
        std::string reason;
        if (worker.timedOut) {
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", settings_.timeoutSeconds);
            reason = std::string("stopped after the time limit of ") + limit + " s";
        } else if (diedBySignal) {
            const int signalNumber = WTERMSIG(waitStatus);
            const char* name = ::strsignal(signalNumber);
            reason = "the worker ended by signal " + std::to_string(signalNumber) +
                     (name ? std::string(" (") + name + ")" : std::string());
        }
        outcome.errorLine = lastLine(worker.text);
        if (!reason.empty() || outcome.errorLine.empty()) {
            if (reason.empty())
                reason = "the worker ended with status " + std::to_string(exitStatus);
            outcome.errorLine = errorLine(kProgram, subjectOf(item), reason);
            worker.text += outcome.errorLine + "\n";
        }
    }
    // --quiet: the warnings are the log's alone.
    if (!worker.text.empty()) print(settings_.quiet ? withoutWarnings(worker.text) : worker.text);
    outcome.warnings = warningLines(worker.text);
    if (outcome.status == ItemStatus::Done) {
        ++counts_.done;
        if (!outcome.warnings.empty()) ++counts_.warned;
    } else {
        ++counts_.failed;
    }
    record(item, outcome);
}

void BatchRun::reapWorkers() {
    for (;;) {
        int waitStatus = 0;
        rusage usage{};
        const pid_t pid = ::wait4(-1, &waitStatus, WNOHANG, &usage);
        if (pid <= 0) return;
        const auto worker = std::find_if(workers_.begin(), workers_.end(),
                                         [&](const Worker& w) { return w.pid == pid; });
        if (worker == workers_.end()) continue;
        finishWorker(*worker, waitStatus, usage);
        locks_.release(*worker->item);
        workers_.erase(worker);
    }
}

void BatchRun::handleSignals() {
    signalfd_siginfo info{};
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD && interruptedBy_ == 0) {
            interruptedBy_ = static_cast<int>(info.ssi_signo);
        }
    }
}

void BatchRun::terminateAll(Clock::time_point now) {
    for (Worker& worker : workers_) {
        if (worker.terminated) continue;
        ::kill(worker.pid, SIGTERM);
        worker.terminated = true;
        worker.terminatedAt = now;
    }
}

void BatchRun::enforceTimeLimits(Clock::time_point now) {
    for (Worker& worker : workers_) {
        if (!worker.terminated && settings_.timeoutSeconds > 0 &&
            secondsBetween(worker.start, now) >= settings_.timeoutSeconds) {
            ::kill(worker.pid, SIGTERM);
            worker.terminated = true;
            worker.timedOut = true;
            worker.terminatedAt = now;
        }
        if (worker.terminated && !worker.killed &&
            secondsBetween(worker.terminatedAt, now) >= kKillGraceSeconds) {
            ::kill(worker.pid, SIGKILL);
            worker.killed = true;
        }
    }
}

int BatchRun::pollTimeoutMilliseconds(Clock::time_point now) const {
    double wait = progress_ ? (terminal_ ? kTerminalRedrawSeconds : kPlainRedrawSeconds) : 3600;
    for (const Worker& worker : workers_) {
        if (worker.terminated && !worker.killed) {
            wait = std::min(wait, kKillGraceSeconds - secondsBetween(worker.terminatedAt, now));
        } else if (!worker.terminated && settings_.timeoutSeconds > 0) {
            wait = std::min(wait, settings_.timeoutSeconds - secondsBetween(worker.start, now));
        }
    }
    return static_cast<int>(std::ceil(std::max(wait, 0.0) * 1000));
}

void BatchRun::record(const BatchItem& item, const ItemOutcome& outcome) {
    if (logFd_ < 0) return;
    const std::string line = logRecord(item, outcome);
    // One write per record: a crash never leaves half a line in the log.
    const ssize_t written = ::write(logFd_, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size()) && !logFailed_) {
        logFailed_ = true;
        print(errorLine(kProgram, *settings_.logPath,
                        written < 0 ? systemReason(errno) : "a record was cut short") +
              "\n");
    }
}

void BatchRun::print(std::string_view text) {
    if (progressShown_ && terminal_) err_ << "\r\033[K";
    progressShown_ = false;
    err_ << text;
    err_.flush();
}

void BatchRun::drawProgress(Clock::time_point now, bool force) {
    if (!progress_) return;
    const double interval = terminal_ ? kTerminalRedrawSeconds : kPlainRedrawSeconds;
    if (!force && secondsBetween(lastDraw_, now) < interval) return;
    lastDraw_ = now;
    const std::string line = progressLine(counts_, secondsBetween(start_, now));
    if (terminal_) {
        err_ << "\r" << line << "\033[K";
        progressShown_ = true;
    } else {
        err_ << line << "\n";
    }
    err_.flush();
}

int BatchRun::run(const std::vector<const BatchItem*>& items) {
    openLog();
    watchSignals();
    terminal_ = ::isatty(STDERR_FILENO) == 1;
    progress_ = !settings_.quiet && (terminal_ || settings_.progress);
    counts_.total = items.size();
    if (settings_.pattern) counts_.noun = "exposures";
    std::size_t next = 0;

    for (;;) {
        Clock::time_point now = Clock::now();
        while (interruptedBy_ == 0 && next < items.size() && workers_.size() < settings_.jobs) {
            const BatchItem& item = *items[next++];
            std::string refusal;
            if (!item.refusal.empty()) refusal = errorLine(kProgram, subjectOf(item), item.refusal);
            const ItemLocks::Claim claim =
                refusal.empty() ? locks_.acquire(item, refusal) : ItemLocks::Claim::Refused;
            if (claim == ItemLocks::Claim::Refused) {
                ItemOutcome outcome;
                outcome.status = ItemStatus::Failed;
                outcome.errorLine = refusal;
                print(outcome.errorLine + "\n");
                ++counts_.failed;
                record(item, outcome);
                continue;
            }
            if (claim == ItemLocks::Claim::Others || (!settings_.force && wholeSetExists(item))) {
                locks_.release(item);
                ItemOutcome outcome;
                outcome.status = ItemStatus::Skipped;
                ++counts_.skipped;
                record(item, outcome);
                continue;
            }
            startWorker(item);
        }
        drawProgress(now, false);
        if (workers_.empty() && (next == items.size() || interruptedBy_ != 0)) break;

        std::vector<pollfd> watched{{signalFd_, POLLIN, 0}};
        for (const Worker& worker : workers_) {
            if (worker.outputPipe >= 0) watched.push_back({worker.outputPipe, POLLIN, 0});
        }
        const int ready = ::poll(watched.data(), watched.size(), pollTimeoutMilliseconds(now));
        if (ready < 0 && errno != EINTR)
            failFile(std::string(kProgram), "poll: " + systemReason(errno));
        for (std::size_t k = 1; k < watched.size(); ++k) {
            if (watched[k].revents == 0) continue;
            for (Worker& worker : workers_) {
                if (worker.outputPipe == watched[k].fd) readWorkerOutput(worker);
            }
        }
        handleSignals();
        now = Clock::now();
        if (interruptedBy_ != 0) terminateAll(now);
        reapWorkers();
        enforceTimeLimits(now);
    }

    const double elapsed = secondsBetween(start_, Clock::now());
    if (progress_) drawProgress(Clock::now(), true);
    std::string summary = summaryLine(counts_, elapsed);
    if (interruptedBy_ != 0) {
        summary += ", stopped by signal " + std::to_string(interruptedBy_);
    }
    print(summary + "\n");
    if (interruptedBy_ != 0) return exitStatusAfterSignal(interruptedBy_);
    return counts_.failed > 0 || logFailed_ ? kExitFailure : kExitDone;
}

}  // namespace

int runBatch(const BatchSettings& settings, std::ostream& err) {
    ManifestReading reading;
    std::string manifestName = settings.manifestPath;
    if (settings.pattern) {
        reading = itemsFromPattern(*settings.pattern);
        manifestName = "--pattern";
    } else {
        std::string text = readManifestBytes(settings.manifestPath);
        // Editors on some systems begin UTF-8 text with a byte order mark;
        // left in, it would become part of the first frame's name.
        constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
        if (std::string_view(text).starts_with(kByteOrderMark)) {
            text.erase(0, kByteOrderMark.size());
            printWarning(err, kProgram, manifestName,
                         "begins with a UTF-8 byte order mark, ignored");
        }
        reading = readManifest(text);
    }
    if (!reading.problems.empty()) {
        for (const ManifestProblem& problem : reading.problems) {
            const std::string subject =
                problem.lineNumber > 0 ? manifestName + ":" + std::to_string(problem.lineNumber)
                                       : problem.subject;
            err << errorLine(kProgram, subject, problem.reason) << "\n";
        }
        return kExitUsage;
    }
    std::vector<const BatchItem*> shardItems;
    for (const BatchItem& item : reading.items) {
        if (inShard(item.index, settings.shard)) shardItems.push_back(&item);
    }
    createOutputFolders(shardItems, settings.logPath);
    BatchRun batch(settings, err, manifestName);
    return batch.run(shardItems);
}

}  // namespace tandrel
