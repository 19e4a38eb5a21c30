// tandrel-preview: the four maps of one tandrel run as one PNG picture, a
// 2x2 panel of intensity, amplitude, phase and depth, each with its colour
// scale and unit; NaN and infinite values are drawn in magenta.
#include <CImg.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Map = cimg_library::CImg<float>;
using Picture = cimg_library::CImg<unsigned char>;
using Colour = std::array<unsigned char, 3>;

constexpr Colour kNotFinite = {255, 0, 255};  // in none of the colour scales below
constexpr Colour kInk = {0, 0, 0};
constexpr Colour kPaper = {255, 255, 255};
constexpr int kFontHeight = 16;
// A larger map is shrunk and a smaller one enlarged to fit this box with its proportions kept, so
// a picture stays about the same size whatever the maps measure.
constexpr int kMaxShownWidth = 320;
constexpr int kMaxShownHeight = 240;
constexpr int kBarWidth = 14;
constexpr int kMargin = 12;
constexpr int kLabelWidth = 84;

const char* const kUsage =
    "usage: tandrel-preview [--size WxH] <output> [format] <picture.png>\n"
    "Draws the maps <output>_int.<format>, _amp, _phase and _depth, as written by\n"
    "tandrel, into one PNG. Formats: cimg (default), cimgz, npy, exr, and raw\n"
    "(which needs --size, the width and height of the maps).\n";

// Its text is shown to the user as it stands. run() rethrows it untouched, while exceptions of
// other types first get the path of the map put before them.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw Failure(path + ": " + reason);
}

// ---- reading the maps ------------------------------------------------------

Map loadRaw(const std::string& path, int width, int height) {
    // run() leaves width at 0 when no --size was given, and a raw file holds nothing else to take
    // its shape from.
    if (width <= 0) fail(path, "raw maps need --size WxH");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, std::strerror(errno));
    Map map(width, height, 1, 1);
    in.read(reinterpret_cast<char*>(map.data()), static_cast<std::streamsize>(map.size() * 4));
    // Both directions are checked: gcount() catches a file that is too short, and peek() one with
    // bytes left over. A 320x240 map has to be exactly 307200 bytes.
    if (in.gcount() != static_cast<std::streamsize>(map.size() * 4) || in.peek() != EOF) {
        fail(path, "size is not " + std::to_string(width) + "x" + std::to_string(height) +
                       " 32-bit floats");
    }
    return map;
}

// NumPy's array file: a little-endian float32 2-D array in C order.
Map loadNpy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, std::strerror(errno));
    char magic[8] = {};
    in.read(magic, 8);
    // Only the six signature bytes are compared. The next two hold the format version, and the
    // first of them decides below how wide the header length is.
    if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) fail(path, "not a NumPy array file");
    std::size_t length = 0;
    // Version 1 stores the header length in two bytes, later versions in four, low byte first. The
    // bytes 0x76 0x00 give a length of 118.
    const int lengthBytes = magic[6] == 1 ? 2 : 4;
    for (int i = 0; i < lengthBytes; ++i) length |= std::size_t(std::uint8_t(in.get())) << (8 * i);
    std::string header(length, '\0');
    in.read(header.data(), static_cast<std::streamsize>(length));
    // The header is the text of a Python dict, matched here in the exact spelling NumPy writes. A
    // read cut short leaves the stream failed, which the same test catches.
    if (!in || header.find("'descr': '<f4'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos) {
        fail(path, "not a float32 array in C order");
    }
    int height = 0, width = 0;
    const std::size_t shape = header.find("'shape': (");
    // NumPy gives rows first, so "(240, 320)" means height 240 and width 320. A 1-D shape such as
    // "(320,)" fills only one number and is rejected.
    if (shape == std::string::npos ||
        std::sscanf(header.c_str() + shape, "'shape': (%d, %d)", &height, &width) != 2 ||
        width <= 0 || height <= 0) {
        fail(path, "not a 2-D array");
    }
    Map map(width, height, 1, 1);
    // CImg keeps a single-channel 2-D image row by row with x running fastest, the same as C
    // order, so the data goes in without reordering.
    in.read(reinterpret_cast<char*>(map.data()), static_cast<std::streamsize>(map.size() * 4));
    if (in.gcount() != static_cast<std::streamsize>(map.size() * 4)) fail(path, "truncated");
    return map;
}

