// Failures the user can cause, reported as one line "program: <subject>: <reason>".
#pragma once

#include "tandrel/family/exit_status.hpp"

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tandrel {

// The subject is what the user named: a file, or an option or argument.
class Failure : public std::runtime_error {
  public:
    Failure(int exitStatus, std::string subject, std::string reason);
    int exitStatus() const { return exitStatus_; }
    const std::string& subject() const { return subject_; }
    const std::string& reason() const { return reason_; }

  private:
    int exitStatus_;
    std::string subject_;
    std::string reason_;
};

// A bad command line: status 1, nothing read or written.
[[noreturn]] void failUsage(std::string subject, std::string reason);
// An input that cannot be read or an output that cannot be written: status 2.
[[noreturn]] void failFile(std::string path, std::string reason);
// Every reader's refusal of memory it could not have for a file (status 2):
// "<path>: not enough memory to read it (<bytes> bytes)".
[[noreturn]] void failOutOfMemory(std::string path, std::uint64_t bytes);

// Text that came from outside (file contents, file names) made safe for a
// terminal: C0 and C1 controls, DEL, bytes that are not valid UTF-8 and '\'
// itself become \xHH; printable UTF-8 passes unchanged.
std::string escapeOutsideText(std::string_view text);

// "program: <subject>: <reason>" with subject and reason escaped, no newline;
// an empty subject is left out.
std::string errorLine(std::string_view program, std::string_view subject, std::string_view reason);

// Writes the error line of any exception (a Failure, or another library
// error as "program: <what>") and returns the exit status it stands for.
int reportFailure(std::ostream& err, std::string_view program, const std::exception& error);

// What a warning is about: a file (an error of status 2 under --strict) or
// an argument (status 1).
enum class WarningAbout { File, Argument };

// "program: warning: <subject>: <text>" on its own line; under --strict
// (setStrictWarnings) a Failure of the warning's subject and text instead.
void printWarning(std::ostream& err, std::string_view program, std::string_view subject,
                  std::string_view text, WarningAbout about = WarningAbout::File);

// --strict: every warning of the process is an error from now on.
void setStrictWarnings(bool strict);
// --quiet: no warning is printed from now on (--strict still makes each an
// error, and errors are printed).
void setQuietWarnings(bool quiet);

}  // namespace tandrel
