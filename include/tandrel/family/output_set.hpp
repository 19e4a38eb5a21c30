// Writing a set of files all or nothing.
//
// Each file is written to a hidden temporary beside its final name
// (".tandrel-<pid>-XXXXXX.tmp"). commit() checks every stream, optionally
// flushes the data to disk, checks that every final name can be created and
// renames the set into place with the handled signals blocked; if a rename
// fails, the names already replaced get their old files back. A failure, an
// exception or a handled signal before commit() ends leaves every final name
// as it was and removes every temporary.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tandrel {

enum class SyncMode {
    None,  // leave writing back to the kernel
    Data,  // fsync each file before its rename and each folder after the renames
};

// Once, early in main: every signal whose default action ends the process
// removes the temporaries of open sets and exits with 128 + n (crash signals
// re-raise with their default action); a signal that was ignored at start
// stays ignored; a file-size limit becomes a failed write (EFBIG).
void installSignalCleanup();

class OutputSet {
  public:
    explicit OutputSet(SyncMode sync = SyncMode::None);
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Creates the temporary for finalPath and returns a stream to write it
    // through; the set owns the stream. A folder of finalPath that does not
    // exist is made, and removed again when the set is not committed.
    // Throws Failure naming finalPath.
    std::FILE* add(const std::string& finalPath);

    // Puts every file in place, or none. Throws Failure naming the file.
    void commit();

    const std::vector<std::string>& finalPaths() const;

  private:
    struct Staged;
    SyncMode sync_;
    std::vector<std::unique_ptr<Staged>> files_;
    std::vector<std::string> finalPaths_;
    bool committed_ = false;
    std::vector<std::string> madeFolders_;  // in the order they were made
};

}  // namespace tandrel
