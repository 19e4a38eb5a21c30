// Reading tandrel-batch's JSON Lines logs back: a small JSON reader for the
// records the batch writes, the merge of shards and the summary table.
#include "tandrel/batch/batch_log.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/maps/map_names.hpp"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>

namespace tandrel {

namespace {

// Turns the JSON Lines logs of a batch back into one merged list of items and prints that list as
// a table with totals. A log is loaded whole and cut at newlines; each non-empty line is parsed by
// JsonReader into a Json tree, checked, and flattened by itemOf into a LoggedItem. Records with
// the same "fields" are the same item: a later one updates the earlier in place, so the order of
// paths and lines decides the result. totalsOf and summaryText then work on the merged list and
// rely on its statuses being done, skipped or failed.
struct JsonMember;

// A vector of an incomplete type is allowed, a pair of one is not (clang
// refuses it), hence the member as a struct defined after.
struct Json {
    // The kind tells which of the fields below holds the value. A Bool has no field of its own: it
    // is kept in number as 1 or 0.
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<JsonMember> members;

    // The result points into this value, so it holds only while the value lives and its members
    // stay unchanged.
    const Json* member(std::string_view key) const;
};

struct JsonMember {
    std::string name;
    Json value;
};

const Json* Json::member(std::string_view key) const {
    // A key given twice yields its first value. A value that is no object has no members and
    // yields null, which lets readBatchLogs look keys up before it has checked the kind.
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

// Thrown for the first fault in a line and caught in readBatchLogs, which knows the path and line
// number to put in front of the reason.
struct JsonError {
    std::string reason;
};

// A record is flat but for "fields", "outputs" and "flag_shares": a nesting
// this deep is not one.
constexpr int kDeepest = 4;

// Recursive descent over the text of one record. The position at_ moves forward only, and the
// first fault throws, so a caller gets a complete value or none.
class JsonReader {
  public:
    // The text is viewed, not copied: its bytes must outlive the reader.
    explicit JsonReader(std::string_view text) : text_(text) {}

    Json document() {
        Json value = read(0);
        skipSpace();
        // One line holds exactly one record, so two objects run together are refused instead of
        // the second being dropped.
        if (at_ != text_.size()) fail("text after the record");
        return value;
    }

  private:
    [[noreturn]] void fail(const std::string& reason) {
        // The position counts from 0, the message from 1.
        throw JsonError{reason + " at byte " + std::to_string(at_ + 1)};
    }
    void skipSpace() {
        // A newline is not skipped because readBatchLogs has cut the text at each one. The
        // carriage return is, so lines ending in CR LF parse too.
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r'))
            ++at_;
    }
    // The space before the wanted character stays consumed even when the answer is false, which
    // does no harm between tokens.
    bool take(char c) {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c))
            fail(at_ >= text_.size() ? "the record is cut short"
                                     : std::string("'") + c + "' expected");
    }

    Json read(int depth) {
        // The record is depth 0, its "flag_shares" object depth 1 and a share in it depth 2. The
        // limit also bounds the recursion, so a long run of '[' ends in an error and not in an
        // exhausted stack.
        if (depth > kDeepest) fail("nested too deep");
        skipSpace();
        if (at_ >= text_.size()) fail("the record is cut short");
        Json value;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            value.kind = Json::Kind::Object;
            // The empty object is settled here because the loop below demands a member on each
            // pass. That also refuses a comma before the closing brace: string() finds no quote
            // there.
            if (take('}')) return value;
            do {
                skipSpace();
                std::string key = string();
                expect(':');
                value.members.push_back({std::move(key), read(depth + 1)});
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            value.kind = Json::Kind::Array;
            if (take(']')) return value;
            do value.items.push_back(read(depth + 1));
            while (take(','));
            expect(']');
        } else if (c == '"') {
            value.kind = Json::Kind::String;
            value.text = string();
        } else if (word("null")) {
        } else if (word("true") || word("false")) {
            value.kind = Json::Kind::Bool;
            // The word has just been consumed, so its last letters lie behind at_. Both words end
            // in 'e'; the letter before is 'u' in true and 's' in false.
            value.number = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
        } else {
            value.kind = Json::Kind::Number;
            value.number = numberValue();
        }
        return value;
    }

