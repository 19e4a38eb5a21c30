// The family's command-line grammar, driven by each program's option table.
//
// Written over the table rather than with getopt_long: getopt_long accepts
// abbreviations, takes single-dash words as options and permutes arguments,
// and the grammar allows none of these (an output name may be "-x").
#include "tandrel/family/options.hpp"
#include "tandrel/family/threads.hpp"

#include "tandrel/family/failure.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace tandrel {

namespace {

// These two are kept out of the programs' tables, and findOption adds them to each. The empty
// argument text marks an option that takes no value.
constexpr OptionSpec kHelpOption{"help", "", "", "show this help and exit"};
constexpr OptionSpec kVersionOption{"version", "", "", "show the version and exit"};

// Names must match in full. The program's own table is searched first, so an entry there would win
// over the built-in of the same name. The pointer refers to the table or to a constant, so the
// caller frees nothing.
const OptionSpec* findOption(const ProgramSpec& program, std::string_view name) {
    for (const OptionSpec& option : program.options) {
        if (option.name == name) return &option;
    }
    if (name == kHelpOption.name) return &kHelpOption;
    if (name == kVersionOption.name) return &kVersionOption;
    return nullptr;
}

// The user's text in quotes. (Built by appending: GCC 12 warns wrongly
// about "literal" + std::string inlined here, -Wrestrict.)
std::string quoted(std::string_view text) {
    std::string result(1, '\'');
    result.append(text);
    result += '\'';
    return result;
}

std::string helpHint(const ProgramSpec& program) {
    return "see '" + std::string(program.name) + " --help'";
}

// Written out so that the answer doesn't depend on the locale, and so that a negative char is no
// problem, as it would be for std::isspace.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the caller's text, not a copy; text of nothing but white space comes back
// empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A whole decimal or exponent number, surrounding white space allowed.
std::optional<double> parseDouble(std::string_view text) {
    text = trimmed(text);
    // std::from_chars takes a leading minus but no plus, so the plus is dropped here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value, std::chars_format::general);
    // Each test stops something different: the end pointer stops "20e6x", the error code stops
    // 1e999, and isfinite stops "inf" and "nan", which from_chars accepts.
    if (text.empty() || error != std::errc() || end != last || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Asking for an option the table lacks is a mistake in the program, not in the user's command
// line, hence a logic_error and not a usage failure. Without a program there is no table to check
// against, and any name passes.
void ParsedCommandLine::checkKnown(std::string_view name) const {
    if (program != nullptr && findOption(*program, name) == nullptr) {
        throw std::logic_error("option --" + std::string(name) + " is not in " +
                               std::string(program->name) + "'s table");
    }
}

// The question to ask before has or value when code is shared by programs with different tables:
// it answers false where those would throw.
bool ParsedCommandLine::offers(std::string_view name) const {
    return program == nullptr || findOption(*program, name) != nullptr;
}

bool ParsedCommandLine::has(std::string_view name) const {
    checkKnown(name);
    return std::any_of(options.begin(), options.end(),
                       [&](const auto& option) { return option.first == name; });
}

std::optional<std::string> ParsedCommandLine::value(std::string_view name) const {
    checkKnown(name);
    // Searched from the back, so the last of a repeated option wins. A flag that was given yields
    // an empty string, which differs from the nullopt of an absent one.
    for (auto it = options.rbegin(); it != options.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    return std::nullopt;
}

// Keeps the order of the command line; an option that wasn't given yields an empty list.
std::vector<std::string> ParsedCommandLine::values(std::string_view name) const {
    checkKnown(name);
    std::vector<std::string> found;
    for (const auto& [optionName, optionValue] : options) {
        if (optionName == name) found.push_back(optionValue);
    }
    return found;
}

// Takes options from the front until "--" or the first word that isn't one, and leaves the rest as
// positionals for the caller to count. A word that breaks the grammar throws through failUsage, so
// a returned line holds only options from the table, with their values.
ParsedCommandLine parseCommandLine(const ProgramSpec& program,
                                   const std::vector<std::string>& args) {
    ParsedCommandLine line;
    // Only the pointer is kept, so the program's table must outlive the parsed line.
    line.program = &program;
    // "-h" means help only as the sole argument; anywhere else a single-dash word ends the options
    // and is a positional.
    if (args.size() == 1 && args[0] == "-h") {
        line.action = ParsedCommandLine::Action::ShowHelp;
        return line;
    }
    std::size_t next = 0;
    while (next < args.size()) {
        const std::string& word = args[next];
        if (word == "--") {
            ++next;
            break;
        }
        // "--" itself was handled above, so what is this short can't hold an option name.
        if (word.size() <= 2 || word.compare(0, 2, "--") != 0) break;

        // The first '=' splits the word, so a value may contain more of them: "--a=b=c" is the
        // option a with the value "b=c".
        const std::size_t equals = word.find('=');
        const std::string name =
            word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionSpec* option = findOption(program, name);
        if (!option) failUsage("--" + name, "unknown option: " + helpHint(program));
        std::string value;
        if (option->argument.empty()) {
            if (equals != std::string::npos) failUsage("--" + name, "takes no value");
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (next + 1 < args.size()) {
            // The next word is the value whatever it looks like, even if it starts with "--".
            value = args[++next];
        } else {
            failUsage("--" + name, "needs a value (" + std::string(option->argument) + ")");
        }
        // Tested before the option is stored, or it would find itself and fail on its first use.
        if (!option->repeatable && line.has(name)) {
            failUsage("--" + name, "given more than once");
        }
        line.options.emplace_back(name, std::move(value));
        ++next;
    }
    line.positionals.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    // Help wins over version when both are given. This comes after the loop, so an error anywhere
    // among the options is reported even beside --help.
    if (line.has(kHelpOption.name)) {
        line.action = ParsedCommandLine::Action::ShowHelp;
    } else if (line.has(kVersionOption.name)) {
        line.action = ParsedCommandLine::Action::ShowVersion;
    }
    return line;
}

// Breaks text at spaces so that lines stay within width. firstColumn is where the caller's cursor
// already stands, and that space isn't written here. With firstColumn 4, width 9 and an indent of
// two, "aa bb cc" keeps "bb" (6 + 1 + 2 = 9) and moves "cc" to a new line (9 + 1 + 2 = 12). A word
// longer than the width is not split, and the result ends in a newline.
std::string wrapText(std::string_view text, std::string_view indent, std::size_t firstColumn,
                     std::size_t width) {
    std::string wrapped;
    std::size_t column = firstColumn;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::size_t length = end - at;
        // The first word has no separator before it, so it is never moved to a new line, even if
        // it doesn't fit.
        if (at > 0) {
            const bool fits = column + 1 + length <= width;
            // Appended piece by piece: GCC 12 warns wrongly about "literal" +
            // std::string inlined here (-Wrestrict).
            if (fits) {
                wrapped += ' ';
            } else {
                wrapped += '\n';
                wrapped += indent;
            }
            column = fits ? column + 1 : indent.size();
        }
        wrapped.append(text, at, length);
        column += length;
        at = end + 1;
    }
    return wrapped + '\n';
}

void printHelp(std::ostream& out, const ProgramSpec& program) {
    out << "usage: " << program.name << ' ' << program.synopsis << '\n'
        << program.summary << "\n\nOptions:\n";
    // The left-hand texts are collected before printing, because the width of their column depends
    // on the longest.
    std::vector<std::pair<std::string, const OptionSpec*>> rows;
    for (const OptionSpec& option : program.options) {
        std::string left("--");
        left.append(option.name);
        if (!option.argument.empty()) left.append(" ").append(option.argument);
        rows.emplace_back(left, &option);
    }
    rows.emplace_back("-h, --help", &kHelpOption);
    rows.emplace_back("--version", &kVersionOption);
    std::size_t column = 0;
    for (const auto& row : rows) column = std::max(column, row.first.size());
    for (const auto& [left, option] : rows) {
        out << "  " << std::left << std::setw(static_cast<int>(column)) << left << "  "
            << option->help;
        if (!option->defaultText.empty()) out << " (default: " << option->defaultText << ")";
        if (option->repeatable) out << "; repeatable";
        out << '\n';
    }
    out << "\nOptions come before the other arguments; \"--\" ends them.\n";
    if (!program.details.empty()) out << '\n' << program.details;
    out.flush();
}

void printVersion(std::ostream& out, const ProgramSpec& program) {
    out << program.name << ' ' << TANDREL_VERSION << '\n';
}

// The empty subject makes errorLine leave that part out, so the reason follows the program's name
// directly.
void failArgumentCount(const ProgramSpec& program, std::size_t given) {
    failUsage("", "expected " + std::string(program.synopsis) + ", got " + std::to_string(given) +
                      (given == 1 ? " argument: " : " arguments: ") + helpHint(program));
}

// Fields whose option is absent keep the defaults of FrameOptions. The lookups go through
// checkKnown, so a program that calls this must list the channel, part, depth unit and sync
// options in its table, or it gets a logic_error.
FrameOptions readFrameOptions(const ParsedCommandLine& line) {
    FrameOptions frame;
    if (const auto channel = line.value(kChannelOption.name)) {
        // "--channel=" passes the parser with an empty value, so emptiness has to be caught here.
        if (channel->empty()) failUsage("--channel", "needs a channel name, such as R or Y");
        frame.selection.channel = *channel;
    }
    if (const auto part = line.value(kPartOption.name)) {
        if (part->empty()) failUsage("--part", "needs a part index from 0, or a part name");
        frame.selection.part = *part;
    }
    if (const auto unit = line.value(kDepthUnitOption.name)) {
        if (*unit != "m" && *unit != "mm")
            failUsage("--depth-unit", "'" + *unit + "': use m or mm");
        frame.depthUnit = *unit;
    }
    if (line.has(kSyncOption.name)) frame.sync = SyncMode::Data;
    return frame;
}

unsigned readThreadsOption(const ParsedCommandLine& line) {
    const std::optional<std::string> text = line.value(kThreadsOption.name);
    if (!text) return 1;
    // 0 is accepted and handed on as it is; a lowest value of 0 also means the cast to unsigned
    // never sees a negative number.
    return unsigned(integerOption("--threads", *text, 0, kMostThreads));
}

std::optional<float> parseFrequency(std::string_view text) {
    const std::optional<double> value = parseDouble(text);
    if (!value) return std::nullopt;
    const float hertz = static_cast<float>(*value);
    // The float is tested as well as the double: 1e39 is a finite double but too large for a
    // float, and 1e-60 is above 0 but rounds to 0 as a float.
    if (!(*value > 0.0) || !std::isfinite(hertz) || !(hertz > 0.0f)) return std::nullopt;
    return hertz;
}

float frequencyOption(std::string_view option, std::string_view text) {
    if (const std::optional<float> hertz = parseFrequency(text)) return *hertz;
    // No return follows because failUsage always throws.
    failUsage(std::string(option),
              "invalid frequency " + quoted(text) +
                  ": give the modulation frequency in hertz, a number from 1.4e-45 to 3.4e38 "
                  "(what a 32-bit float holds above 0), such as 20e6");
}

// Gives the exact value, or nullopt for zero, a remaining fraction of a hertz, 2^64 and above, or
// malformed text. For example, 80.5e6 is read as the digits 805 with scale -1 + 6 = 5, which makes
// 80500000, while 80000000.5 ends with scale -1 and is refused.
std::optional<std::uint64_t> parseWholeHertz(std::string_view text) {
    // Read on the text itself: digits, an optional fraction, an optional
    // exponent, as a decimal significand times a power of ten. No float or
    // double ever holds the value, so 80000000.5 and 80000001 stay what
    // they are.
    text = trimmed(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::string digits;   // every significand digit, leading zeros dropped
    long long scale = 0;  // the value is digits x 10^scale
    std::size_t at = 0;
    bool anyDigit = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        anyDigit = true;
        if (!digits.empty() || text[at] != '0') digits += text[at];
    }
    if (at < text.size() && text[at] == '.') {
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            anyDigit = true;
            if (!digits.empty() || text[at] != '0') digits += text[at];
            // Counted for each fraction digit, also for a leading zero that was not stored: 0.05e2
            // has the digit 5 and scale -2 + 2 = 0, so it is 5.
            --scale;
        }
    }
    // Refuses "." and "e6", which have no significand.
    if (!anyDigit) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool negative = at < text.size() && text[at] == '-';
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
        if (at == text.size()) return std::nullopt;
        long long exponent = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            // The cap keeps a long run of exponent digits from overflowing the integer.
            exponent = std::min<long long>(exponent * 10 + (text[at] - '0'), 100000);
        }
        scale += negative ? -exponent : exponent;
    }
    // Empty digits here mean that every digit was a zero, so the value is 0, which is no
    // frequency.
    if (at != text.size() || digits.empty()) return std::nullopt;
    // Trailing zeros of the significand move into the scale.
    while (!digits.empty() && digits.back() == '0' && scale < 0) {
        // Without this, 80.50e1 would be refused: its digits 8050 with scale -1 become 805 with
        // scale 0.
        digits.pop_back();
        ++scale;
    }
    if (scale < 0) return std::nullopt;  // a fraction of a hertz remains
    // 2^64 - 1 has 20 digits and leading zeros are gone, so anything longer can't fit. The test
    // also keeps a huge exponent from appending that many zeros; a 20-digit value that is still
    // too large fails in from_chars below.
    if (digits.size() + std::size_t(scale) > 20) return std::nullopt;
    digits.append(std::size_t(scale), '0');
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::uint64_t wholeHertzOption(std::string_view option, std::string_view text) {
    if (const std::optional<std::uint64_t> hertz = parseWholeHertz(text)) return *hertz;
    failUsage(std::string(option),
              "frequency " + quoted(text) +
                  " is not a whole number of hertz: give whole hertz above 0 and below 2^64, "
                  "such as 80e6 or 80000000");
}

double numberOption(std::string_view option, std::string_view text) {
    if (const std::optional<double> value = parseDouble(text)) return *value;
    failUsage(std::string(option), quoted(text) + " is not a number");
}

// Both bounds are included. Parsing must use up the trimmed text, so "4.5" is refused at its
// point, and "+5" is refused too, since no plus is dropped here as parseDouble does.
long integerOption(std::string_view option, std::string_view text, long lowest, long highest) {
    const std::string_view digits = trimmed(text);
    long value = 0;
    const char* last = digits.data() + digits.size();
    const auto [end, error] = std::from_chars(digits.data(), last, value);
    if (digits.empty() || error != std::errc() || end != last || value < lowest ||
        value > highest) {
        failUsage(std::string(option), quoted(text) + " is not a whole number from " +
                                           std::to_string(lowest) + " to " +
                                           std::to_string(highest));
    }
    return value;
}

// counts holds the list lengths the option allows. White space around a number is accepted, but an
// empty piece, as in "1,,2" or after a trailing comma, is not a number and fails.
std::vector<double> numberListOption(std::string_view option, std::string_view text,
                                     std::span<const std::size_t> counts) {
    std::vector<double> numbers;
    std::string_view rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // With no comma left, comma is npos and substr takes the whole rest, which is the last
        // number.
        const std::optional<double> value = parseDouble(rest.substr(0, comma));
        if (!value) failUsage(std::string(option), quoted(text) + " is not a list of numbers");
        numbers.push_back(*value);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (std::find(counts.begin(), counts.end(), numbers.size()) == counts.end()) {
        std::string allowed;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            // Joins the counts as a phrase: 4, 5 and 8 read "4, 5 or 8", and a single count stands
            // alone.
            allowed += i == 0 ? "" : i + 1 == counts.size() ? " or " : ", ";
            allowed += std::to_string(counts[i]);
        }
        failUsage(std::string(option), quoted(text) + " has " + std::to_string(numbers.size()) +
                                           " numbers; expected " + allowed +
                                           ", separated by commas");
    }
    return numbers;
}

// Splits at the first 'x' and wants a whole number of at least 1 on both sides. A second 'x' stays
// in the height's text and makes it fail, and white space is not trimmed, so "640 x480" is
// refused.
std::pair<int, int> sizeOption(std::string_view option, std::string_view text) {
    const std::size_t x = text.find('x');
    const auto part = [&](std::string_view digits) {
        int value = 0;
        const char* last = digits.data() + digits.size();
        const auto [end, error] = std::from_chars(digits.data(), last, value);
        // 0 can stand for any bad part, because no valid width or height is below 1.
        return (!digits.empty() && error == std::errc() && end == last && value >= 1) ? value : 0;
    };
    const int width = x == std::string_view::npos ? 0 : part(text.substr(0, x));
    const int height = x == std::string_view::npos ? 0 : part(text.substr(x + 1));
    if (width == 0 || height == 0) {
        failUsage(std::string(option), quoted(text) + " is not a size WxH, such as 640x480");
    }
    return {width, height};
}

}  // namespace tandrel
