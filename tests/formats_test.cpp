// Writer selection and the exact bytes of the documented formats.
#include "map_formats.hpp"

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
        {"cimg", "cimg"},     {"", "cimg"},         {"CIMG", "cimg"},  {"raw", "raw"},
        {"txt", "txt"},       {"TXT", "txt"},       {"dlm", "dlm"},    {"a.b.raw", "raw"},
        {"foo.", "cimg"},     {"png", "png"},       {"Tiff", "tiff"},  {"gif", nullptr},
        {"gz", nullptr},      {"xyz", nullptr},     {"raw.xyz", nullptr},
        {"exr", "exr"},       {"EXR", "exr"},       {"npy", "npy"},    {"x.NPY", "npy"},
        {"hdr", nullptr},     {"nii", nullptr},     {"off", nullptr},  {"gif", nullptr},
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
    std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 123456.0f, 1234567.0f, 1e-5f,
                                 1e-4f, 0.0001f, 999999.5f, 3.1415927f, 7.5f,
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::lowest(),
                                 // Exact ties at the seventh digit (half to even), and
                                 // values whose rounding carries into the next power of
                                 // ten, where "%g" may switch between its two styles.
                                 1234565.0f, 1234575.0f, -1234565.0f, 8388605.0f, 2.5e-7f,
                                 9.999995f, 99999.95f, 999999.4f, 9.9999996e-5f, 9.99999e-5f,
                                 0.000999999f, 9.999999e37f, 1e-45f, 123456.5f, 0.1234565f};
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

}  // namespace
}  // namespace tandrel
