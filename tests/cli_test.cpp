// The built tandrel binary, run as a user runs it, over real files.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/demod/demod.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/input/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// Runs the tandrel program on small exposures in a temporary folder and checks its exit status,
// its two output streams and the files it leaves. CliTest writes four 3x2 frames before a test,
// run() starts the program in that folder, and outputs() lists what is there besides the frames.
// Expected maps come from computeMaps on the same samples and are compared byte for byte, with one
// serialiser for each file layout. Cases that write maps and then check outputs() delete them
// before the next run. EndToEnd stands apart: it compares depth with the truth of a synthetic
// scene.
const std::vector<std::string> kFrames = {"f0.exr", "f1.exr", "f2.exr", "f3.exr"};

// Samples of a 3x2 exposure: a phase of pi/2 at every pixel but the last,
// where it is pi; the other pixels vary the amplitude and intensity.
const std::vector<float> kSamples[4] = {
    {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1}, {1, 2, 3, 4, 5, 0}};

// Puts the four frames before the given arguments, as the program takes them: frames, output name,
// frequency, format. Options cannot go through here, since they have to precede the frames.
std::vector<std::string> withFrames(std::initializer_list<std::string> rest) {
    std::vector<std::string> args = kFrames;
    args.insert(args.end(), rest);
    return args;
}

// gtest builds a new fixture for each test, so a test may overwrite a frame in its folder without
// harm to the next.
struct CliTest : ::testing::Test {
    TempDir dir;

    void SetUp() override {
        for (int k = 0; k < 4; ++k) test::writeRedFrame(dir / kFrames[k], 3, 2, kSamples[k]);
    }

    // The program starts in the test's folder, so arguments and messages can use bare file names.
    // shellPrefix is a shell command for the same run, used to set a file-size limit.
    ProcessResult run(const std::vector<std::string>& args, const std::string& shellPrefix = "") {
        return test::runProgram(TANDREL_BINARY, args, dir.path(), shellPrefix);
    }

    // The files present besides the input frames.
    std::vector<std::string> outputs() const {
        // Drops the inputs by name and keeps the order of dir.list(). Another frame that a test
        // adds, such as wide.exr, counts as an output here until the test filters it.
        std::vector<std::string> names;
        for (const std::string& name : dir.list()) {
            if (std::find(kFrames.begin(), kFrames.end(), name) == kFrames.end()) {
                names.push_back(name);
            }
        }
        return names;
    }

    // Computes the maps in this process from the samples themselves, without the EXR files. An
    // error inside computeMaps would not show if the program shares it; EndToEnd has an
    // independent truth for that.
    MapSet expectedMaps(float frequency) const {
        RawFrameSet frames(4);
        for (int k = 0; k < 4; ++k) frames[k].assign(kSamples[k].data(), 3, 2, 1, 1);
        return computeMaps(frames, frequency);
    }
};

// The values in memory order and in the machine's own byte order, with no header: a 3x2 map is 6
// floats, 24 bytes.
std::vector<char> rawBytes(const Image& map) {
    const char* bytes = reinterpret_cast<const char*>(map.data());
    return {bytes, bytes + map.size() * sizeof(float)};
}

// A text header of two lines, then the raw values; for a 3x2 map the second line is "3 2 1 1". The
// header says little_endian while the values are copied in the machine's order, so these bytes
// hold on little-endian machines.
std::vector<char> cimgBytes(const Image& map) {
    const std::string header = "1 float little_endian\n" + std::to_string(map.width()) + " " +
                               std::to_string(map.height()) + " 1 1\n";
    std::vector<char> bytes(header.begin(), header.end());
    const std::vector<char> raw = rawBytes(map);
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return bytes;
}