// The first channel of an OpenEXR file ("Y" as tandrel writes it).
Map loadExr(const std::string& path) {
    Imf::InputFile file(path.c_str());
    const Imath::Box2i window = file.header().dataWindow();
    const int width = window.max.x - window.min.x + 1;
    const int height = window.max.y - window.min.y + 1;
    const Imf::ChannelList& channels = file.header().channels();
    if (channels.begin() == channels.end()) fail(path, "no channel");
    Map map(width, height, 1, 1);
    Imf::FrameBuffer frameBuffer;
    // OpenEXR finds pixel (x, y) by its absolute coordinates, so the base is moved back by the
    // window's origin. With a window starting at (10, 20) and 100 pixels wide, that is (10 + 2000)
    // * 4 = 8040 bytes.
    char* origin = reinterpret_cast<char*>(map.data()) -
                   (std::ptrdiff_t(window.min.x) + std::ptrdiff_t(window.min.y) * width) * 4;
    // Asking for FLOAT makes OpenEXR convert half or uint channels while reading, so the map is
    // 32-bit float whatever type the file stores.
    frameBuffer.insert(channels.begin().name(),
                       Imf::Slice(Imf::FLOAT, origin, 4, std::size_t(width) * 4));
    file.setFrameBuffer(frameBuffer);
    file.readPixels(window.min.y, window.max.y);
    return map;
}

// The lower-case copy only chooses the loader. The path was built by run() with the format as
// typed, so "EXR" opens a file ending in ".EXR". Width and height matter to raw maps alone.
Map loadMap(const std::string& path, const std::string& format, int width, int height) {
    std::string lower = format;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "raw") return loadRaw(path, width, height);
    if (lower == "npy") return loadNpy(path);
    if (lower == "exr") return loadExr(path);
    if (lower == "cimg" || lower == "cimgz" || lower.empty()) {
        Map map = Map::get_load_cimg(path.c_str());
        if (map.depth() != 1 || map.spectrum() != 1) fail(path, "not a single 2-D map");
        return map;
    }
    throw Failure("unsupported map format '" + format + "' (cimg, cimgz, npy, exr, raw)");
}

// ---- drawing ---------------------------------------------------------------

Colour mix(Colour a, Colour b, double t) {
    Colour c;
    // The bytes are promoted to int before the subtraction, so a falling channel gives a negative
    // step and not a wrapped one. From 0 to 255 at t = 0.5 gives 127.5, rounded to 128.
    for (int i = 0; i < 3; ++i) c[i] = static_cast<unsigned char>(std::lround(a[i] + (b[i] - a[i]) * t));
    return c;
}

// A colour scale through evenly spaced anchors, t in 0..1.
Colour throughAnchors(const std::vector<Colour>& anchors, double t) {
    const double position = std::clamp(t, 0.0, 1.0) * double(anchors.size() - 1);
    // With 5 anchors, t = 0.6 gives position 2.4: anchors 2 and 3 mixed at 0.4. At t = 1 the
    // position is 4, and the cap at 3 keeps i + 1 in the list while the mix weight of 1 yields the
    // last anchor. At least two anchors are needed.
    const std::size_t i = std::min(std::size_t(position), anchors.size() - 2);
    return mix(anchors[i], anchors[i + 1], position - double(i));
}

struct Scale {
    const char* title;
    const char* unit;
    std::vector<Colour> anchors;
    bool fixedRange;  // phase: always -pi..pi, and the scale wraps round
    // Used as given only when fixedRange is set; otherwise drawPanel() replaces them, in its own
    // copy, with the range of the map.
    double low, high;
};

// The order has to match the suffixes in run(), because maps and scales are paired by index. Phase
// starts and ends on the same grey, so that -pi and pi, which are the same angle, look alike.
std::vector<Scale> scales() {
    const double pi = std::numbers::pi;
    return {
        {"intensity", "frame units", {{0, 0, 0}, {255, 255, 255}}, false, 0, 0},
        {"amplitude", "frame units",
         {{0, 0, 0}, {150, 20, 0}, {250, 120, 0}, {255, 230, 60}, {255, 255, 255}}, false, 0, 0},
        {"phase", "rad",
         {{40, 40, 40}, {50, 110, 220}, {235, 235, 235}, {220, 110, 40}, {40, 40, 40}}, true, -pi, pi},
        {"depth", "m",
         {{0, 0, 130}, {0, 90, 255}, {0, 220, 220}, {240, 240, 0}, {255, 90, 0}, {130, 0, 0}},
         false, 0, 0},
    };
}

