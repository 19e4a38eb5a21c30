// Writer selection and the exact bytes of the documented formats.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/family/output_set.hpp"
#include "writers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>

namespace tandrel {
namespace {

// The word goes through formatExtension and then findMapFormat, so the table pins both steps
// together. Only what follows the last dot counts: "a.b.raw" picks raw, while "raw.xyz" is refused
// although it begins with a known name. A trailing dot, as in "foo.", falls back to cimg, and case
// is ignored.
TEST(MapFormats, SelectionByExtension) {
    const struct {
        const char* formatWord;
        const char* writer;  // nullptr: refused
    } cases[] = {
        {"cimg", "cimg"}, {"", "cimg"},     {"CIMG", "cimg"},     {"raw", "raw"},
        {"txt", "txt"},   {"TXT", "txt"},   {"dlm", "dlm"},       {"a.b.raw", "raw"},
        {"foo.", "cimg"}, {"png", "png"},   {"Tiff", "tiff"},     {"gif", nullptr},
        {"gz", nullptr},  {"xyz", nullptr}, {"raw.xyz", nullptr}, {"exr", "exr"},
        {"EXR", "exr"},   {"npy", "npy"},   {"x.NPY", "npy"},     {"hdr", nullptr},
        {"nii", nullptr}, {"off", nullptr}, {"gif", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formatWord);
        const MapFormat* format = findMapFormat(formatExtension(c.formatWord));
        if (c.writer == nullptr) {
            EXPECT_EQ(format, nullptr);
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the pointer.
            ASSERT_NE(format, nullptr);
            EXPECT_EQ(format->name, c.writer);
        }
    }
}

// The reference text. Widening a float to double is exact, so "%g" rounds the very value that
// formatG is given.
std::string printfG(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

// The second argument bounds the string, so text need not end in a null character.
std::string formatted(float value) {
    char text[64];
    return std::string(text, formatG(text, value));
}

// Ties show the rounding: 1234565 is exact as a float and must print as 1.23456e+06 (6 is even),
// while 1234575 goes up to 1.23458e+06. 999999.5 carries into a seventh digit and so turns from
// plain digits into 1e+06.
TEST(MapFormats, TextIsWhatPrintfPrints) {
    std::vector<float> values = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 123456.0f, 1234567.0f, 1e-5f, 1e-4f, 0.0001f, 999999.5f,
        3.1415927f, 7.5f, std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
        std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
        // Exact ties at the seventh digit (half to even), and
        // values whose rounding carries into the next power of
        // ten, where "%g" may switch between its two styles.
        1234565.0f, 1234575.0f, -1234565.0f, 8388605.0f, 2.5e-7f, 9.999995f, 99999.95f, 999999.4f,
        9.9999996e-5f, 9.99999e-5f, 0.000999999f, 9.999999e37f, 1e-45f, 123456.5f, 0.1234565f};
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    // Uniform bit patterns reach every exponent, both signs, subnormals and NaNs, but few of them
    // are everyday numbers; the draws from 0 to 8 below fill that range densely.
    for (int i = 0; i < 1000000; ++i) values.push_back(std::bit_cast<float>(bits(rng)));
    std::uniform_real_distribution<float> depths(0.0f, 8.0f);
    for (int i = 0; i < 200000; ++i) values.push_back(depths(rng));

    std::size_t mismatches = 0;
    for (float value : values) {
        // The right side of && runs only on a mismatch, so every mismatch is counted but only the
        // first five are printed.
        if (formatted(value) != printfG(value) && ++mismatches <= 5) {
            ADD_FAILURE() << std::hexfloat << value << ": " << formatted(value) << " vs "
                          << printfG(value);
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// An exact format needs its reader, and only an exact one has one: a row
// without its reader would be written but never read back.
TEST(MapFormats, EveryExactRowHasItsReaderAndNoOtherDoes) {
    for (const MapFormat& format : mapFormats()) {
        EXPECT_EQ(format.exact(), format.read != nullptr) << format.name;
    }
}

// Every exact format as tandrel writes it, read back by the core's reader:
// the same 32-bit patterns, NaN payloads, signed zeros and subnormals included,
// and what an EXR map says about itself.
TEST(MapFormats, ExactFormatsReadBackBitForBit) {
    const std::vector<float> special = {0.0f,
                                        -0.0f,
                                        1.0f,
                                        -7.5f,
                                        std::numeric_limits<float>::infinity(),
                                        -std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::quiet_NaN(),
                                        std::bit_cast<float>(0x7fc12345u),
                                        std::numeric_limits<float>::denorm_min(),
                                        std::numeric_limits<float>::max(),
                                        3.14159274f,
                                        1e-30f};
    // 4 x 3 pixels hold the twelve special values exactly once each. A smaller map would silently
    // drop the last ones; a larger one repeats them through the modulo.
    Image map(4, 3, 1, 1);
    for (std::size_t i = 0; i < map.size(); ++i) map.data()[i] = special[i % special.size()];
    // The window's corners are inclusive and agree with the map: 100 to 103 is 4 columns, 50 to 52
    // is 3 rows.
    const MapInfo info{"depth", "mm", 30e6, Window{100, 50, 103, 52}, ""};

    test::TempDir dir;
    std::vector<std::string> exact;
    // These words go straight to findMapFormat without formatExtension, so "EXR" shows that the
    // lookup itself ignores case.
    for (const char* word : {"cimg", "cimgz", "raw", "npy", "exr", "tif", "tiff", "pfm", "pnk",
                             "inr", "asc", "csv", "EXR"}) {
        const MapFormat* format = findMapFormat(word);
        ASSERT_NE(format, nullptr) << word;
        EXPECT_TRUE(format->exact()) << word;
        exact.push_back(word);
    }
    for (const char* word : {"txt", "png", "jpg", "bmp", "pgm"}) {
        EXPECT_FALSE(findMapFormat(word)->exact()) << word;
    }
    OutputSet set;
    for (const std::string& word : exact) stageMap(set, dir / ("m." + word), map, info, word);
    // The maps are read back under their final names, so the commit has to come before the loop
    // below.
    set.commit();
    for (const std::string& word : exact) {
        SCOPED_TRACE(word);
        // The size is passed for every format because raw has no header to take it from.
        const LoadedMap loaded = readMap(dir / ("m." + word), std::make_pair(4, 3));
        // A wrong size must stop the test here, since the pixel loop indexes the loaded values by
        // the original's size.
        ASSERT_EQ(loaded.values.width(), 4);
        ASSERT_EQ(loaded.values.height(), 3);
        // Text keeps every number, but a NaN reads back as the default NaN.
        const bool text = word == "asc" || word == "csv";
        for (std::size_t i = 0; i < map.size(); ++i) {
            const float original = map.data()[i];
            const float back = loaded.values.data()[i];
            // Only NaN is relaxed for text; a negative zero must still come back with its sign.
            if (text && std::isnan(original)) {
                EXPECT_TRUE(std::isnan(back)) << "pixel " << i;
            } else {
                // Bits are compared because == would accept 0 for -0 and reject a NaN that came
                // back intact.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(back),
                          std::bit_cast<std::uint32_t>(original))
                    << "pixel " << i;
            }
        }
        const bool describes = word == "exr" || word == "EXR";
        EXPECT_EQ(loaded.info.map, describes ? "depth" : "");
        EXPECT_EQ(loaded.info.unit, describes ? "mm" : "");
        // A frequency that was not recorded reads as NaN, which == cannot detect; comparing the
        // two booleans checks both directions.
        EXPECT_EQ(std::isnan(loaded.info.modulationFrequency), !describes);
        if (describes) {
            EXPECT_EQ(loaded.info.modulationFrequency, 30e6);
            EXPECT_EQ(loaded.info.frameDataWindow.minX, 100);
            EXPECT_EQ(loaded.info.frameDataWindow.maxY, 52);
        }
    }
}

// The bytes `write` puts into a new file opened as the output set opens its
// temporaries (write-only, so a writer cannot read back what it wrote).
std::vector<char> bytesWritten(const std::string& path,
                               const std::function<void(std::FILE*)>& write) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot create " + path);
    write(out);
    EXPECT_FALSE(std::ferror(out)) << path;
    std::fclose(out);
    return test::readBytes(path);
}

// The image library's own writer of a format, where the format is the
// library's: the bytes maps in that format have always had. TIFF's opens
// the file itself.
const std::map<std::string_view, void (*)(const Image&, std::FILE*)> kLibraryWriters = {
    {"pfm", [](const Image& map, std::FILE* out) { map.save_pfm(out); }},
    {"inr", [](const Image& map, std::FILE* out) { map.save_inr(out); }},
    {"asc", [](const Image& map, std::FILE* out) { map.save_ascii(out); }},
    {"csv", [](const Image& map, std::FILE* out) { map.save_dlm(out); }},
    {"pnk", [](const Image& map, std::FILE* out) { map.save_pnk(out); }},
    {"cimgz", [](const Image& map, std::FILE* out) { map.save_cimg(out, true); }},
};

std::optional<std::vector<char>> libraryBytes(std::string_view format, const Image& map,
                                              const std::string& path) {
    if (format.starts_with("tif")) {
        map.save_tiff(path.c_str());
        return test::readBytes(path);
    }
    const auto library = kLibraryWriters.find(format);
    if (library == kLibraryWriters.end()) return std::nullopt;
    return bytesWritten(path, [&](std::FILE* out) { library->second(map, out); });
}

// Every exact and text format: its writer makes the bytes of the image
// library's writer where the format is the library's, and for a format
// written row by row, the rows given one at a time, seven at a time or all at
// once make the bytes of the whole-map writer; over a single pixel, odd
// widths, a map of more than one block of 1 MiB (TIFF's gathering, PFM's
// reversal), and NaN (leading, so that TIFF's smallest and largest value and
// pnk's largest are NaN), infinite, negative-zero and subnormal values, and
// every kind of 32-bit pattern.
TEST(MapFormats, WritersMakeTheImageLibrarysBytesWholeOrRowByRow) {
    const std::vector<float> special = {std::bit_cast<float>(0xffc12345u),
                                        -0.0f,
                                        std::numeric_limits<float>::infinity(),
                                        -std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::quiet_NaN(),
                                        std::numeric_limits<float>::denorm_min(),
                                        -std::numeric_limits<float>::max(),
                                        0.0f,
                                        7.4999995f};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> depths(0.0f, 8.0f);
    std::uniform_int_distribution<std::uint32_t> patterns;
    enum class Values { Depths, WithSpecials, AnyBits };
    const auto mapOf = [&](int width, int height, Values values) {
        Image map(width, height, 1, 1);
        for (std::size_t i = 0; i < map.size(); ++i) {
            map.data()[i] = values == Values::AnyBits ? std::bit_cast<float>(patterns(rng))
                            : values == Values::WithSpecials && i % 5 == 0
                                ? special[(i / 5) % special.size()]
                                : depths(rng);
        }
        return map;
    };
    const struct {
        int width, height;
        Values values;
    } sizes[] = {{1, 1, Values::Depths},       {1, 1, Values::WithSpecials},
                 {3, 2, Values::WithSpecials}, {203, 97, Values::WithSpecials},
                 {1031, 7, Values::Depths},    {517, 613, Values::WithSpecials},
                 {509, 401, Values::AnyBits}};
    const MapInfo info{"depth", "m", 20e6, Window{0, 0, 2, 1}, ""};
    test::TempDir dir;
    for (const MapFormat& format : mapFormats()) {
        if (format.kind == MapKind::Picture) continue;
        for (const auto& size : sizes) {
            const Image map = mapOf(size.width, size.height, size.values);
            SCOPED_TRACE(std::string(format.name) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            const std::vector<char> whole =
                bytesWritten(dir / "whole", [&](std::FILE* out) { format.write(map, info, out); });
            if (const auto library = libraryBytes(format.name, map, dir / "library")) {
                EXPECT_EQ(whole, *library);
            }
            if (!format.rows) continue;
            const std::size_t height = static_cast<std::size_t>(map.height());
            for (const std::size_t group : {std::size_t(1), std::size_t(7), height}) {
                SCOPED_TRACE("groups of " + std::to_string(group) + " rows");
                const std::vector<char> grouped = bytesWritten(dir / "rows", [&](std::FILE* out) {
                    const auto writer = format.rows(map.width(), map.height(), info, out);
                    for (std::size_t row = 0; row < height; row += group) {
                        writer->write(map.data(0, int(row)), std::min(group, height - row));
                    }
                    writer->finish();
                });
                EXPECT_EQ(grouped, whole);
            }
        }
    }
}

// The manual's paragraph on streamed maps names the formats written as the
// rows are made, in the table's order: those with a row writer.
TEST(MapFormats, TheManualNamesTheFormatsWrittenRowByRow) {
    std::ifstream manual(TANDREL_MAPS_PAGE);
    ASSERT_TRUE(manual) << TANDREL_MAPS_PAGE;
    const std::string page{std::istreambuf_iterator<char>(manual), {}};
    const std::size_t start = page.find("**Streamed maps.**");
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = page.find(" holds a band of", start);
    ASSERT_NE(end, std::string::npos);
    const std::string sentence = page.substr(start, end - start);
    std::vector<std::string> listed;
    for (std::size_t at = sentence.find('`'); at != std::string::npos;) {
        const std::size_t close = sentence.find('`', at + 1);
        listed.push_back(sentence.substr(at + 1, close - at - 1));
        at = sentence.find('`', close + 1);
    }
    // The options the paragraph names first are no formats.
    std::erase_if(listed, [](const std::string& word) { return word.starts_with("--"); });
    std::vector<std::string> streamed;
    for (const MapFormat& format : mapFormats()) {
        if (format.rows) streamed.emplace_back(format.name);
    }
    EXPECT_EQ(listed, streamed);
}

TEST(MapFormats, ReaderRefusals) {
    test::TempDir dir;
    // Five floats make 20 bytes, one value short of the 2x3 map asked for below, which needs 6 x 4
    // = 24.
    test::writeBytes(dir / "short.raw", std::vector<char>(4 * 5));
    test::writeBytes(dir / "text.npy", {'h', 'i'});
    const struct {
        std::string path;
        std::optional<std::pair<int, int>> size;
        int status;
        std::string reason;
    } cases[] = {
        {dir / "short.raw", std::make_pair(2, 3), kExitFailure,
         "a map of 2x3 values (24 bytes) cannot fit in the 20 bytes"},
        {dir / "short.raw", std::nullopt, kExitUsage,
         "raw maps have no header: give their size with --size WxH"},
        {dir / "text.npy", std::nullopt, kExitFailure, "not a NumPy array file"},
        {dir / "missing.exr", std::nullopt, kExitFailure, "no such file"},
        {dir / "missing.cimg", std::nullopt, kExitFailure, "no such file"},
        {dir / "map.png", std::nullopt, kExitUsage, "cannot read maps of this format"},
        {dir / "noextension", std::nullopt, kExitUsage, "cannot read maps of this format"},
    };
    // Neither map.png nor noextension exists in the directory, yet both expect the usage status:
    // the format is judged before the file is looked for.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            readMap(c.path, c.size);
            // Reached only when readMap returns normally. An exception of another type is not
            // caught here and fails the test through GoogleTest.
            ADD_FAILURE() << "read";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.subject(), c.path);
            EXPECT_EQ(failure.exitStatus(), c.status);
            // A position of 0 means the reason starts with the expected text; whatever follows it
            // is left open.
            EXPECT_EQ(failure.reason().find(c.reason), 0u) << failure.reason();
        }
    }
}

}  // namespace
}  // namespace tandrel
