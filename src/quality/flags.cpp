// The flag words and the noise model as they are written on a command line.
#include "tandrel/quality/quality.hpp"

#include <charconv>
#include <cmath>
#include <utility>

namespace tandrel {

std::string flagWordsText(std::string_view separator) {
    std::string text;
    for (const FlagBit& flag : kFlagBits) {
        if (!text.empty()) text += separator;
        text += flag.word;
    }
    return text;
}

namespace {

// "<what><word>'; the words are all, none, ..." (no word: "<what>; ...").
// Appended piece by piece: GCC 12 sees a false overlap in a chain of +.
std::string wordsProblem(std::string_view what, std::string_view word) {
    std::string problem(what);
    if (!word.empty()) problem.append(word).append("'");
    problem.append("; the words are all, none, ").append(flagWordsText(", "));
    return problem;
}

}  // namespace

FlagWordsParse parseFlagWords(std::string_view words) {
    FlagWordsParse parse;
    if (words.empty()) {
        parse.problem = wordsProblem("no reason given", "");
        return parse;
    }
    if (words == "none") return parse;
    while (true) {
        const std::size_t comma = words.find(',');
        const std::string_view word = words.substr(0, comma);
        std::uint32_t bit = 0;
        if (word == "all") bit = kAllFlags;
        for (const FlagBit& flag : kFlagBits) {
            if (word == flag.word) bit = flag.bit;
        }
        if (bit == 0) {
            parse.problem = wordsProblem("unknown reason '", word);
            parse.mask = 0;
            return parse;
        }
        parse.mask |= bit;
        if (comma == std::string_view::npos) break;
        words.remove_prefix(comma + 1);
    }
    return parse;
}

namespace {

// The whole text must be one finite number at least 0.
bool readNonNegative(std::string_view text, double& value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc{} && stop == end && std::isfinite(value) &&
           value >= 0.0;
}

}  // namespace

NoiseModelParse parseNoiseModel(std::string_view text) {
    NoiseModelParse parse;
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos ||
        !readNonNegative(text.substr(0, comma), parse.model.read) ||
        !readNonNegative(text.substr(comma + 1), parse.model.gain)) {
        // Built by appending: GCC 12 sees a false overlap in a chain of +
        // and in assign.
        std::string problem(1, '\'');
        problem.append(text);
        problem.append("' is not READ,GAIN (two numbers at least 0, such as 2,0.5)");
        parse.problem = std::move(problem);
        parse.model = {};
    }
    return parse;
}

}  // namespace tandrel