void drawText(Picture& canvas, int x, int y, const std::string& text) {
    // The text goes in as an argument to "%s" because CImg treats its text parameter as a printf
    // format; a percent sign in a file name would otherwise be taken as a conversion.
    canvas.draw_text(x, y, "%s", kInk.data(), kPaper.data(), 1.0f, kFontHeight, text.c_str());
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

struct Panel {
    Picture picture;
    // Counted on the map itself, before it is resized for display.
    long notFinite = 0;
};

// One map in its colour scale beside a bar that shows the scale.
Panel drawPanel(const Map& map, Scale scale, int shownWidth, int shownHeight) {
    Panel panel;
    // The range comes from finite values only, since one infinity would flatten the rest of the
    // map to a single colour. The first finite value sets both ends, which is what the flag is
    // for.
    if (!scale.fixedRange) {
        bool any = false;
        for (float v : map) {
            if (!std::isfinite(v)) continue;
            scale.low = any ? std::min(scale.low, double(v)) : v;
            scale.high = any ? std::max(scale.high, double(v)) : v;
            any = true;
        }
        // A constant map would give 0/0 in the colouring below. One that is 2 everywhere gets the
        // range 2 to 3 and is drawn in the lowest colour; a map with no finite value keeps 0 and
        // gets 0 to 1.
        if (scale.high <= scale.low) scale.high = scale.low + 1.0;
    }
    Picture coloured(map.width(), map.height(), 1, 3);
    cimg_forXY(map, x, y) {
        const float v = map(x, y);
        Colour c = kNotFinite;
        if (std::isfinite(v)) {
            c = throughAnchors(scale.anchors, (v - scale.low) / (scale.high - scale.low));
        } else {
            ++panel.notFinite;
        }
        for (int i = 0; i < 3; ++i) coloured(x, y, 0, i) = c[i];
    }
    coloured.resize(shownWidth, shownHeight, 1, 3, 1);  // nearest: a lone NaN stays visible

    const int top = kFontHeight + 8;
    // For a map shown 320 wide this is 320 + 12 + 14 + 6 + 84 = 436. It depends only on the shown
    // size, so the four panels of a preview come out equal, as drawPreview() relies on.
    const int width = shownWidth + kMargin + kBarWidth + 6 + kLabelWidth;
    panel.picture.assign(width, top + shownHeight + 4, 1, 3).fill(255);
    std::string title = std::string(scale.title) + " [" + scale.unit + "]";
    if (panel.notFinite > 0) title += "  " + std::to_string(panel.notFinite) + " NaN/inf";
    drawText(panel.picture, 0, 2, title);
    panel.picture.draw_image(0, top, coloured);

    const int barX = shownWidth + kMargin;
    for (int y = 0; y < shownHeight; ++y) {
        const Colour c = throughAnchors(scale.anchors, 1.0 - double(y) / (shownHeight - 1));
        panel.picture.draw_rectangle(barX, top + y, barX + kBarWidth - 1, top + y, c.data());
    }
    // The overload that takes a line pattern draws just the outline; without the pattern the call
    // would fill the bar and hide the colours.
    panel.picture.draw_rectangle(barX, top, barX + kBarWidth - 1, top + shownHeight - 1,
                                 kInk.data(), 1.0f, ~0U);
    const int labelX = barX + kBarWidth + 6;
    drawText(panel.picture, labelX, top, number(scale.high));
    drawText(panel.picture, labelX, top + (shownHeight - kFontHeight) / 2,
             number((scale.low + scale.high) / 2));
    drawText(panel.picture, labelX, top + shownHeight - kFontHeight, number(scale.low));
    return panel;
}

Picture drawPreview(const std::array<Map, 4>& maps, const std::string& name) {
    // The first map sets the size for all four, which run() has checked to be equal. 640x480 gives
    // 0.5 and is shown as 320x240; 100x300 gives 0.8 and is shown as 80x240.
    const double fit = std::min(double(kMaxShownWidth) / maps[0].width(),
                                double(kMaxShownHeight) / maps[0].height());
    // A very narrow map could round to nothing: 1x10000 has a fit of 0.024, and 0.024 rounds to 0,
    // so one pixel is kept.
    const int shownWidth = std::max(1, int(std::lround(maps[0].width() * fit)));
    const int shownHeight = std::max(1, int(std::lround(maps[0].height() * fit)));
    const std::vector<Scale> all = scales();
    std::array<Panel, 4> panels;
    for (int m = 0; m < 4; ++m) panels[m] = drawPanel(maps[m], all[m], shownWidth, shownHeight);

    const int panelWidth = panels[0].picture.width();
    const int panelHeight = panels[0].picture.height();
    const int legend = kFontHeight + 12;
    // For panels of 436x268 the canvas is 908x600: two panels and three margins each way, plus 28
    // rows at the bottom for the legend.
    Picture canvas(2 * panelWidth + 3 * kMargin, 2 * panelHeight + 3 * kMargin + legend, 1, 3);
    canvas.fill(255);
    for (int m = 0; m < 4; ++m) {
        // m % 2 is the column and m / 2 the row, so phase, with m = 2, lands at the lower left.
        canvas.draw_image(kMargin + (m % 2) * (panelWidth + kMargin),
                          kMargin + (m / 2) * (panelHeight + kMargin), panels[m].picture);
    }
    const int y = canvas.height() - legend;
    canvas.draw_rectangle(kMargin, y + 2, kMargin + kFontHeight - 1, y + 1 + kFontHeight,
                          kNotFinite.data());
    drawText(canvas, kMargin + kFontHeight + 6, y + 2,
             "NaN or infinite      " + name + "  (" + std::to_string(maps[0].width()) + "x" +
                 std::to_string(maps[0].height()) + ")");
    return canvas;
}

int run(std::vector<std::string> args) {
    int width = 0, height = 0;
    // --size is recognised only as the first argument. It is removed once read, so the positions
    // counted below are the same with and without it.
    if (args.size() >= 2 && args[0] == "--size") {
        char x = 0;
        if (std::sscanf(args[1].c_str(), "%d%c%d", &width, &x, &height) != 3 || x != 'x' ||
            width <= 0 || height <= 0) {
            throw Failure("invalid --size '" + args[1] + "' (give WxH, such as 320x240)");
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 2 || args.size() > 3) {
        std::cerr << kUsage;
        return 1;
    }
    const std::string base = args[0];
    const std::string format = args.size() == 3 ? args[1] : "cimg";
    const std::string picture = args.back();

    std::array<Map, 4> maps;
    const char* const suffixes[] = {"_int.", "_amp.", "_phase.", "_depth."};
    for (int m = 0; m < 4; ++m) {
        const std::string path = base + suffixes[m] + format;
        // The order of the handlers matters: Failure is itself a std::exception, and the second
        // handler would prefix it again. Errors thrown by CImg or OpenEXR are turned into a
        // Failure that names the map.
        try {
            maps[m] = loadMap(path, format, width, height);
        } catch (const Failure&) {
            throw;
        } catch (const std::exception& e) {
            fail(path, e.what());
        }
        // The first map is compared with itself and passes. Equal sizes are what lets
        // drawPreview() take its layout from maps[0].
        if (!maps[m].is_sameXY(maps[0])) fail(path, "differs in size from the intensity map");
    }
    const std::size_t slash = base.rfind('/');
    const Picture canvas =
        drawPreview(maps, slash == std::string::npos ? base : base.substr(slash + 1));
    try {
        canvas.save_png(picture.c_str());
    } catch (const std::exception&) {
        fail(picture, "cannot write");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Mode 0 stops CImg from printing its own report when it throws; the exception still arrives,
    // and the handler below prints the one message. The exit status is 1 for wrong usage and 2 for
    // a failure.
    cimg_library::cimg::exception_mode(0);
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::string message = e.what();
        std::replace(message.begin(), message.end(), '\n', ' ');
        std::cerr << "tandrel-preview: " << message << "\n";
        return 2;
    }
}
