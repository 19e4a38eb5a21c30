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
#include <limits>
#include <random>

namespace tandrel {
namespace {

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
            ASSERT_NE(format, nullptr);
            EXPECT_EQ(format->name, c.writer);
        }
    }
}

std::string printfG(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

std::string formatted(float value) {
    char text[64];
    return std::string(text, formatG(text, value));
}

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
    for (int i = 0; i < 1000000; ++i) values.push_back(std::bit_cast<float>(bits(rng)));
    std::uniform_real_distribution<float> depths(0.0f, 8.0f);
    for (int i = 0; i < 200000; ++i) values.push_back(depths(rng));

    std::size_t mismatches = 0;
    for (float value : values) {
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
    Image map(4, 3, 1, 1);
    for (std::size_t i = 0; i < map.size(); ++i) map.data()[i] = special[i % special.size()];
    const MapInfo info{"depth", "mm", 30e6, Window{100, 50, 103, 52}, ""};

    test::TempDir dir;
    std::vector<std::string> exact;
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
    set.commit();
    for (const std::string& word : exact) {
        SCOPED_TRACE(word);
        const LoadedMap loaded = readMap(dir / ("m." + word), std::make_pair(4, 3));
        ASSERT_EQ(loaded.values.width(), 4);
        ASSERT_EQ(loaded.values.height(), 3);
        // Text keeps every number, but a NaN reads back as the default NaN.
        const bool text = word == "asc" || word == "csv";
        for (std::size_t i = 0; i < map.size(); ++i) {
            const float original = map.data()[i];
            const float back = loaded.values.data()[i];
            if (text && std::isnan(original)) {
                EXPECT_TRUE(std::isnan(back)) << "pixel " << i;
            } else {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(back),
                          std::bit_cast<std::uint32_t>(original))
                    << "pixel " << i;
            }
        }
        const bool describes = word == "exr" || word == "EXR";
        EXPECT_EQ(loaded.info.map, describes ? "depth" : "");
        EXPECT_EQ(loaded.info.unit, describes ? "mm" : "");
        EXPECT_EQ(std::isnan(loaded.info.modulationFrequency), !describes);
        if (describes) {
            EXPECT_EQ(loaded.info.modulationFrequency, 30e6);
            EXPECT_EQ(loaded.info.frameDataWindow.minX, 100);
            EXPECT_EQ(loaded.info.frameDataWindow.maxY, 52);
        }
    }
}

TEST(MapFormats, ReaderRefusals) {
    test::TempDir dir;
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            readMap(c.path, c.size);
            ADD_FAILURE() << "read";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.subject(), c.path);
            EXPECT_EQ(failure.exitStatus(), c.status);
            EXPECT_EQ(failure.reason().find(c.reason), 0u) << failure.reason();
        }
    }
}

}  // namespace
}  // namespace tandrel
