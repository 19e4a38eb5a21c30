/*
 * Runs programs as child processes and gives tests a scratch directory to run them in.
 * startProgram forks and executes, waitFor collects the raw status, and runProgram joins the two,
 * catching both output streams in temporary files. Files need no reader while the child runs, so
 * large output cannot block it as a full pipe would.
 */
#include "process.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel::test {

namespace {

std::string slurp(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& directory, const Environment& environment,
                   int outFd, int errFd) {
    std::vector<std::string> argvStrings = {program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into argvStrings, which must not change until the child has called
    // execv. The null pointer marks the end of the list.
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A negative descriptor sends that stream to /dev/null.
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(outFd >= 0 ? outFd : devNull, STDOUT_FILENO);
        ::dup2(errFd >= 0 ? errFd : devNull, STDERR_FILENO);
        // Runs in the child, so the parent's environment is untouched; the 1 replaces variables
        // already set.
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        // The directory changes before execv, so a relative program path is resolved from there.
        // _exit keeps the child from running the parent's exit handlers or flushing its copied
        // buffers.
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, to be decoded with WIFEXITED and its relatives.
    return status;
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& directory, const std::string& shellPrefix) {
    char outTemplate[] = "/tmp/tandrel-out-XXXXXX";
    char errTemplate[] = "/tmp/tandrel-err-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so the arrays hold the real file names afterwards.
    const int outFd = ::mkstemp(outTemplate);
    const int errFd = ::mkstemp(errTemplate);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");

    int status = 0;
    if (shellPrefix.empty()) {
        status = waitFor(startProgram(program, args, directory, {}, outFd, errFd));
    } else {
        // sh -c 'PREFIX; exec "$0" "$@"' program args...
        std::vector<std::string> shellArgs = {"-c", shellPrefix + "; exec \"$0\" \"$@\"", program};
        // The program becomes $0 and these become $@, which spares them any shell quoting. Because
        // of exec, the status is the program's own.
        shellArgs.insert(shellArgs.end(), args.begin(), args.end());
        status = waitFor(startProgram("/bin/sh", shellArgs, directory, {}, outFd, errFd));
    }
    ::close(outFd);
    ::close(errFd);

    ProcessResult result;
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = slurp(outTemplate);
    result.err = slurp(errTemplate);
    std::filesystem::remove(outTemplate);
    std::filesystem::remove(errTemplate);
    return result;
}

std::vector<std::string> mapFileNames(const std::string& outputBase, const std::string& format) {
    std::vector<std::string> names;
    // For "run" and "npy" the first name is run_int.npy.
    for (const char* suffix : {"_int.", "_amp.", "_phase.", "_depth."}) {
        names.push_back(outputBase + suffix + format);
    }
    return names;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // A test may have taken permissions away from the directory, so the owner's are restored
    // before removal. Errors are dropped, since a destructor must not throw.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> TempDir::temporaries() const {
    std::vector<std::string> found;
    for (const std::string& name : list()) {
        // Searching backwards from position 0 can match only there, which makes this a prefix
        // test.
        if (name.rfind(".tandrel-", 0) == 0) found.push_back(name);
    }
    return found;
}

}  // namespace tandrel::test
