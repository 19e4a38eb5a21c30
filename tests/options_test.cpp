// The family's command-line grammar, on a small table and on tandrel's.
#include "tandrel/family/failure.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/demod/conversion_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tandrel {
namespace {

// Parses argument lists against a table of options and compares the resulting options, positionals
// and action with the expected ones. The small table here feeds the tests of grammar, refusals and
// help text, while the lookup and positional tests use tandrel's own table. There the parsed line
// goes on to tandrelCommandFrom, which turns positions and options into settings, a usage request
// or a Failure. The value parsers and the escaping of text are called directly, without a command
// line.
constexpr OptionSpec kOptions[] = {
    {"size", "WxH", "", "map size"},
    {"range", "MAP=LO:HI", "", "colour range", true},
    {"ascii", "", "", "write text"},
};
const ProgramSpec kProgram{"tandrel-test", "[OPTIONS] IN OUT", "A test program.", kOptions, ""};

// One argument list and what parsing must give. Options are kept in the order given, repeats
// included, and one without a value is paired with an empty string. A row that leaves out the
// action expects Run.
struct GrammarCase {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positionals;
    ParsedCommandLine::Action action = ParsedCommandLine::Action::Run;
};

TEST(Options, Grammar) {
    using Action = ParsedCommandLine::Action;
    // The short -h asks for help only when it stands alone: followed by "b" it is an ordinary
    // positional and the action stays Run, whereas --help still asks for help with "a" after it.
    // Only the first "--" is dropped, so "--ascii -- -- b" leaves "--" and "b" as positionals.
    const GrammarCase cases[] = {
        {{"a", "b"}, {}, {"a", "b"}},
        {{"--size", "4x2", "a"}, {{"size", "4x2"}}, {"a"}},
        {{"--size=4x2", "a"}, {{"size", "4x2"}}, {"a"}},
        {{"--size=", "a"}, {{"size", ""}}, {"a"}},
        {{"--ascii", "--range", "d=0:1", "--range=a=1:2", "x"},
         {{"ascii", ""}, {"range", "d=0:1"}, {"range", "a=1:2"}},
         {"x"}},
        // Options stop at the first positional: the rest is passed as is.
        {{"a", "--ascii", "-x"}, {}, {"a", "--ascii", "-x"}},
        {{"--", "--ascii", "b"}, {}, {"--ascii", "b"}},
        {{"--ascii", "--", "--", "b"}, {{"ascii", ""}}, {"--", "b"}},
        {{"-x", "b"}, {}, {"-x", "b"}},
        {{"-h"}, {}, {}, Action::ShowHelp},
        {{"-h", "b"}, {}, {"-h", "b"}},
        {{"--help", "a"}, {{"help", ""}}, {"a"}, Action::ShowHelp},
        {{"--version"}, {{"version", ""}}, {}, Action::ShowVersion},
        {{"-"}, {}, {"-"}},
    };
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParsedCommandLine line = parseCommandLine(kProgram, c.args);
        EXPECT_EQ(line.options, c.options);
        EXPECT_EQ(line.positionals, c.positionals);
        EXPECT_EQ(line.action, c.action);
    }
}

TEST(Options, Refusals) {
    // Each row pairs arguments with the whole error line. The prefix --siz is refused, so names
    // are not completed to --size. Giving --size twice is refused too, while the grammar rows
    // accept --range twice: its table entry carries the extra true.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--siz", "4x2", "a"}, "tandrel-test: --siz: unknown option: see 'tandrel-test --help'"},
        {{"--bogus=1"}, "tandrel-test: --bogus: unknown option: see 'tandrel-test --help'"},
        {{"--size"}, "tandrel-test: --size: needs a value (WxH)"},
        {{"--ascii=yes", "a"}, "tandrel-test: --ascii: takes no value"},
        {{"--size", "1x1", "--size", "2x2"}, "tandrel-test: --size: given more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        try {
            parseCommandLine(kProgram, c.args);
            // Reached only if parsing returns normally; without it a missing refusal would pass
            // unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.exitStatus(), kExitUsage);
            EXPECT_EQ(errorLine("tandrel-test", failure.subject(), failure.reason()), c.line);
        }
    }
}

