// Drawing a set of maps into one picture.
#include "tandrel/preview/preview.hpp"
#include "tandrel/quality/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

namespace {

using Colour = std::array<unsigned char, 3>;

constexpr Colour kInk = {0, 0, 0};
constexpr Colour kPaper = {255, 255, 255};
constexpr Colour kNotFinite = {kNotFiniteColour[0], kNotFiniteColour[1], kNotFiniteColour[2]};
constexpr int kFontHeight = 16;
// Each map is fitted into this box, keeping its shape...
constexpr int kMaxShownWidth = 320;
constexpr int kMaxShownHeight = 240;
// ...unless that would make one side too thin to see or to carry the scale's
// labels: a 4000x10 map is stretched to 320x64 rather than shown as 320x1.
constexpr int kMinShownSide = 64;
constexpr int kBarWidth = 14;
constexpr int kGap = 6;
constexpr int kMargin = 12;

// How each kind of map is coloured. A constant range is the default scale's
// span; maps without one take the 1st..99th percentile of their values.
struct MapStyle {
    std::string_view word;
    std::string_view defaultUnit;
    std::vector<Colour> anchors;  // evenly spaced along the scale
    std::optional<ColourRange> fixedRange;
};

const std::vector<MapStyle>& mapStyles() {
    static const std::vector<MapStyle> styles = {
        {kIntensityMap.word, "frame units", {{0, 0, 0}, {255, 255, 255}}, {}},
        {kAmplitudeMap.word,
         "frame units",
         {{0, 0, 0}, {150, 20, 0}, {250, 120, 0}, {255, 230, 60}, {255, 255, 255}},
         {}},
        // Cyclic: -pi and pi, the same direction, get the same colour.
        {kPhaseMap.word,
         "rad",
         {{40, 40, 40}, {50, 110, 220}, {235, 235, 235}, {220, 110, 40}, {40, 40, 40}},
         ColourRange{ColourRange::Kind::Spread, -std::numbers::pi, std::numbers::pi}},
        {kDepthMap.word,
         "m",
         {{0, 0, 130}, {0, 90, 255}, {0, 220, 220}, {240, 240, 0}, {255, 90, 0}, {130, 0, 0}},
         {}},
        {kResidualMap.word,
         "m",
         {{0, 0, 0}, {70, 20, 110}, {190, 55, 80}, {250, 160, 60}, {255, 250, 190}},
         {}},
        {kValidMap.word,
         "1 valid, 0 not",
         {{170, 30, 30}, {40, 170, 70}},
         ColourRange{ColourRange::Kind::Spread, 0.0, 1.0}},
        {kSigmaMap.word, "m", {{0, 0, 0}, {20, 90, 110}, {90, 200, 160}, {250, 250, 210}}, {}},
        // A probability: its whole range, unlikely red to certain green.
        {kConfidenceMap.word,
         "probability",
         {{170, 30, 30}, {240, 200, 40}, {40, 170, 70}},
         ColourRange{ColourRange::Kind::Spread, 0.0, 1.0}},
        // Flags are drawn as categories (drawFlagsPanel); this scale is for
        // thumbnails drawn elsewhere: the sum of the bits over every value.
        {kFlagsMap.word,
         "sum of flag bits",
         {{235, 235, 235}, {120, 60, 160}, {20, 0, 40}},
         ColourRange{ColourRange::Kind::Spread, 0.0, 127.0}},
    };
    return styles;
}

const MapStyle& styleOf(std::string_view word) {
    const auto& styles = mapStyles();
    const auto found = std::find_if(styles.begin(), styles.end(),
                                    [&](const MapStyle& s) { return s.word == word; });
    return found != styles.end() ? *found : styles.front();
}

Colour mix(Colour a, Colour b, double t) {
    Colour c;
    for (int i = 0; i < 3; ++i) {
        c[i] = static_cast<unsigned char>(std::lround(a[i] + (b[i] - a[i]) * t));
    }
    return c;
}

Colour alongScale(const std::vector<Colour>& anchors, double position) {
    const double scaled = std::clamp(position, 0.0, 1.0) * double(anchors.size() - 1);
    const std::size_t i = std::min(std::size_t(scaled), anchors.size() - 2);
    return mix(anchors[i], anchors[i + 1], scaled - double(i));
}

void drawText(Picture& canvas, int x, int y, const std::string& text) {
    canvas.draw_text(x, y, "%s", kInk.data(), kPaper.data(), 1.0f, kFontHeight, text.c_str());
}

int textWidth(const std::string& text) {
    Picture measured;
    measured.draw_text(0, 0, "%s", kInk.data(), 0, 1.0f, kFontHeight, text.c_str());
    return measured.width();
}

std::string number(double value, int digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// The labels of a scale, top to bottom, with as few digits as keep them
// apart (1000.01 .. 1000.02 must not read "1000" three times).
std::vector<std::string> scaleLabels(const ColourRange& range) {
    switch (range.kind) {
    case ColourRange::Kind::NoFiniteValue:
        return {"no finite value"};
    case ColourRange::Kind::Constant:
        return {"all " + number(range.low, 9)};
    case ColourRange::Kind::Spread:
        break;
    }
    const double middle = range.low + (range.high - range.low) / 2;
    for (int digits = 4;; ++digits) {
        std::vector<std::string> labels = {number(range.high, digits), number(middle, digits),
                                           number(range.low, digits)};
        if ((labels[0] != labels[1] && labels[1] != labels[2]) || digits == 17) return labels;
    }
}

struct Size {
    int width;
    int height;
};

Size shownSize(int width, int height) {
    const double fit = std::min(double(kMaxShownWidth) / width, double(kMaxShownHeight) / height);
    return {std::clamp(int(std::lround(width * fit)), kMinShownSide, kMaxShownWidth),
            std::clamp(int(std::lround(height * fit)), kMinShownSide, kMaxShownHeight)};
}

// The colour of each reason of the flag table, in its order, and of a pixel
// without one.
constexpr Colour kNoFlagColour = {225, 225, 225};
constexpr Colour kFlagColours[] = {
    {0, 0, 0},        // invalid-sample
    {230, 40, 40},    // saturated
    {60, 90, 230},    // low-amplitude
    {240, 170, 0},    // wrap
    {150, 70, 200},   // residual
    {0, 170, 120},    // flying
    {120, 80, 40},    // no-ray
    {140, 200, 40},   // multipath
    {250, 100, 190},  // motion
};
static_assert(std::size(kFlagColours) == std::size(kFlagBits),
              "every reason of the flag table needs its colour in the preview");

// A flags map as categories: each pixel in the colour of the first reason
// (in the table's order) set in it, and beside it the legend: each reason's
// colour, word and the number of pixels it colours. A value that is not a
// sum of the table's bits is drawn as not finite.
Picture drawFlagsPanel(const PreviewMap& map, Size shown) {
    std::vector<long> counts(std::size(kFlagBits) + 1, 0);  // last: no reason
    long notFlags = 0;
    Picture coloured(map.values.width(), map.values.height(), 1, 3);
    cimg_forXY(map.values, x, y) {
        const float v = map.values(x, y);
        Colour c = kNotFinite;
        if (v >= 0 && v <= float(kAllFlags) && v == std::floor(v) &&
            (std::uint32_t(v) & ~kAllFlags) == 0) {
            const std::uint32_t bits = std::uint32_t(v);
            std::size_t reason = 0;
            while (reason < std::size(kFlagBits) && !(bits & kFlagBits[reason].bit)) ++reason;
            ++counts[reason];
            c = reason < std::size(kFlagBits) ? kFlagColours[reason] : kNoFlagColour;
        } else {
            ++notFlags;
        }
        for (int i = 0; i < 3; ++i) coloured(x, y, 0, i) = c[i];
    }
    coloured.resize(shown.width, shown.height, 1, 3, 1);

    std::string title = std::string(map.name.word) + " [first reason set]";
    if (notFlags > 0) title += "  " + std::to_string(notFlags) + " not flags";
    std::vector<std::pair<Colour, std::string>> entries;
    entries.push_back({kNoFlagColour, "none " + std::to_string(counts.back())});
    for (std::size_t reason = 0; reason < std::size(kFlagBits); ++reason) {
        entries.push_back({kFlagColours[reason], std::to_string(kFlagBits[reason].bit) + " " +
                                                     std::string(kFlagBits[reason].word) + " " +
                                                     std::to_string(counts[reason])});
    }
    int labelWidth = 0;
    for (const auto& entry : entries) labelWidth = std::max(labelWidth, textWidth(entry.second));

    const int top = kFontHeight + 8;
    const int swatchX = shown.width + kMargin;
    const int labelX = swatchX + kBarWidth + kGap;
    const int legendHeight = int(entries.size()) * (kFontHeight + 2);
    const int width = std::max(labelX + labelWidth, textWidth(title));
    Picture panel(width, top + std::max(shown.height, legendHeight) + 4, 1, 3, 255);
    drawText(panel, 0, 2, title);
    panel.draw_image(0, top, coloured);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int y = top + int(i) * (kFontHeight + 2);
        panel.draw_rectangle(swatchX, y + 1, swatchX + kBarWidth - 1, y + kFontHeight - 2,
                             entries[i].first.data());
        panel.draw_rectangle(swatchX, y + 1, swatchX + kBarWidth - 1, y + kFontHeight - 2,
                             kInk.data(), 1.0f, ~0U);
        drawText(panel, labelX, y, entries[i].second);
    }
    return panel;
}

// One map in its colour scale beside a bar that shows the scale.
Picture drawPanel(const PreviewMap& map, Size shown) {
    if (map.name.word == kFlagsMap.word && !map.chosenRange) return drawFlagsPanel(map, shown);
    const MapStyle& style = styleOf(map.name.word);
    const ColourRange range = map.chosenRange ? *map.chosenRange
                              : style.fixedRange
                                  ? *style.fixedRange
                                  : percentileRange({map.values.data(), map.values.size()});

    long notFinite = 0;
    Picture coloured(map.values.width(), map.values.height(), 1, 3);
    cimg_forXY(map.values, x, y) {
        const float v = map.values(x, y);
        Colour c = kNotFinite;
        if (std::isfinite(v)) {
            c = alongScale(style.anchors, scalePosition(range, v));
        } else {
            ++notFinite;
        }
        for (int i = 0; i < 3; ++i) coloured(x, y, 0, i) = c[i];
    }
    coloured.resize(shown.width, shown.height, 1, 3, 1);  // nearest: a lone NaN stays visible

    const std::string unit = map.unit.empty() ? std::string(style.defaultUnit) : map.unit;
    std::string title = std::string(map.name.word) + " [" + unit + "]";
    if (notFinite > 0) title += "  " + std::to_string(notFinite) + " NaN/inf";
    const std::vector<std::string> labels = scaleLabels(range);
    int labelWidth = 0;
    for (const std::string& label : labels) labelWidth = std::max(labelWidth, textWidth(label));

    const int top = kFontHeight + 8;
    const int barX = shown.width + kMargin;
    const int labelX = barX + kBarWidth + kGap;
    const int width = std::max(labelX + labelWidth, textWidth(title));
    Picture panel(width, top + shown.height + 4, 1, 3, 255);
    drawText(panel, 0, 2, title);
    panel.draw_image(0, top, coloured);

    const int barHeight = shown.height;
    for (int y = 0; y < barHeight; ++y) {
        const double position =
            range.kind == ColourRange::Kind::Spread ? 1.0 - double(y) / (barHeight - 1) : 0.5;
        const Colour c = range.kind == ColourRange::Kind::NoFiniteValue
                             ? kNotFinite
                             : alongScale(style.anchors, position);
        panel.draw_rectangle(barX, top + y, barX + kBarWidth - 1, top + y, c.data());
    }
    panel.draw_rectangle(barX, top, barX + kBarWidth - 1, top + barHeight - 1, kInk.data(), 1.0f,
                         ~0U);
    if (labels.size() == 3) {
        drawText(panel, labelX, top, labels[0]);
        drawText(panel, labelX, top + (barHeight - kFontHeight) / 2, labels[1]);
        drawText(panel, labelX, top + barHeight - kFontHeight, labels[2]);
    } else {
        drawText(panel, labelX, top + (barHeight - kFontHeight) / 2, labels[0]);
    }
    return panel;
}

}  // namespace