    bool word(std::string_view w) {
        // Only the prefix is compared. For "nullx" the word is taken, and the 'x' then fails where
        // the caller expects a comma, a bracket or the end.
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    double numberValue() {
        const std::size_t start = at_;
        // strchr also finds the terminator of its list, so a NUL byte in the text has to be
        // excluded by hand.
        while (at_ < text_.size() && std::strchr("+-0123456789.eE", text_[at_]) &&
               text_[at_] != '\0')
            ++at_;
        // Nothing consumed means the character starts no JSON value at all, such as the ']' after
        // a trailing comma in an array.
        if (at_ == start || at_ - start > 40) fail("a value expected");
        // strtod needs a terminated string, which a view into the line is not.
        const std::string digits(text_.substr(start, at_ - start));
        char* end = nullptr;
        const double value = std::strtod(digits.c_str(), &end);
        // The characters were collected without regard to their order. "1-2" gets this far, strtod
        // stops at the '-', and the leftover shows it is no number.
        if (end != digits.c_str() + digits.size()) fail("not a number");
        return value;
    }

    unsigned hex4() {
        if (at_ + 4 > text_.size()) fail("the record is cut short");
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = text_[at_++];
            // Each digit moves the earlier ones up four bits: "00e9" goes through 0, 0, 0xE and
            // ends as 0xE9.
            value <<= 4;
            if (h >= '0' && h <= '9')
                value |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f')
                value |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                value |= unsigned(h - 'A' + 10);
            else
                fail("a bad \\u escape");
        }
        return value;
    }

    // The lead byte carries the length and the top bits, each following byte six more bits. 0xE9
    // takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    std::string string() {
        if (at_ >= text_.size() || text_[at_] != '"') fail("a string expected");
        ++at_;
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) fail("the record is cut short");
            const char c = text_[at_++];
            if (c == '"') return out;
            // Without the cast, a platform with signed char would see the bytes of UTF-8 text as
            // negative and refuse them as control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) fail("the record is cut short");
            const char e = text_[at_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned code = hex4();
                // No name or text the batch records holds one; a record
                // with one would name a file cut short at it.
                if (code == 0 || code == 0xDC00) fail("a NUL byte in a string");
                if (code >= 0xDC00 && code <= 0xDCFF) {
                    // The batch's escape of a byte that is not UTF-8.
                    out += char(code - 0xDC00);
                } else if (code >= 0xD800 && code <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
                    at_ += 2;
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("a lone surrogate");
                    appendUtf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
                } else if (code >= 0xD800 && code <= 0xDFFF) {
                    fail("a lone surrogate");
                } else {
                    appendUtf8(out, code);
                }
                break;
            }
            default:
                fail("a bad escape");
            }
        }
    }

    std::string_view text_;
    // The next unread byte; at most text_.size(), which the substr calls need.
    std::size_t at_ = 0;
};

// A missing key, another kind and a number too large for a double, such as 1e999 read as infinity,
// all count as no value.
std::optional<double> numberOf(const Json& record, std::string_view key) {
    const Json* value = record.member(key);
    if (value && value->kind == Json::Kind::Number && std::isfinite(value->number))
        return value->number;
    return std::nullopt;
}

std::string textOf(const Json& record, std::string_view key) {
    const Json* value = record.member(key);
    return value && value->kind == Json::Kind::String ? value->text : std::string();
}

// A tab closes each field, so ["ab"] and ["a", "b"] give different keys, "ab" and "a", "b" each
// with its tab. Fields that came from a manifest line hold no tab, as the line was split at them.
std::string itemKey(const Json& fields) {
    std::string key;
    for (const Json& field : fields.items) {
        key += field.text;
        key += '\t';
    }
    return key;
}