// Commas stand between columns, with none after the last, and a newline ends each row. %g keeps
// six significant digits, so pi/2 becomes 1.5708 and pi 3.14159; comparing text pins that
// precision too.
std::vector<char> textBytes(const Image& map) {
    std::string text;
    for (int y = 0; y < map.height(); ++y) {
        for (int x = 0; x < map.width(); ++x) {
            char field[32];
            std::snprintf(field, sizeof field, "%g%s", static_cast<double>(map(x, y)),
                          x + 1 < map.width() ? "," : "");
            text += field;
        }
        text += "\n";
    }
    return {text.begin(), text.end()};
}

// The order must be that of test::mapFileNames, because the caller pairs name m with map m. The
// pointers lead into the argument, which has to outlive them: a temporary MapSet would leave them
// dangling.
std::vector<const Image*> mapsInOrder(const MapSet& maps) {
    return {&maps.intensity, &maps.amplitude, &maps.phase, &maps.depth};
}

TEST_F(CliTest, TooFewOrTooManyArgumentsPrintUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"f0.exr"},
        {"f0.exr", "f1.exr", "f2.exr", "f3.exr"},
        withFrames({"out", "20e6", "raw", "extra"})};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        const ProcessResult result = run(args);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.out.find("Call :  <raw frame 0> <raw frame 1>"), std::string::npos);
        EXPECT_EQ(result.err, "tandrel: " + std::to_string(args.size()) +
                                  " arguments: see 'tandrel --help' for the options and every "
                                  "format\n");
        EXPECT_TRUE(outputs().empty());
    }
}

TEST_F(CliTest, GoldenBytesForEachDocumentedFormat) {
    // The extension is kept apart from the layout: "TXT" writes comma-separated text but keeps its
    // capitals in the name, and an empty format writes the cimg layout. Spaces around " 2.5e7 "
    // are accepted, an omitted frequency means 20 MHz, and "-x" is an output name because it
    // follows the frames.
    const struct {
        std::vector<std::string> extraArgs;
        std::string extension;
        float frequency;
        std::vector<char> (*serialise)(const Image&);
    } cases[] = {
        {{"out"}, "cimg", 20e6f, cimgBytes},
        {{"out", "3e7"}, "cimg", 30e6f, cimgBytes},
        {{"out", " 2.5e7 ", "raw"}, "raw", 25e6f, rawBytes},
        {{"out", "20000000", "txt"}, "txt", 20e6f, textBytes},
        {{"out", "2e7", "TXT"}, "TXT", 20e6f, textBytes},
        {{"out", "2e7", "dlm"}, "dlm", 20e6f, textBytes},
        {{"out", "2e7", ""}, "", 20e6f, cimgBytes},
        {{"scan.left", "2e7", "raw"}, "raw", 20e6f, rawBytes},
        {{"-x", "2e7", "raw"}, "raw", 20e6f, rawBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extraArgs[0] + " ." + c.extension);
        std::vector<std::string> args = kFrames;
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        const ProcessResult result = run(args);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");

        const MapSet expected = expectedMaps(c.frequency);
        const std::vector<const Image*> maps = mapsInOrder(expected);
        std::vector<std::string> expectedNames = test::mapFileNames(c.extraArgs[0], c.extension);
        for (int m = 0; m < 4; ++m) {
            const std::string& name = expectedNames[m];
            EXPECT_EQ(test::readBytes(dir / name), c.serialise(*maps[m])) << name;
        }
        // Sorted only after the loop above, which needs the names in map order. outputs() follows
        // the folder listing, and the two vectors are compared element by element.
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(outputs(), expectedNames);
        // The next case starts without these maps, or outputs() would list them as its own.
        for (const std::string& name : expectedNames) std::filesystem::remove(dir / name);
    }
}