Picture drawPreview(std::span<const PreviewMap> maps, const std::string& caption) {
    const Size shown = shownSize(maps[0].values.width(), maps[0].values.height());
    std::vector<Picture> panels;
    int cellWidth = 0;
    int cellHeight = 0;
    for (const PreviewMap& map : maps) {
        panels.push_back(drawPanel(map, shown));
        cellWidth = std::max(cellWidth, panels.back().width());
        cellHeight = std::max(cellHeight, panels.back().height());
    }

    const int columns = std::min<int>(2, int(panels.size()));
    const int rows = (int(panels.size()) + columns - 1) / columns;
    const std::string legend = "NaN or infinite      " + caption + "  (" +
                               std::to_string(maps[0].values.width()) + "x" +
                               std::to_string(maps[0].values.height()) + ")";
    const int legendX = kMargin + kFontHeight + kGap;
    const int legendHeight = kFontHeight + 12;
    const int width =
        std::max(columns * (cellWidth + kMargin) + kMargin, legendX + textWidth(legend) + kMargin);
    Picture canvas(width, rows * (cellHeight + kMargin) + kMargin + legendHeight, 1, 3, 255);
    for (std::size_t m = 0; m < panels.size(); ++m) {
        canvas.draw_image(kMargin + int(m % columns) * (cellWidth + kMargin),
                          kMargin + int(m / columns) * (cellHeight + kMargin), panels[m]);
    }
    const int y = canvas.height() - legendHeight;
    canvas.draw_rectangle(kMargin, y + 2, kMargin + kFontHeight - 1, y + 1 + kFontHeight,
                          kNotFinite.data());
    drawText(canvas, legendX, y + 2, legend);
    return canvas;
}

std::array<unsigned char, 3> mapColour(std::string_view mapWord, double position) {
    return alongScale(styleOf(mapWord).anchors, position);
}

}  // namespace tandrel