TEST(Options, ValueParsers) {
    EXPECT_EQ(sizeOption("--size", "640x480"), std::make_pair(640, 480));
    // The braces make a list holding the single accepted count 4, not four zeros. A blank after a
    // comma is allowed, and 3e2 reads as 300.
    EXPECT_EQ(numberListOption("--intrinsics", "1, 2.5,3e2,-4", std::vector<std::size_t>{4}),
              (std::vector<double>{1, 2.5, 300, -4}));
    EXPECT_EQ(integerOption("--jobs", "12", 1, 64), 12);
    EXPECT_EQ(*parseFrequency(" 3e7 "), 30000000.0f);
    EXPECT_EQ(*parseFrequency("1e-45"), 1e-45f);  // subnormal, still above 0
    // The limits are those of float: 1e39 is above its largest value, about 3.4e38, and 5e-324 is
    // above 0 as a double but becomes 0 as a float. Trailing characters, as in 2e7x, are refused
    // as well.
    for (const char* bad : {"0", "-1", "abc", "1e39", "5e-324", "inf", "nan", "", "2e7x"}) {
        EXPECT_FALSE(parseFrequency(bad)) << bad;
    }
    // Either count is accepted. "1,2,3" fails with three numbers, while "1,,2,3" has four fields
    // and fails because one of them is empty.
    const std::vector<std::size_t> fourOrFive{4, 5};
    for (const auto& bad : std::vector<std::function<void()>>{
             [] { sizeOption("--size", "640"); }, [] { sizeOption("--size", "0x4"); },
             [&] { numberListOption("--d", "1,2,3", fourOrFive); },
             [&] { numberListOption("--d", "1,,2,3", fourOrFive); },
             [] { integerOption("--jobs", "0", 1, 64); },
             [] { integerOption("--jobs", "2.5", 1, 64); }, [] { numberOption("--min", "x"); }}) {
        EXPECT_THROW(bad(), Failure);
    }
}

TEST(Options, HelpComesFromTheTable) {
    std::ostringstream help;
    printHelp(help, kProgram);
    // Fragments are searched for, so spacing and order may change freely. "repeatable" has to come
    // from the flag on --range, and the help and version entries appear although kOptions does not
    // list them.
    for (const char* expected : {"usage: tandrel-test [OPTIONS] IN OUT", "--size WxH", "map size",
                                 "--range MAP=LO:HI", "repeatable", "-h, --help", "--version"}) {
        EXPECT_NE(help.str().find(expected), std::string::npos) << expected;
    }
}