TEST_F(CliTest, BadArgumentsAreRefusedBeforeAnyFileIsTouched) {
    // 1e40 is past the largest float and 1e-50 becomes 0 as a float, so both are refused though a
    // double would hold them. The empty frequency leaves nothing to quote, so the message is
    // searched for the word frequency instead.
    const struct {
        std::string frequency, format, mentions;
    } cases[] = {
        {"abc", "raw", "'abc'"},  {"20MHz", "raw", "'20MHz'"}, {"0", "raw", "'0'"},
        {"-5", "raw", "'-5'"},    {"1e40", "raw", "'1e40'"},   {"1e-50", "raw", "'1e-50'"},
        {"", "raw", "frequency"}, {"nan", "raw", "'nan'"},     {"inf", "raw", "'inf'"},
        {"2e7", "gif", "'gif'"},  {"2e7", "xyz", "'xyz'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency + " " + c.format);
        // Even missing frames are not opened.
        const ProcessResult result =
            run({"no0.exr", "no1.exr", "no2.exr", "no3.exr", "out", c.frequency, c.format});
        // Status 1 is for the command line, and a frame that cannot be read gives 2. Getting 1
        // with missing frames therefore shows that the arguments were judged first.
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
        EXPECT_TRUE(outputs().empty());
    }
}

// The output's folders are made as the batch makes them; a run that fails
// after making them (here: a map name longer than the file system allows,
// refused only when the set is renamed into place) leaves none.
TEST_F(CliTest, MissingOutputFoldersAreMadeAndAFailedRunLeavesNone) {
    const ProcessResult made = run(withFrames({"new/deeper/out", "2e7", "raw"}));
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "new/deeper/out_depth.raw"));
    // 250 letters are a legal name by themselves, but even the shortest suffix, _int.raw, makes
    // 258 bytes where 255 are allowed.
    const ProcessResult failed =
        run(withFrames({"other/deeper/" + std::string(250, 'n'), "2e7", "raw"}));
    EXPECT_EQ(failed.exitStatus, 2);
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    // Looks at the topmost folder of the path, so removing only "deeper" would not be enough.
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

// Whole lines, as a user reads them; outside text escaped.
TEST_F(CliTest, MessagesAreWholeLinesNamingTheFileOnce) {
    test::writeRedFrame(dir / "wide.exr", 4, 2, std::vector<float>(8, 0.0f));
    test::ExrFixture luminance;
    luminance.width = 3;
    luminance.height = 2;
    // The second channel's name holds an escape byte, which the warning must print as the
    // characters \x1B so that a terminal does not act on it. There is no R, which is what brings
    // the warning about.
    luminance.channels = {{"Y", std::vector<float>(6, 5.0f)},
                          {"bad\x1b[2J", std::vector<float>(6, 1.0f)}};
    test::writeExr(dir / "grey.exr", luminance);
    // _phase.cimg and _depth.cimg are two letters longer, which makes 257.
    const std::string longBase = std::string(246, 'n');  // +"_int.cimg" is 255 bytes
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"f0.exr", "f1.exr", "wide.exr", "f3.exr", "out"},
         2,
         "tandrel: wide.exr: 4x2, but the 0\u00b0 frame f0.exr is 3x2\n"},
        {withFrames({"out", "1e39"}), 1,
         "tandrel: argument 6: invalid frequency '1e39': give the modulation frequency in hertz, "
         "a number from 1.4e-45 to 3.4e38 (what a 32-bit float holds above 0), such as 20e6\n"},
        {withFrames({"out", "2e7", "gif"}), 1,
         "tandrel: argument 7: unsupported output format 'gif': use one of " +
             supportedFormatList() + "\n"},
        {{"--chanel", "Y", "f0.exr"},
         1,
         "tandrel: --chanel: unknown option: see 'tandrel --help'\n"},
        {{"--depth-unit", "cm", "f0.exr", "f1.exr", "f2.exr", "f3.exr", "out"},
         1,
         "tandrel: --depth-unit: 'cm': use m or mm\n"},
        // The name fits for _int and _amp, not for _phase and _depth: nothing is written.
        {withFrames({longBase}), 2,
         "tandrel: " + longBase +
             "_phase.cimg: the name is longer than the 255 bytes this file "
             "system allows\n"},
        {{"f0.exr", "f1.exr", "f2.exr", "grey.exr", "out", "2e7", "raw"},
         0,
         "tandrel: warning: grey.exr: no channel \"R\", read as zeros (channels: Y, "
         "bad\\x1B[2J; choose one with --channel)\n"},
        {{"f0.exr", "f1.exr", "f2.exr", "f3.exr", "3e7"},
         0,
         "tandrel: warning: 3e7: the output name reads as a frequency; converting at 20 MHz into "
         "'3e7_*.cimg' (the output name comes before the frequency)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const ProcessResult result = run(c.args);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.err, c.err);
        std::vector<std::string> written;
        for (const std::string& name : outputs()) {
            // These two frames are inputs as well, but outputs() knows only the four of the
            // fixture.
            if (name != "wide.exr" && name != "grey.exr") written.push_back(name);
        }
        // A failed run may leave no map at all, not even those whose names would have fitted.
        // Warnings come with status 0 and do write maps, which the loop below clears.
        if (c.status != 0) {
            EXPECT_TRUE(written.empty()) << testing::PrintToString(written);
        }
        for (const std::string& name : written) std::filesystem::remove(dir / name);
    }
    // A file name with a newline and an escape sequence stays on one line.
    const ProcessResult missing =
        run({"no\nsuch\x1b[31m.exr", "f1.exr", "f2.exr", "f3.exr", "out"});
    EXPECT_EQ(missing.exitStatus, 2);
    // rfind from position 0 matches only at the very start, a starts-with test. The reason that
    // follows the name is left open.
    EXPECT_EQ(missing.err.rfind("tandrel: no\\x0Asuch\\x1B[31m.exr: ", 0), 0u) << missing.err;
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
}

