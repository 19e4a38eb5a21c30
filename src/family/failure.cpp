/*
 * Carries errors as exceptions that hold an exit status, and turns them into one printed line and
 * that status at the end. The fail functions throw a Failure with its texts still raw;
 * reportFailure takes the caught exception and builds the line through errorLine, which escapes
 * subject and reason, so control bytes and broken UTF-8 from outside stay out of the stream.
 * Warnings use the same line form, but two process-wide flags decide whether one is printed,
 * dropped or thrown as a Failure.
 */
#include "tandrel/family/failure.hpp"

#include <cstdio>
#include <new>

namespace tandrel {

// The base class is initialised before the members, so the message is joined while both strings
// are still whole, and then they are moved. what() therefore holds the raw text, without escapes.
Failure::Failure(int exitStatus, std::string subject, std::string reason)
    : std::runtime_error(subject.empty() ? reason : subject + ": " + reason),
      exitStatus_(exitStatus),
      subject_(std::move(subject)),
      reason_(std::move(reason)) {}

void failUsage(std::string subject, std::string reason) {
    throw Failure(kExitUsage, std::move(subject), std::move(reason));
}

void failFile(std::string path, std::string reason) {
    throw Failure(kExitFailure, std::move(path), std::move(reason));
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 if there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    // Plain char may be signed, and then a byte such as 0xc2 would compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    // Just the second byte's range depends on the lead; later bytes take the full 0x80 to 0xbf.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong forms
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    // C1 controls (U+0080..U+009F) are two-byte sequences starting 0xc2.
    if (lead == 0xc2 && byte(i + 1) <= 0x9f) return 0;
    return length;
}

void appendEscaped(std::string& out, unsigned char byte) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    out += text;
}

}  // namespace

// A backslash is escaped too, as \x5C, so a typed "\x0A" can't be mistaken for an escaped newline.
std::string escapeOutsideText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f || byte == '\\') {
                appendEscaped(out, byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            // Invalid UTF-8, or a C1 control: each byte on its own.
            const bool c1Control = byte == 0xc2 && i + 1 < text.size() &&
                                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                                   static_cast<unsigned char>(text[i + 1]) <= 0x9f;
            // One byte at a time lets decoding resume at the next: E2 followed by 'A' comes out as
            // \xE2A, with the letter kept.
            const std::size_t take = c1Control ? 2 : 1;
            for (std::size_t k = 0; k < take; ++k) {
                appendEscaped(out, static_cast<unsigned char>(text[i + k]));
            }
            i += take;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string errorLine(std::string_view program, std::string_view subject, std::string_view reason) {
    std::string line(program);
    line += ": ";
    if (!subject.empty()) {
        line += escapeOutsideText(subject);
        line += ": ";
    }
    line += escapeOutsideText(reason);
    return line;
}

void failOutOfMemory(std::string path, std::uint64_t bytes) {
    failFile(std::move(path), "not enough memory to read it (" + std::to_string(bytes) + " bytes)");
}

int reportFailure(std::ostream& err, std::string_view program, const std::exception& error) {
    // Failure is tested first, since it alone brings its own exit status.
    if (const auto* failure = dynamic_cast<const Failure*>(&error)) {
        err << errorLine(program, failure->subject(), failure->reason()) << '\n';
        return failure->exitStatus();
    }
    // Memory refused after every file was read (the work's own): said in
    // words, not as the library's name of the exception.
    if (dynamic_cast<const std::bad_alloc*>(&error)) {
        err << errorLine(program, "", "not enough memory") << '\n';
        return kExitFailure;
    }
    err << errorLine(program, "", error.what()) << '\n';
    return kExitFailure;
}

namespace {

// Set once, from the command line, before any work starts.
bool strictWarnings = false;
bool quietWarnings = false;

}  // namespace

void setStrictWarnings(bool strict) { strictWarnings = strict; }
void setQuietWarnings(bool quiet) { quietWarnings = quiet; }

void printWarning(std::ostream& err, std::string_view program, std::string_view subject,
                  std::string_view text, WarningAbout about) {
    // Strict is tested before quiet, so with both set a warning still throws. The texts go in raw,
    // as reportFailure escapes them later.
    if (strictWarnings) {
        throw Failure(about == WarningAbout::Argument ? kExitUsage : kExitFailure,
                      std::string(subject), std::string(text) + " (an error under --strict)");
    }
    if (quietWarnings) return;
    err << errorLine(std::string(program) + ": warning", subject, text) << '\n';
}

}  // namespace tandrel
