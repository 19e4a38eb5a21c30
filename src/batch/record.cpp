// The record of an item (one JSON line), the progress line and the summary.
#include "tandrel/batch/batch.hpp"
#include "tandrel/batch/item_figures.hpp"

#include <cmath>
#include <cstdio>

namespace tandrel {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, 0 if none.
std::size_t utf8SequenceLength(std::string_view text) {
    // The cast keeps bytes from 0x80 up positive where char is signed. Byte 0 is read before any
    // size check, so `text` must not be empty; the loop in jsonString ensures that.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned lowest = 0;  // the smallest code point of that length: no overlong forms
    unsigned codePoint = 0;
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
        codePoint = lead & 0x07;
    } else
        return 0;
    // This must come before the loop: a sequence cut off by the end of the text counts as invalid
    // and is not read past its end.
    if (text.size() < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        codePoint = (codePoint << 6) | (byte(k) & 0x3F);
    }
    // Encoded surrogates are rejected, so their bytes are escaped one by one in jsonString.
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint >= lowest && codePoint <= 0x10FFFF && !surrogate ? length : 0;
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string number(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string jsonStringList(const std::vector<std::string>& values) {
    std::string list = "[";
    for (const std::string& value : values) {
        // Even an empty string adds two quotes, so a size above 1 means that a value precedes this
        // one.
        if (list.size() > 1) list += ',';
        list += jsonString(value);
    }
    return list + "]";
}

std::string_view statusWord(ItemStatus status) {
    switch (status) {
    case ItemStatus::Done:
        return "done";
    case ItemStatus::Skipped:
        return "skipped";
    case ItemStatus::Failed:
        return "failed";
    }
    return "failed";
}

std::string durationText(double seconds) {
    // Rounding comes before the unit is chosen, so 59.6 gives "1m0s" and not "60s". From an hour
    // up the seconds are dropped: 3725 gives "1h2m".
    const long whole = std::lround(seconds);
    if (whole < 60) return std::to_string(whole) + "s";
    if (whole < 3600) return std::to_string(whole / 60) + "m" + std::to_string(whole % 60) + "s";
    return std::to_string(whole / 3600) + "h" + std::to_string(whole / 60 % 60) + "m";
}

}  // namespace

std::string jsonString(std::string_view bytes) {
    std::string text = "\"";
    for (std::size_t k = 0; k < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[k]);
        const std::size_t length = utf8SequenceLength(bytes.substr(k));
        if (length == 0) {
            // The escape Python's surrogateescape reads back as the same byte.
            text += "\\u" + hex4(0xDC00 + c);
            ++k;
            continue;
        }
        // These tests can match only one-byte sequences, since the lead byte of a longer one is at
        // least 0xC2. Escaping newlines also keeps a record on one line.
        if (c == '"')
            text += "\\\"";
        else if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\t')
            text += "\\t";
        else if (c < 0x20)
            text += "\\u" + hex4(c);
        else
            text.append(bytes.substr(k, length));
        k += length;
    }
    return text + "\"";
}

std::string logRecord(const BatchItem& item, const ItemOutcome& outcome) {
    std::string record = "{\"line\":";
    // Items without a manifest line, such as those made from a pattern, get null.
    record += item.lineNumber > 0 ? std::to_string(item.lineNumber) : "null";
    record += ",\"item\":" + std::to_string(item.index);
    record += ",\"fields\":" + jsonStringList(item.fields);
    record += ",\"outputs\":" + jsonStringList(item.outputs);
    record += ",\"status\":\"" + std::string(statusWord(outcome.status)) + "\"";
    record += ",\"exit_status\":";
    // The test is for presence, not value: status 0 is written as 0, while an item that never ran
    // gets null.
    record += outcome.exitStatus ? std::to_string(*outcome.exitStatus) : "null";
    record += ",\"error\":" + jsonString(outcome.errorLine);
    record += ",\"seconds\":" + number(outcome.seconds, "%.3f");
    record += ",\"peak_memory_bytes\":";
    record += outcome.peakMemoryBytes ? std::to_string(*outcome.peakMemoryBytes) : "null";
    record += ",\"bytes\":";
    record += outcome.bytes ? std::to_string(*outcome.bytes) : "null";
    // The figures are already JSON members, without enclosing braces, so they are spliced in
    // unquoted. They are empty for an item that is not done or whose worker could not send them;
    // figuresJson then supplies the members from an empty argument.
    record += "," + (outcome.figures.empty() ? figuresJson({}) : outcome.figures);
    record += ",\"warnings\":" + jsonStringList(outcome.warnings);
    return record + "}\n";
}

std::string progressLine(const BatchCounts& counts, double elapsedSeconds) {
    // Skipped items cost nothing: the rate and the time left count the rest.
    const std::size_t ran = counts.done + counts.failed;
    const double rate = elapsedSeconds > 0 ? ran / elapsedSeconds : 0;
    std::string line = "tandrel-batch: " + std::to_string(counts.finished()) + "/" +
                       std::to_string(counts.total) + ": " + std::to_string(counts.done) +
                       " done, " + std::to_string(counts.skipped) + " skipped, " +
                       std::to_string(counts.failed) + " failed, " + number(rate, "%.1f") + "/s";
    // Without a finished run there is no rate to divide by, so no estimate is shown.
    if (ran > 0 && rate > 0) {
        // The estimate assumes that every remaining item will run: 80 items left at 0.5/s give 160
        // s, shown as "2m40s".
        line += ", " + durationText((counts.total - counts.finished()) / rate) + " left";
    }
    return line;
}

// Lines come back in their order in `output` and without newlines; withoutWarnings relies on both
// as it walks the same text in step with this list.
std::vector<std::string> warningLines(std::string_view output) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        const std::size_t colon = line.find(": warning: ");
        // "program: warning: ...": the program's name holds no space.
        if (colon != std::string_view::npos && line.substr(0, colon).find(' ') == line.npos) {
            lines.emplace_back(line);
        }
        start = end + 1;
    }
    return lines;
}

std::string summaryLine(const BatchCounts& counts, double elapsedSeconds) {
    // The warned items are a subset of the done ones, so their number stands in parentheses beside
    // that count and is not a further total.
    const std::string warned =
        counts.warned > 0 ? " (" + std::to_string(counts.warned) + " with warnings)" : "";
    // No newline is added, because BatchRun::run may still append the signal that stopped the
    // batch.
    return "tandrel-batch: " + std::to_string(counts.total) + " " + std::string(counts.noun) +
           ": " + std::to_string(counts.done) + " done" + warned + ", " +
           std::to_string(counts.skipped) + " skipped, " + std::to_string(counts.failed) +
           " failed in " + number(elapsedSeconds, "%.1f") + " s";
}

}  // namespace tandrel