// Needs a record that has passed the checks in readBatchLogs: the name may be taken from "fields"
// without asking whether it is there. Other keys may be missing or of the wrong kind and then
// leave their figure unset.
LoggedItem itemOf(const Json& record) {
    LoggedItem item;
    item.status = textOf(record, "status");
    item.error = textOf(record, "error");
    item.seconds = numberOf(record, "seconds");
    item.bytes = numberOf(record, "bytes");
    item.validShare = numberOf(record, "valid_share");
    item.usableShare = numberOf(record, "usable_share");
    // A null "line" marks an item that came from a pattern and not from a manifest line; without
    // the key the default stays.
    if (const Json* line = record.member("line")) item.fromPattern = line->kind == Json::Kind::Null;
    if (const Json* warnings = record.member("warnings");
        warnings && warnings->kind == Json::Kind::Array) {
        for (const Json& warning : warnings->items) {
            if (warning.kind == Json::Kind::String) item.warnings.push_back(warning.text);
        }
    }
    item.depthP01 = numberOf(record, "depth_p01");
    item.depthP50 = numberOf(record, "depth_p50");
    item.depthP99 = numberOf(record, "depth_p99");
    item.depthUnit = textOf(record, "depth_unit");
    item.amplitudeMedian = numberOf(record, "amplitude_median");
    item.saturatedShare = numberOf(record, "saturated_share");
    if (const Json* flags = record.member("flag_shares");
        flags && flags->kind == Json::Kind::Object) {
        for (const auto& [reason, share] : flags->members) {
            if (share.kind == Json::Kind::Number)
                item.flagShares.emplace_back(reason, share.number);
        }
    }
    const Json* outputs = record.member("outputs");
    if (outputs && outputs->kind == Json::Kind::Array) {
        for (const Json& output : outputs->items) {
            const std::filesystem::path path(output.text);
            const std::string stem = path.stem().string();
            if (stem.ends_with(kDepthMap.suffix)) {
                item.depthMap = output.text;
                // The name is the depth map's path without map suffix and extension: with a suffix
                // of "_depth", out/a_depth.exr is named out/a.
                item.name =
                    (path.parent_path() / stem.substr(0, stem.size() - kDepthMap.suffix.size()))
                        .string();
                break;
            }
        }
    }
    if (item.name.empty()) {
        const Json& fields = *record.member("fields");
        item.name = fields.items.empty() ? std::string() : fields.items.front().text;
        // A cloud item's output is the clearest name it has.
        if (outputs && !outputs->items.empty()) item.name = outputs->items.front().text;
    }
    return item;
}

// The size is checked before any memory is taken, so a wrong path to a huge file fails at once.
std::string readLogBytes(const std::string& path, std::size_t mostBytes) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) failFile(path, error.message());
    if (size > mostBytes)
        failFile(path, "larger than " + std::to_string(mostBytes) + " bytes: not a log");
    std::ifstream file(path, std::ios::binary);
    if (!file) failFile(path, std::strerror(errno));
    std::string text(static_cast<std::size_t>(size), '\0');
    file.read(text.data(), static_cast<std::streamsize>(size));
    // The file may have shrunk since its size was asked; what was not read must not remain as NUL
    // bytes.
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (file.bad()) failFile(path, "cannot be read");
    return text;
}

}  // namespace

std::vector<LoggedItem> readBatchLogs(const std::vector<std::string>& paths,
                                      std::size_t mostBytes) {
    std::vector<LoggedItem> items;
    // Record key to the item's position in items. Positions stay valid because items is only
    // appended to or overwritten in place.
    std::unordered_map<std::string, std::size_t> where;
    for (const std::string& path : paths) {
        const std::string text = readLogBytes(path, mostBytes);
        long lineNumber = 0;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            // The last line has no newline. If its record is whole it still counts; if not, the
            // error says it was cut short, as when a run was stopped while writing.
            const bool lastLineOpen = end == std::string::npos;
            if (lastLineOpen) end = text.size();
            const std::string_view line = std::string_view(text).substr(start, end - start);
            start = end + 1;
            // Counted before empty lines are skipped, so that the number in a message matches the
            // file.
            ++lineNumber;
            const std::string subject = path + ":" + std::to_string(lineNumber);
            if (line.empty()) continue;
            Json record;
            try {
                record = JsonReader(line).document();
            } catch (const JsonError& error) {
                failFile(subject, lastLineOpen
                                      ? "the last record is cut short (" + error.reason + ")"
                                      : "not a JSON record: " + error.reason);
            }
            const Json* fields = record.member("fields");
            const Json* status = record.member("status");
            if (record.kind != Json::Kind::Object || !fields || fields->kind != Json::Kind::Array ||
                !status || status->kind != Json::Kind::String) {
                failFile(subject, "not a tandrel-batch record (no \"fields\" list or \"status\")");
            }
            // totalsOf counts whatever is neither done nor skipped as failed, so an unknown status
            // has to be stopped here.
            if (status->text != "done" && status->text != "skipped" && status->text != "failed") {
                failFile(subject, "status '" + status->text + "' is none of done, skipped, failed");
            }
            const std::string key = itemKey(*fields);
            LoggedItem item = itemOf(record);
            // items.size() is the position the item gets if the key is new; for a known key
            // emplace changes nothing and returns the old position.
            const auto [found, inserted] = where.emplace(key, items.size());
            if (inserted) {
                items.push_back(std::move(item));
            } else if (item.status == "skipped" && items[found->second].status != "failed") {
                // Skipped says the outputs exist: the figures of the run
                // that wrote them still hold.
                items[found->second].status = "skipped";
            } else {
                // The newer record wins but keeps the place of the first, so a retried item stays
                // where it was in the table. A skip after a failure lands here too, as a failed
                // run has no figures worth keeping.
                items[found->second] = std::move(item);
            }
        }
    }
    return items;
}

