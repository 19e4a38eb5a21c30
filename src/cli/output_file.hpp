// Writing a file so that its final name only ever holds complete content.
#pragma once

#include <string>

namespace tandrel {

// Removes the temporary file being written when SIGINT or SIGTERM arrives and
// exits with 128 + signal; makes a file-size limit fail the write (EFBIG)
// instead of killing the process. Call once before any output is written.
void installOutputSignalHandlers();

// A new, empty file created exclusively in the directory of finalPath under a
// hidden temporary name. It replaces finalPath only on commit(); until then,
// or if commit() fails, destruction removes it and finalPath is untouched.
class PendingFile {
  public:
    // The temporary name is ".tandrel-XXXXXX.tmp" beside finalPath. Throws
    // std::runtime_error naming finalPath on failure.
    explicit PendingFile(std::string finalPath);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& finalPath() const { return finalPath_; }

    // The open descriptor; ownership passes to the caller.
    int releaseDescriptor();

    // Gives the file the usual permissions and renames it to finalPath.
    void commit();

  private:
    std::string finalPath_;
    std::string tempPath_;
    int descriptor_ = -1;
    bool committed_ = false;
};

// "<path>: <what failed>: <strerror(errorNumber)>"
[[noreturn]] void throwFileError(const std::string& path, const char* what, int errorNumber);

}  // namespace tandrel
