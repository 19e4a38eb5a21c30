// The default colour scale of a preview panel.
#include "tandrel/preview/preview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tandrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

std::vector<float> ramp(float first, int count) {
    std::vector<float> values(count);
    for (int i = 0; i < count; ++i) values[i] = first + float(i);
    return values;
}

std::vector<float> with(std::vector<float> values, std::vector<float> more) {
    values.insert(values.end(), more.begin(), more.end());
    return values;
}

TEST(PercentileRange, TableOfMaps) {
    using Kind = ColourRange::Kind;
    const struct {
        const char* name;
        std::vector<float> values;
        ColourRange expected;
    } cases[] = {
        // 999 values 0..998 and one bright pixel: the 1st and 99th
        // percentiles, linear between neighbours, lie well inside the ramp.
        {"bright spot", with(ramp(0, 999), {1e6f}), {Kind::Spread, 9.99, 989.01}},
        {"ramp through zero", ramp(-500, 1000), {Kind::Spread, -490.01, 489.01}},
        {"NaN and infinities are not values",
         with(ramp(0, 999), {1e6f, kNaN, kInfinity, -kInfinity}),
         {Kind::Spread, 9.99, 989.01}},
        // Equal percentiles while the values differ: the outlier is shown.
        {"flat with one outlier",
         with(std::vector<float>(999, 5.0f), {80.0f}),
         {Kind::Spread, 5.0, 80.0}},
        {"constant", std::vector<float>(50, 2.5f), {Kind::Constant, 2.5, 2.5}},
        {"constant among NaN and infinities",
         {2.5f, kNaN, kInfinity, -kInfinity, 2.5f},
         {Kind::Constant, 2.5, 2.5}},
        {"one value", {-3.0f}, {Kind::Constant, -3.0, -3.0}},
        {"all NaN", {kNaN, kNaN, kNaN}, {Kind::NoFiniteValue, 0, 0}},
        {"only infinities", {kInfinity, -kInfinity}, {Kind::NoFiniteValue, 0, 0}},
        {"empty", {}, {Kind::NoFiniteValue, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ColourRange range = percentileRange(c.values);
        EXPECT_EQ(range.kind, c.expected.kind);
        if (range.kind == Kind::NoFiniteValue) continue;
        EXPECT_NEAR(range.low, c.expected.low, 1e-9);
        EXPECT_NEAR(range.high, c.expected.high, 1e-9);
    }
}

// Intensity falling off as 1/d^2 over a room: a wall 2..6 m away and, in 0.8%
// of the pixels, the edge of a table 0.3..0.5 m from the camera, 100 times
// brighter. Scaled from minimum to maximum, the whole wall would be black.
TEST(PercentileRange, NearObjectsDoNotDarkenTheRestOfAFalloff) {
    std::vector<float> intensity;
    std::vector<float> wall;
    const int pixels = 200 * 100;
    const int near = pixels * 8 / 1000;
    for (int i = 0; i < pixels; ++i) {
        const double distance =
            i < near ? 0.3 + 0.2 * i / near : 2.0 + 4.0 * (i - near) / (pixels - near);
        intensity.push_back(float(1.0 / (distance * distance)));
        if (i >= near) wall.push_back(intensity.back());
    }
    std::nth_element(wall.begin(), wall.begin() + wall.size() / 2, wall.end());
    const double wallMedian = wall[wall.size() / 2];

    const ColourRange chosen = percentileRange(intensity);
    const ColourRange wholeRange = percentileRange(intensity, 0.0, 1.0);
    EXPECT_LT(scalePosition(wholeRange, wallMedian), 0.01);  // what the test guards against
    EXPECT_GT(scalePosition(chosen, wallMedian), 0.1);
    EXPECT_LE(chosen.high, 1.0 / (2.0 * 2.0) + 1e-6);  // the scale ends at the wall's brightest
}

TEST(PercentileRange, PositionsAlongTheScale) {
    const ColourRange spread{ColourRange::Kind::Spread, 10, 20};
    EXPECT_EQ(scalePosition(spread, 10), 0.0);
    EXPECT_EQ(scalePosition(spread, 15), 0.5);
    EXPECT_EQ(scalePosition(spread, 20), 1.0);
    EXPECT_EQ(scalePosition(spread, -1e30), 0.0);  // beyond the ends: the end colours
    EXPECT_EQ(scalePosition(spread, 1e30), 1.0);
    EXPECT_EQ(scalePosition({ColourRange::Kind::Constant, 7, 7}, 7), 0.5);
}

// Flags are categories: a pixel takes the colour of the first reason set in
// it, whatever else is set; a value that is no sum of flag bits is marked as
// not finite.
TEST(FlagsPanel, EachPixelInTheColourOfItsFirstReason) {
    const std::vector<float> flags = {0, 2, 2 + 4, 32, 0.5f, 4};
    PreviewMap map{kFlagsMap, Image(flags.data(), int(flags.size()), 1, 1, 1), "", {}};
    const Picture picture = drawPreview({&map, 1}, "flags");
    // 6x1 is shown 320x64: each pixel a column of about 53; sample the middle
    // of each, below the title.
    std::vector<std::array<unsigned char, 3>> colours;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const int x = 12 + int((i + 0.5) * 320 / flags.size()), y = 12 + 24 + 32;
        colours.push_back({picture(x, y, 0, 0), picture(x, y, 0, 1), picture(x, y, 0, 2)});
    }
    const std::array<unsigned char, 3> notFinite = {kNotFiniteColour[0], kNotFiniteColour[1],
                                                    kNotFiniteColour[2]};
    EXPECT_EQ(colours[1], colours[2]);  // saturated first, low-amplitude hidden
    EXPECT_NE(colours[0], colours[1]);
    EXPECT_NE(colours[1], colours[3]);
    EXPECT_NE(colours[5], colours[1]);
    EXPECT_NE(colours[5], colours[3]);
    EXPECT_EQ(colours[4], notFinite);
    for (const std::size_t i : {0, 1, 3, 5}) EXPECT_NE(colours[i], notFinite) << i;
}

}  // namespace
}  // namespace tandrel