// The option grammar through the binary; its cases in detail are in options_test.
TEST_F(CliTest, OptionsComeBeforeTheFrames) {
    // A frame whose name looks like an option. It exists, so the case without "--" fails over the
    // grammar (1) and not over a missing file (2); after "--" the same name is read as a frame.
    std::filesystem::copy_file(dir / "f0.exr", dir / "--x");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string outputPrefix;  // a map expected, or "" for none
    } cases[] = {
        {{"--channel", "R", "--part=0", "--sync", "f0.exr", "f1.exr", "f2.exr", "f3.exr", "a"},
         0,
         "a"},
        {{"--channel=R", "--depth-unit=m", "f0.exr", "f1.exr", "f2.exr", "f3.exr", "b"}, 0, "b"},
        {{"--", "--x", "f1.exr", "f2.exr", "f3.exr", "c"}, 0, "c"},
        {withFrames({"-x"}), 0, "-x"},
        {{"--x", "f1.exr", "f2.exr", "f3.exr", "d"}, 1, ""},
        {{"-h", "f0.exr", "f1.exr", "f2.exr", "f3.exr"}, 2, ""},  // -h is a frame here
        {{"--channel"}, 1, ""},
        {{"--channel", "R", "f0.exr", "f1.exr"}, 1, ""},  // the usage text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ProcessResult result = run(c.args);
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
        if (!c.outputPrefix.empty()) {
            EXPECT_TRUE(std::filesystem::exists(dir / (c.outputPrefix + "_depth.cimg")));
        }
    }
    // --help holds even with an option before it and a stray argument after it. -h is help when
    // alone, though in the cases above, followed by four names, it is a frame.
    for (const std::vector<std::string>& help :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--channel", "Y", "--help", "x"}}) {
        const ProcessResult result = run(help);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.out.rfind("usage: tandrel [OPTIONS] F0 F1 F2 F3 OUT [FREQ] [FORMAT]\n", 0),
                  0u);
        EXPECT_NE(result.out.find("--channel NAME"), std::string::npos);
        EXPECT_EQ(result.err, "");
    }
}