// A figure that was not logged proves nothing: a share or the pair of depth percentiles counts as
// empty only when present and exactly 0.
bool LoggedItem::warnedAndEmpty() const {
    return !warnings.empty() && status != "failed" &&
           ((usableShare && *usableShare == 0) || (validShare && *validShare == 0) ||
            (depthP01 && depthP99 && *depthP01 == 0 && *depthP99 == 0));
}

LogTotals totalsOf(const std::vector<LoggedItem>& items) {
    LogTotals totals;
    // all_of is true for an empty list, so without the first test a log with no items would speak
    // of exposures.
    if (!items.empty() && std::all_of(items.begin(), items.end(),
                                      [](const LoggedItem& item) { return item.fromPattern; })) {
        totals.noun = "exposures";
    }
    for (const LoggedItem& item : items) {
        ++totals.items;
        // Warned items are a part of the done ones, not a fourth group; done, skipped and failed
        // add up to items.
        if (item.status == "done" && !item.warnings.empty()) ++totals.warned;
        if (item.status == "done")
            ++totals.done;
        else if (item.status == "skipped")
            ++totals.skipped;
        else
            ++totals.failed;
        // A skipped item may carry the figures of the earlier run that readBatchLogs kept, and
        // these are added as well.
        totals.seconds += item.seconds.value_or(0);
        totals.bytes += item.bytes.value_or(0);
    }
    return totals;
}

namespace {

// The format must take exactly one double. Text beyond 31 characters is cut.
std::string cell(const std::optional<double>& value, const char* format) {
    if (!value) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

// Text wider than the column is left whole and pushes the rest of its row to the right.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

}  // namespace

std::string warnedText(const LogTotals& totals) {
    return totals.warned > 0 ? " (" + std::to_string(totals.warned) + " with warnings)" : "";
}

std::string summaryText(const std::vector<LoggedItem>& items) {
    std::string text = "status   valid   depth p01       p50       p99  amplitude  seconds  item\n";
    for (const LoggedItem& item : items) {
        std::string status = item.status;
        // The longest status, skipped, has 7 letters; "done" gets three spaces.
        status.resize(7, ' ');
        text += status +
                padded(cell(item.validShare ? std::optional(*item.validShare * 100) : std::nullopt,
                            "%.1f%%"),
                       7) +
                padded(cell(item.depthP01, "%.3f"), 12) + padded(cell(item.depthP50, "%.3f"), 10) +
                padded(cell(item.depthP99, "%.3f"), 10) +
                padded(cell(item.amplitudeMedian, "%.4g"), 11) +
                padded(cell(item.seconds, "%.3f"), 9) + "  " + escapeOutsideText(item.name);
        // One remark per row: the error of a failed item, otherwise the first of its warnings.
        if (item.status == "failed" && !item.error.empty())
            text += "  (" + escapeOutsideText(item.error) + ")";
        else if (!item.warnings.empty())
            text += "  (" + escapeOutsideText(item.warnings.front()) + ")";
        text += "\n";
    }
    const LogTotals totals = totalsOf(items);
    char line[256];
    // The temporary strings behind the c_str() calls live until this statement ends. Bytes are
    // shown in units of a million: 12500000 prints as 12.5 MB.
    std::snprintf(
        line, sizeof line,
        "tandrel-batch: %zu %s: %zu done%s, %zu skipped, %zu failed; %.1f s of work, %.1f MB "
        "written\n",
        totals.items, std::string(totals.noun).c_str(), totals.done, warnedText(totals).c_str(),
        totals.skipped, totals.failed, totals.seconds, totals.bytes / 1e6);
    return text + line;
}

}  // namespace tandrel
