// Stopgap until the family's failure reporting lands: just enough for the
// reader to throw Failures and warn.
#include "tandrel/failure.hpp"

#include <cstdio>

namespace tandrel {

// The base class is initialised before the members, so the joined message is built while both
// strings are intact, and only then are they moved.
Failure::Failure(int exitStatus, std::string subject, std::string reason)
    : std::runtime_error(subject.empty() ? reason : subject + ": " + reason),
      exitStatus_(exitStatus), subject_(std::move(subject)), reason_(std::move(reason)) {}

void failUsage(std::string subject, std::string reason) {
    throw Failure(kExitUsage, std::move(subject), std::move(reason));
}

void failFile(std::string path, std::string reason) {
    throw Failure(kExitFailure, std::move(path), std::move(reason));
}

// The backslash is escaped too, so an escape in the output cannot be confused with the same
// characters in the input. A newline becomes \x0A.
std::string escapeOutsideText(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; the cast
        // lets UTF-8 text through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string errorLine(std::string_view program, std::string_view subject, std::string_view reason) {
    std::string line(program);
    if (!subject.empty()) line += ": " + escapeOutsideText(subject);
    return line + ": " + escapeOutsideText(reason);
}

// A Failure's subject and reason are escaped separately and its own status is returned; another
// exception is printed without a subject and gives kExitFailure.
int reportFailure(std::ostream& err, std::string_view program, const std::exception& error) {
    if (const auto* failure = dynamic_cast<const Failure*>(&error)) {
        err << errorLine(program, failure->subject(), failure->reason()) << '\n';
        return failure->exitStatus();
    }
    err << errorLine(program, "", error.what()) << '\n';
    return kExitFailure;
}

void printWarning(std::ostream& err, std::string_view program, std::string_view subject,
                  std::string_view text) {
    err << program << ": warning: " << escapeOutsideText(subject) << ": "
        << escapeOutsideText(text) << '\n';
}

}  // namespace tandrel
