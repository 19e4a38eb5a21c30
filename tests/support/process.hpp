// Runs a program as a user would and collects what it did.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace tandrel::test {

struct ProcessResult {
    int exitStatus = -1;  // when it exited normally
    int signal = 0;       // when a signal ended it
    std::string out;
    std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts `program args...` in `directory` with extra environment variables;
// standard output and error go to the given descriptors (-1: /dev/null).
pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& directory, const Environment& environment = {},
                   int outFd = -1, int errFd = -1);

// The raw wait status of a started program.
int waitFor(pid_t pid);

// Runs `program args...` in `directory`. `shellPrefix`, if given, is run by
// /bin/sh before exec (for limits such as "ulimit -f 8").
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& directory,
                         const std::string& shellPrefix = "");

// The four map files of a run, in the order intensity, amplitude, phase, depth.
std::vector<std::string> mapFileNames(const std::string& outputBase, const std::string& format);

// A fresh directory under the system temporary directory, removed at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // The names of the files in it, sorted.
    std::vector<std::string> list() const;
    // The temporary files tandrel writes maps into (".tandrel-*"), sorted.
    std::vector<std::string> temporaries() const;

  private:
    std::filesystem::path path_;
};

}  // namespace tandrel::test
