// A picture of a set of maps: each map in its colour scale beside a bar that
// shows the scale, its unit and how many values are NaN or infinite.
#pragma once

#include "tandrel/maps/map_names.hpp"
#include "tandrel/input/frames.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

namespace tandrel {

// The values a colour scale spans.
struct ColourRange {
    enum class Kind {
        Spread,         // low < high
        Constant,       // every finite value is low (== high)
        NoFiniteValue,  // nothing to scale: every value is NaN or infinite
    };
    Kind kind = Kind::NoFiniteValue;
    double low = 0;
    double high = 0;
};

// The default scale: from the `lowFraction` to the `highFraction` quantile of
// the finite values (linear between neighbours, as numpy's percentile), so a
// few extreme pixels (a bright spot, the near end of a 1/d^2 falloff) do not
// squeeze every other pixel into one end of the scale. When those quantiles
// coincide but the values do not (a flat map with a few outliers), the scale
// spans the finite minimum to maximum instead.
ColourRange percentileRange(std::span<const float> values, double lowFraction = 0.01,
                            double highFraction = 0.99);

// 0..1 along the scale, clamped; 0.5 for a constant scale.
double scalePosition(const ColourRange& range, double value);

// One map to draw.
struct PreviewMap {
    MapName name;
    Image values;
    std::string unit;                        // shown in the title; empty: frame units
    std::optional<ColourRange> chosenRange;  // overrides the map's default scale
};

using Picture = cimg_library::CImg<unsigned char>;

// Panels in two columns, in the order given, and below them a legend with
// the NaN colour and `caption`. Every map must have the size of the first.
Picture drawPreview(std::span<const PreviewMap> maps, const std::string& caption);

// The colour of a map's scale at `position` (0..1, clamped) as the preview
// draws it: a thumbnail elsewhere uses the same colours.
std::array<unsigned char, 3> mapColour(std::string_view mapWord, double position);

// The PNG bytes of `picture`; throws Failure naming `path`.
std::string encodePng(const Picture& picture, const std::string& path);

// The colour that marks NaN and infinite values; no scale contains it.
inline constexpr unsigned char kNotFiniteColour[3] = {255, 0, 255};

// What tandrel-preview does: reads every map of the family's name table that
// exists as "<outputBase><suffix>.<format>", draws them, and writes the
// picture (PNG) through one output set. Throws Failure.
struct PreviewRequest {
    std::string outputBase;
    std::string format = "cimg";
    std::optional<std::pair<int, int>> rawSize;
    std::vector<std::pair<std::string, ColourRange>> ranges;  // map word, range
    std::string picturePath;
    bool sync = false;
};
void writePreview(const PreviewRequest& request);

}  // namespace tandrel
