// The formats written through the image library, as the built binary writes
// them: read back by the library's own loaders, never through an outside
// program, and failing cleanly when the disk does.
#include "tandrel/demod/demod.hpp"
#include "tandrel/maps/map_io.hpp"
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/input/frames.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace tandrel {
namespace {

using test::ProcessResult;
using test::TempDir;

// Bare names: the tests write these files inside the temporary directory and run the binary with
// that directory given to it, so the arguments need no path.
const char* const kFrames[] = {"f0.exr", "f1.exr", "f2.exr", "f3.exr"};

// Random frames with NaN, infinities and an overflowing difference in them.
RawFrameSet writeFrames(const TempDir& dir, int width, int height) {
    // The fixed seed keeps the input the same from run to run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> sample(-50.0f, 900.0f);
    RawFrameSet frames(4);
    for (int k = 0; k < 4; ++k) {
        std::vector<float> red(static_cast<std::size_t>(width) * height);
        for (float& value : red) value = sample(rng);
        // The pixels have to be copied here, since red goes out of scope at the end of each pass.
        frames[k].assign(red.data(), width, height, 1, 1);
    }
    // Planted after the random fill, at x = 0, 1 and 2 of the first row, so a frame must be at
    // least 3 pixels wide.
    frames[0](0, 0) = std::numeric_limits<float>::quiet_NaN();
    frames[0](1, 0) = std::numeric_limits<float>::infinity();
    // Both values are finite floats, but 3e38 - (-3e38) = 6e38 exceeds the float maximum of about
    // 3.4e38, so frame 0 minus frame 2 becomes infinite.
    frames[0](2, 0) = 3e38f;
    frames[2](2, 0) = -3e38f;
    for (int k = 0; k < 4; ++k) {
        // Saved only once the special values are in, so the files and the returned set hold the
        // same samples and maps computed from either can be compared.
        test::writeRedFrame(dir / kFrames[k], width, height,
                            std::vector<float>(frames[k].begin(), frames[k].end()));
    }
    return frames;
}

// The 2e7 here must stay equal to the 2e7f given to computeMaps, or the expected maps no longer
// match the binary's.
std::vector<std::string> argsFor(const std::string& base, const std::string& format) {
    return {kFrames[0], kFrames[1], kFrames[2], kFrames[3], base, "2e7", format};
}

bool sameBits(const Image& a, const Image& b) {
    // Also keeps the loop in bounds: past this check b has as many values as a.
    if (!a.is_sameXYZC(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Compared as integers because NaN == NaN is false, which would fail correct maps, and
        // because 0.0f == -0.0f would hide a lost sign.
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
    }
    return true;
}

TEST(LibraryFormats, ReadBackExactlyByTheLibrarysOwnLoaders) {
    TempDir dir;
    const MapSet expected = computeMaps(writeFrames(dir, 19, 7), 2e7f);
    // Kept in the order of test::mapFileNames, since maps[m] is checked against the file names[m].
    const Image* maps[] = {&expected.intensity, &expected.amplitude, &expected.phase,
                           &expected.depth};
    // A row belongs here only if its format returns every float bit for bit; the text formats
    // therefore have to print enough digits.
    const struct {
        const char* format;
        Image (*load)(const std::string&);
    } cases[] = {
        {"cimg", [](const std::string& p) { return Image::get_load_cimg(p.c_str()); }},
        {"cimgz", [](const std::string& p) { return Image::get_load_cimg(p.c_str()); }},
        {"pnk", [](const std::string& p) { return Image::get_load_pnm(p.c_str()); }},
        {"inr", [](const std::string& p) { return Image::get_load_inr(p.c_str()); }},
        {"asc", [](const std::string& p) { return Image::get_load_ascii(p.c_str()); }},
        {"csv", [](const std::string& p) { return Image::get_load_dlm(p.c_str()); }},
        {"pfm", [](const std::string& p) { return Image::get_load_pfm(p.c_str()); }},
        {"tif", [](const std::string& p) { return Image::get_load_tiff(p.c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const ProcessResult result =
            test::runProgram(TANDREL_BINARY, argsFor("out", c.format), dir.path());
        // Stops the test here, as the loaders below need the four files to exist.
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> names = test::mapFileNames("out", c.format);
        for (int m = 0; m < 4; ++m) {
            const std::string& name = names[m];
            EXPECT_TRUE(sameBits(c.load(dir / name), *maps[m])) << name;
        }
    }
}

TEST(LibraryFormats, CimgzIsCompressed) {
    TempDir dir;
    writeFrames(dir, 64, 64);
    ASSERT_EQ(test::runProgram(TANDREL_BINARY, argsFor("out", "cimgz"), dir.path()).exitStatus, 0);
    const std::vector<char> bytes = test::readBytes(dir / "out_int.cimgz");
    // The header is text, and 40 bytes reach past its type line into the line with the dimensions.
    const std::string header(bytes.begin(), bytes.begin() + 40);
    EXPECT_NE(header.find("64 64 1 1 #"), std::string::npos) << header;  // "#": zlib data follows
}

// Every format in the table, with converter programs planted on PATH that
// leave a mark when run: none may be called.
TEST(LibraryFormats, NoFormatRunsAnOutsideProgram) {
    TempDir dir;
    writeFrames(dir, 8, 6);
    const std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::create_directory(bin);
    for (const char* program :
         {"convert", "magick", "gm", "gzip", "gunzip", "medcon", "ffmpeg", "dcraw", "which"}) {
        const std::filesystem::path script = bin / program;
        // The temporary stream closes at the end of this statement, so the script is complete
        // before anything can run it.
        std::ofstream(script) << "#!/bin/sh\ntouch '" << (dir / "ran-") << program << "'\n";
        // A newly written file has no execute permission, and a search of PATH would not run it.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::istringstream formats(supportedFormatList());
    std::string format;
    int checked = 0;
    // Splits at commas and drops the blanks before each name: "a, b" gives "a", then "b". At the
    // end of the list getline fails and the loop stops.
    while (std::getline(formats >> std::ws, format, ',')) {
        SCOPED_TRACE(format);
        const ProcessResult result = test::runProgram(TANDREL_BINARY, argsFor("out", format),
                                                      dir.path(), "PATH='" + bin.string() + "'");
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        for (const std::string& name : test::mapFileNames("out", format)) {
            EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
        }
        ++checked;
    }
    // Guards against an empty or wrongly split list, with which the loop would check almost
    // nothing and still pass.
    EXPECT_GE(checked, 20);
    for (const std::string& name : dir.list()) EXPECT_NE(name.rfind("ran-", 0), 0u) << name;
}

// A file-size limit stops each kind of writer part-way: the tool's own, the
// library's stream writers (libjpeg would end the process on a failed write)
// and libtiff, which writes by name.
TEST(LibraryFormats, FailedWriteIsOneErrorLineAndLeavesNothing) {
    TempDir dir;
    // Written by the test process itself, so the limit below does not touch the input. At 128 x
    // 128 a map is 65536 bytes of raw floats, far above that limit.
    writeFrames(dir, 128, 128);
    for (const char* format : {"exr", "npy", "jpg", "png", "tif", "pfm", "cimgz"}) {
        SCOPED_TRACE(format);
        // The shell counts the 4 in blocks of 512 or 1024 bytes, so a file may grow to 2 or 4 KiB.
        const ProcessResult result =
            test::runProgram(TANDREL_BINARY, argsFor("out", format), dir.path(), "ulimit -f 4");
        // Passing the size limit raises SIGXFSZ, which ends a process by default; the binary has
        // to survive it and report the failed write instead.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 2);
        // rfind from position 0 can match only at the start, so this is a prefix test that leaves
        // the rest of the message open.
        EXPECT_EQ(result.err.rfind(std::string("tandrel: out_int.") + format + ": cannot write", 0),
                  0u)
            << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(dir.list().size(), 4u);  // the frames alone: no map, no temporary file
    }
}

}  // namespace
}  // namespace tandrel
