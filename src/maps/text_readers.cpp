// The text maps the image library writes with every digit a float needs:
// ASCII ("W H D S" then the values) and comma-separated rows. A text map is
// read whole (its size bounds the memory), every number must parse in full,
// and the rows must form a rectangle.
#include "map_readers.hpp"

#include "tandrel/family/failure.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

using namespace map_checks;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// One number as the C library's strtod reads it and then the cast to float
// the image library applied: the value printed with 17 digits comes back
// exactly. NaN and infinities as printf writes them.
std::optional<float> parseValue(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size()) return std::nullopt;
    // Out of double's range: from_chars leaves the value as it was, strtod
    // gives the infinity or the zero of the number's sign (as numpy reads
    // it), on the same characters, which from_chars has checked in full.
    if (error == std::errc::result_out_of_range) {
        return static_cast<float>(std::strtod(std::string(text).c_str(), nullptr));
    }
    if (error != std::errc{}) return std::nullopt;
    return static_cast<float>(value);
}

std::string shown(std::string_view text) {
    constexpr std::size_t kLongest = 24;
    // Appended piece by piece (GCC 12's -Wrestrict misreads "literal" + std::string).
    std::string quoted(1, '"');
    quoted.append(text.substr(0, kLongest));
    if (text.size() > kLongest) quoted += "...";
    quoted += '"';
    return quoted;
}

}  // namespace

LoadedMap readAsciiMap(const MapSource& source) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    const std::string text = readAll(file);
    std::size_t at = 0;
    const auto nextWord = [&]() -> std::string_view {
        while (at < text.size() && (isBlank(text[at]) || text[at] == '\n')) ++at;
        const std::size_t begin = at;
        while (at < text.size() && !isBlank(text[at]) && text[at] != '\n') ++at;
        return std::string_view(text).substr(begin, at - begin);
    };
    std::int64_t dims[4] = {};
    for (std::int64_t& dim : dims) {
        const std::string_view word = nextWord();
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), dim);
        if (word.empty() || error != std::errc{} || end != word.data() + word.size()) {
            failFile(path, "not an ASCII map (its first line is not \"W H D S\")");
        }
    }
    if (dims[2] != 1 || dims[3] != 1) {
        failFile(path, "not a single 2-D map (" + std::to_string(dims[0]) + "x" +
                           std::to_string(dims[1]) + "x" + std::to_string(dims[2]) + "x" +
                           std::to_string(dims[3]) + ")");
    }
    // Each value is at least one character and one separator.
    checkDeclaredSize(path, dims[0], dims[1], 2, text.size() - at + 1);
    LoadedMap loaded;
    loaded.values.assign(unsigned(dims[0]), unsigned(dims[1]), 1, 1);
    float* out = loaded.values.data();
    const std::size_t count = loaded.values.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view word = nextWord();
        if (word.empty()) {
            failFile(path, std::to_string(i) + " values where the header declares " +
                               std::to_string(dims[0]) + "x" + std::to_string(dims[1]));
        }
        const std::optional<float> value = parseValue(word);
        if (!value)
            failFile(path, "value " + std::to_string(i + 1) + " is not a number: " + shown(word));
        out[i] = *value;
    }
    if (!nextWord().empty()) {
        failFile(path, "more values than the " + std::to_string(dims[0]) + "x" +
                           std::to_string(dims[1]) + " the header declares");
    }
    return loaded;
}

LoadedMap readCsvMap(const MapSource& source) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    const std::string text = readAll(file);
    std::vector<float> values;
    std::size_t width = 0;
    std::size_t rows = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        ++rows;
        std::size_t columns = 0;
        for (;;) {
            const std::size_t comma = line.find(',');
            std::string_view field = line.substr(0, comma);
            while (!field.empty() && isBlank(field.front())) field.remove_prefix(1);
            while (!field.empty() && isBlank(field.back())) field.remove_suffix(1);
            ++columns;
            const std::optional<float> value = parseValue(field);
            if (!value) {
                failFile(path, "row " + std::to_string(rows) + ", column " +
                                   std::to_string(columns) + ": not a number: " + shown(field));
            }
            values.push_back(*value);
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
        if (rows == 1) width = columns;
        if (columns != width) {
            failFile(path, "row " + std::to_string(rows) + " has " + std::to_string(columns) +
                               " values, row 1 has " + std::to_string(width) +
                               " (a map is a rectangle)");
        }
    }
    if (rows == 0) failFile(path, "holds no values");
    checkDeclaredSize(path, std::int64_t(width), std::int64_t(rows), sizeof(float),
                      values.size() * sizeof(float));
    LoadedMap loaded;
    loaded.values.assign(values.data(), unsigned(width), unsigned(rows), 1, 1);
    return loaded;
}

}  // namespace tandrel