// Millimetres: the metre chain times 1000 before the one rounding, and png
// depth maps of 16 bits however near the scene is.
TEST_F(CliTest, DepthInMillimetres) {
    ASSERT_EQ(run(withFrames({"m", "2e7", "raw"})).exitStatus, 0);
    ASSERT_EQ(
        run({"--depth-unit", "mm", "f0.exr", "f1.exr", "f2.exr", "f3.exr", "mm", "2e7", "raw"})
            .exitStatus,
        0);
    const MapSet expected = expectedMaps(2e7f);
    const std::vector<char> metres = test::readBytes(dir / "m_depth.raw");
    const std::vector<char> millimetres = test::readBytes(dir / "mm_depth.raw");
    ASSERT_EQ(millimetres.size(), 6 * sizeof(float));
    const double pi = 3.141592653589793;
    for (int i = 0; i < 6; ++i) {
        // A negative phase is moved up by one turn, so -pi/2 becomes 3pi/2. The sum is rounded to
        // float before the chain goes on, because the exact comparison below needs the same
        // roundings in the same places.
        float phase = expected.phase.data()[i];
        float wrapped = phase < 0 ? static_cast<float>(double(phase) + 2 * pi) : phase;
        // For pi/2 at 20 MHz: a quarter turn, halved for the way there and back, times 15 m, times
        // 1000, is 1875. Multiplying a depth already rounded to float in metres could differ in
        // the last bit.
        const float reference = static_cast<float>(
            (((double(wrapped) / (2 * pi)) * 0.5) * (3e8 / double(2e7f))) * 1000.0);
        float value = 0;
        std::memcpy(&value, millimetres.data() + i * sizeof(float), sizeof value);
        EXPECT_EQ(value, reference) << i;
    }
    EXPECT_EQ(test::readBytes(dir / "m_int.raw"), test::readBytes(dir / "mm_int.raw"));
    EXPECT_NE(metres, millimetres);
    // Depths of 1.875 m and 3.75 m are 1875 and 3750 in a 16-bit png; in
    // metres the same map would be an 8-bit picture of 1s and 3s.
    ASSERT_EQ(
        run({"--depth-unit", "mm", "f0.exr", "f1.exr", "f2.exr", "f3.exr", "mm", "2e7", "png"})
            .exitStatus,
        0);
    const std::vector<char> png = test::readBytes(dir / "mm_depth.png");
    // Guards the index 24 below. A PNG has an 8-byte signature, 8 bytes for the length and type of
    // IHDR and 8 for width and height, so the next byte, 24, is the bit depth.
    ASSERT_GT(png.size(), 25u);
    EXPECT_EQ(png[24], 16);  // IHDR bit depth
    const std::vector<char> intensityPng = test::readBytes(dir / "mm_int.png");
    EXPECT_EQ(intensityPng[24], 8);  // only depth is in millimetres
}