TEST(Options, EscapingOutsideText) {
    // Control characters, backslashes and bytes that are not valid UTF-8 become \xNN, one escape
    // per byte; other valid UTF-8 passes unchanged. Escaping the backslash keeps a literal "\x0A"
    // in the input distinct from an escaped newline. U+0085 is valid UTF-8 but a control
    // character, so both its bytes are escaped. The "lead" literal is split because the compiler
    // would otherwise read the A as a further hex digit of \xc2.
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain.exr", "plain.exr"},
        {"a\nb\rc\bd\x1b[2J", "a\\x0Ab\\x0Dc\\x08d\\x1B[2J"},
        {"back\\slash", "back\\x5Cslash"},
        {"del\x7f", "del\\x7F"},
        {"0\xc2\xb0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
         "0\xc2\xb0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"c1 \xc2\x85 end", "c1 \\xC2\\x85 end"},
        {"bad \xff\xfe", "bad \\xFF\\xFE"},
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
        {"lead \xc2"
         "A",
         "lead \\xC2A"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeOutsideText(c.text), c.escaped) << c.escaped;
}

// A name missing from the program's table is the code's mistake, never "not given".
TEST(Options, LookupOutsideTheTableIsAProgrammingError) {
    const ParsedCommandLine line = parseCommandLine(kTandrelProgram, {"--sync", "a"});
    EXPECT_TRUE(line.has("sync"));
    // In the table but not given: has() is false and offers() is true. A name outside the table
    // makes offers() false, and has(), value() and values() throw.
    EXPECT_FALSE(line.has("channel"));
    EXPECT_TRUE(line.offers("channel"));
    EXPECT_FALSE(line.offers("max-residual"));
    EXPECT_THROW(line.has("snyc"), std::logic_error);
    EXPECT_THROW(line.value("max-residual"), std::logic_error);
    EXPECT_THROW(line.values("z-map"), std::logic_error);
}

// tandrel's fixed positions on top of the options.
TEST(Options, TandrelPositionalContract) {
    using Action = TandrelCommand::Action;
    const std::vector<std::string> frames{"f0", "f1", "f2", "f3"};
    // Puts the four frame names between the two lists, so "before" is read as options and "after"
    // lands behind the first positional, where nothing is taken as an option any more.
    const auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
        std::vector<std::string> args = std::move(before);
        args.insert(args.end(), frames.begin(), frames.end());
        args.insert(args.end(), after.begin(), after.end());
        return tandrelCommandFrom(parseCommandLine(kTandrelProgram, args));
    };
    // Five positionals are the fewest that convert; frequency and format then take their defaults,
    // 20 MHz and cimg.
    TandrelCommand c = with({}, {"out"});
    EXPECT_EQ(c.action, Action::Convert);
    EXPECT_EQ(c.settings.modulationFrequency, 20000000.0f);
    EXPECT_EQ(c.settings.outputFormat, "cimg");
    c = with({"--channel", "Y", "--part=left", "--depth-unit", "mm", "--sync"},
             {"-x", "3e7", "TXT"});
    EXPECT_EQ(c.action, Action::Convert);
    EXPECT_EQ(c.settings.outputBase, "-x");
    EXPECT_EQ(c.settings.modulationFrequency, 30000000.0f);
    EXPECT_EQ(c.settings.outputFormat, "TXT");
    EXPECT_EQ(c.settings.frame.selection.channel, "Y");
    EXPECT_EQ(c.settings.frame.selection.part, "left");
    EXPECT_EQ(c.settings.frame.depthUnit, "mm");
    EXPECT_EQ(c.settings.frame.sync, SyncMode::Data);
    // A wrong number of positionals, four or eight here, gives the usage action and does not
    // throw, even when a valid option is present.
    EXPECT_EQ(with({}, {}).action, Action::ShowUsage);
    EXPECT_EQ(with({}, {"out", "2e7", "raw", "extra"}).action, Action::ShowUsage);
    EXPECT_EQ(with({"--channel", "Y"}, {}).action, Action::ShowUsage);
    // A first frame named like an option comes after "--".
    c = tandrelCommandFrom(
        parseCommandLine(kTandrelProgram, {"--", "--x", "f1", "f2", "f3", "out"}));
    EXPECT_EQ(c.settings.inputPaths[0], "--x");
    // The output name that reads as a frequency converts, with a warning.
    c = with({}, {"3e7"});
    EXPECT_EQ(c.action, Action::Convert);
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_EQ(c.warnings[0].first, "3e7");
    EXPECT_TRUE(with({}, {"out"}).warnings.empty());
    // An empty value gets through the grammar, as "--size=" does above, but is refused for a
    // channel or a part.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--depth-unit", "cm"}, {"--channel="}, {"--part", ""}}) {
        EXPECT_THROW(with(bad, {"out"}), Failure);
    }
    // With an acceptable count, a bad frequency or an unknown format throws; neither falls back to
    // the default or to the usage text.
    EXPECT_THROW(with({}, {"out", "abc"}), Failure);
    EXPECT_THROW(with({}, {"out", "2e7", "gif"}), Failure);
}

}  // namespace
}  // namespace tandrel