// --denoise: a bad radius is refused before any frame is read; 0 is the
// plain run byte for byte; a radius keeps the intensity and brings the depth
// of noisy frames nearer the truth.
TEST_F(CliTest, DenoiseSmoothsTheDepthAndKeepsTheIntensity) {
    // A negative number, one too large, a fraction, a word and an empty value. The frames named
    // here do not exist, so status 1 in place of 2 shows that none was opened.
    for (const char* radius : {"-1", "16", "1.5", "two", ""}) {
        SCOPED_TRACE(radius);
        const ProcessResult refused =
            run({"--denoise", radius, "no0.exr", "no1.exr", "no2.exr", "no3.exr", "out"});
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_EQ(refused.err.rfind("tandrel: --denoise: ", 0), 0u) << refused.err;
        EXPECT_TRUE(outputs().empty());
    }
    // The generator's frequency has to equal the 2e7 given to the conversion, as depth scales with
    // it. --depth-out names truth.raw, and the prefix t of --truth-out gives t_min.raw and
    // t_max.raw, read further down.
    ASSERT_EQ(test::runProgram(SYNTH_FRAMES_BINARY,
                               {"--scene", "steps", "--size", "96x64", "--type", "float",
                                "--channels", "r", "--noise", "2", "--frequency", "20000000",
                                "--depth-out", "truth.raw", "--truth-out", "t", "noisy"},
                               dir.path())
                  .exitStatus,
              0);
    // options is a copy that the lambda extends with the frames and then the output name, since
    // options must come first. The three runs use different output names, so all their maps stay
    // for comparison.
    const auto convert = [&](std::vector<std::string> options, const std::string& out) {
        for (int k = 0; k < 4; ++k) options.push_back("noisy_" + std::to_string(k) + ".exr");
        options.insert(options.end(), {out, "2e7", "raw"});
        const ProcessResult result = run(options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
    };
    convert({}, "plain");
    convert({"--denoise", "0"}, "off");
    convert({"--denoise", "2"}, "on");
    for (const char* map : {"_int.raw", "_amp.raw", "_phase.raw", "_depth.raw"}) {
        EXPECT_EQ(test::readBytes(dir / ("off" + std::string(map))),
                  test::readBytes(dir / ("plain" + std::string(map))))
            << map;
    }
    EXPECT_EQ(test::readBytes(dir / "on_int.raw"), test::readBytes(dir / "plain_int.raw"));
    const auto floats = [&](const std::string& name) {
        const std::vector<char> bytes = test::readBytes(dir / name);
        std::vector<float> values(bytes.size() / sizeof(float));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    };
    // On pixels that see one surface (their sub-samples span 10 cm at most),
    // the error modulo the 7.5 m of one wrap.
    const std::vector<float> truth = floats("truth.raw"), nearest = floats("t_min.raw"),
                             farthest = floats("t_max.raw");
    const auto rmse = [&](const std::string& name) {
        const std::vector<float> depth = floats(name);
        // EXPECT rather than ASSERT, as gtest's ASSERT needs a function that returns void.
        EXPECT_EQ(depth.size(), truth.size());
        double sum = 0;
        int count = 0;
        for (std::size_t p = 0; p < truth.size(); ++p) {
            // A pixel across a depth edge sees two surfaces and has no single true depth, so it
            // would measure the mixture and not the noise.
            if (farthest[p] - nearest[p] > 0.1f) continue;
            // Takes off the nearest multiple of 7.5 m, which is c/(2f) at 20 MHz, so a depth just
            // across the wrap is not punished: 7.4 against a truth of 0.1 differs by 7.3 and
            // counts as -0.2.
            const double error = std::remainder(double(depth[p]) - truth[p], 7.5);
            sum += error * error;
            ++count;
        }
        // With no pixel kept this is 0/0, a NaN, and the comparison below fails rather than
        // passing on nothing.
        return std::sqrt(sum / count);
    };
    const double before = rmse("plain_depth.raw"), after = rmse("on_depth.raw");
    EXPECT_LT(after * 2.0, before) << before << " m -> " << after << " m";
}

TEST_F(CliTest, UnreadableFrameIsAnErrorNamingIt) {
    test::writeBytes(dir / "f1.exr", {'n', 'o', 't', ' ', 'e', 'x', 'r'});
    const ProcessResult result = run(withFrames({"out"}));
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err.rfind("tandrel: f1.exr: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(outputs().empty());
}

TEST_F(CliTest, FrameWithoutRedChannelWarnsAndReadsZeros) {
    test::ExrFixture luminance;
    luminance.width = 3;
    luminance.height = 2;
    luminance.channels = {{"Y", std::vector<float>(6, 5.0f)}};
    test::writeExr(dir / "f3.exr", luminance);
    const ProcessResult result = run(withFrames({"out", "2e7", "raw"}));
    // A missing channel is a warning and not a refusal, so maps of full size are still written.
    // The message lists the channels the file does have, to choose from with --channel.
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.err.find("warning: f3.exr: no channel \"R\""), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("channels: Y"), std::string::npos) << result.err;
    const std::vector<char> intensity = test::readBytes(dir / "out_int.raw");
    EXPECT_EQ(intensity.size(), 6 * sizeof(float));
}

TEST_F(CliTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    // 64x64 maps are 16 KiB each; a 4 KiB file-size limit stops the first one.
    for (int k = 0; k < 4; ++k) {
        // Replaces the fixture's 3x2 frames, whose 24-byte raw maps would fit under the limit. The
        // limit is set in the shell that starts the program, so it does not touch these writes.
        test::writeRedFrame(dir / kFrames[k], 64, 64, std::vector<float>(64 * 64, float(k)));
    }
    test::writeBytes(dir / "out_int.raw", {'o', 'l', 'd'});
    const ProcessResult result = run(withFrames({"out", "2e7", "raw"}), "ulimit -f 4");
    // Passing the limit raises SIGXFSZ, whose default action kills the process. Signal 0 with
    // status 2 means the program met the failed write itself and went on to report it.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err.find("out_int.raw"), std::string::npos) << result.err;
    EXPECT_EQ(test::readBytes(dir / "out_int.raw"), (std::vector<char>{'o', 'l', 'd'}));
    // The old file is the only one allowed to remain; the other three maps must not appear without
    // the first.
    EXPECT_EQ(outputs(), (std::vector<std::string>{"out_int.raw"}));
    EXPECT_TRUE(dir.temporaries().empty());
}

TEST_F(CliTest, VersionIsPrinted) {
    const ProcessResult result = run({"--version"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out.rfind("tandrel ", 0), 0u);
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// Whole floats in the machine's byte order; the division drops a tail shorter than four bytes.
// Callers compare the count themselves.
std::vector<float> readFloats(const std::string& path) {
    const std::vector<char> bytes = test::readBytes(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The synthetic scene's frames give back its true depth: this fixes the sign
// convention (the other sign would give c/(2f) - d).
TEST(EndToEnd, SceneDepthMatchesTheTruth) {
    TempDir dir;
    // frequency is the program's argument and has to match the generator's, which is given in the
    // second case and left to its default in the others. Half floats keep only 11 significant
    // bits, so their depth may err by 5 cm rather than 0.1 mm.
    const struct {
        std::vector<std::string> frameOptions;
        const char* frequency;
        double tolerance;
    } cases[] = {
        {{"--type", "float"}, "20e6", 1e-4},
        {{"--type", "float", "--frequency", "3e7", "--offset", "100,50", "--channels", "r"},
         "3e7",
         1e-4},
        {{"--type", "half", "--tiled", "32"}, "20e6", 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frameOptions[1]);
        // One run writes both the truth and the frames, and later cases reuse the names. A failed
        // step therefore stops the test with ASSERT, before stale files can be compared.
        std::vector<std::string> args = {"--size", "160x120", "--depth-out", "truth.raw"};
        args.insert(args.end(), c.frameOptions.begin(), c.frameOptions.end());
        args.push_back("scene");
        ASSERT_EQ(test::runProgram(SYNTH_FRAMES_BINARY, args, dir.path()).exitStatus, 0);
        const test::ProcessResult result = test::runProgram(
            TANDREL_BINARY,
            {"scene_0.exr", "scene_1.exr", "scene_2.exr", "scene_3.exr", "out", c.frequency, "raw"},
            dir.path());
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const std::vector<float> depth = readFloats(dir / "out_depth.raw");
        const std::vector<float> truth = readFloats(dir / "truth.raw");
        ASSERT_EQ(depth.size(), 160u * 120u);
        ASSERT_EQ(depth.size(), truth.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < depth.size(); ++i) {
            // The worst pixel decides, with no allowance for a wrap: a depth 7.5 m off in one
            // place at 20 MHz fails the case.
            worst = std::max(worst, std::abs(double(depth[i]) - double(truth[i])));
        }
        EXPECT_LT(worst, c.tolerance);
    }
}

}  // namespace
}  // namespace tandrel
