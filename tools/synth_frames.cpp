// synth-frames: writes the four raw phase frames of a synthetic continuous-wave
// ToF scene with a known range map, in many OpenEXR layouts, so that a phase
// to depth converter can be checked against ground truth.

#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfDeepScanLineOutputPart.h>
#include <ImfFrameBuffer.h>
#include <ImfFloatAttribute.h>
#include <ImfHeader.h>
#include <ImfStringAttribute.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfTiledOutputFile.h>
#include <ImfTiledOutputPart.h>
#include <half.h>

#include <CImg.h>

#include "corner_scene.hpp"
#include "step_scene.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <complex>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numeric>
#include <numbers>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Imath::Box2i;
using Imath::V2i;
using std::numbers::pi;

// Every conversion between phase and range here divides by this value. A decoder using 299792458
// m/s instead would read each depth about 0.07 percent short, which would look like a scale error
// in the converter.
constexpr double kLight = 300000000.0;  // m/s, the exact value the converter uses
// The wall scene's largest noise-free sample is 0.5 + 0.35 = 0.85, stored as 51000. A full-scale
// 1.0, as in the alpha channel, becomes 60000, so noise has room above it.
constexpr double kUintScale = 60000.0;  // uint full scale, leaves headroom below 65535
// Its unambiguous range is 3e8 / (2 * 2e7) = 7.5 m, the length depthScale() compares other ranges
// with.
constexpr double kRefFrequency = 2e7;   // the scene is laid out for this frequency

// Y and R store the sample in one channel. Rgba adds halved copies in G and B, so a reader that
// picks the wrong channel gets half the signal, though its phase would still come out the same.
enum class ChannelMode { Rgba, R, Y };
enum class SceneKind { Wall, Steps, Corner, CornerBall };

// The files frames are written as (--format).
enum class FrameFormat { Exr, Npy, FloatTiff, Png16, Tiff16, Raw16, Raw12Packed, RawFloat };
// Looked up by pickName(). The names are those of --format and not the file extensions: u16, u12p
// and f32 share the extension .raw, and both TIFF kinds end in .tif.
constexpr std::pair<std::string_view, FrameFormat> kFrameFormats[] = {
    {"exr", FrameFormat::Exr},          {"npy", FrameFormat::Npy},
    {"tif", FrameFormat::FloatTiff},    {"png16", FrameFormat::Png16},
    {"tif16", FrameFormat::Tiff16},     {"u16", FrameFormat::Raw16},
    {"u12p", FrameFormat::Raw12Packed}, {"f32", FrameFormat::RawFloat},
};

// Filled and cross-checked by parseOptions(), then passed around as const. The functions below
// rely on those checks and do not repeat them, so a new combination of options needs its check
// there.
struct Options {
    int width = 320, height = 240;
    Imf::PixelType type = Imf::FLOAT;
    ChannelMode channels = ChannelMode::Rgba;
    Imf::Compression compression = Imf::ZIP_COMPRESSION;
    // Tells an explicit --compression zip from the default one: --deep replaces the default by
    // zips, but an explicit zip with --deep is an error.
    bool compressionGiven = false;
    // A non-zero tileW is the test for a tiled file throughout; tileH is set together with it.
    int tileW = 0, tileH = 0;  // 0: scanline file
    Imf::LevelMode levels = Imf::ONE_LEVEL;
    int offX = 0, offY = 0;
    // Used only while `frequencies` is empty; stepFrequencies() and depthScale() make that choice.
    double frequency = kRefFrequency;
    double noise = 0.0;
    double shotNoise = 0.0;
    // Kept in the order given, which sets the order of the exposures, of the noise stream and of
    // the moving scene's time slots.
    std::vector<std::uint64_t> frequencies;  // several: one exposure per frequency
    std::uint32_t seed = 1;
    bool multipart = false, deep = false, subsample = false, help = false;
    bool bounce = true;  // the corner scenes' one-bounce paths
    SceneKind scene = SceneKind::Wall;
    // Holds a value only with --motion, and its presence selects the moving path in generate().
    std::optional<step_scene::Motion> motion;
    // Kept apart from `motion` because --box-albedo may come before --motion, when there is no
    // Motion to write it into yet. The two are merged once the arguments are read.
    std::optional<double> boxAlbedo;
    std::string depthOut, truthOut, prefix;
    // --phases: the frames' shifts in degrees; empty: 0, 90, 180 and 270.
    std::vector<double> phases;
    // Any value but Exr bypasses the OpenEXR writer, so type, channels, compression and offset
    // have no effect on those files.
    FrameFormat format = FrameFormat::Exr;
};

// Printed as it stands by --help. The scene's constants, the defaults and the limits are repeated
// here by hand, so a change to makeScene(), makeStepScene() or Options needs the same change in
// this text.
constexpr std::string_view kHelp = R"(Usage: synth-frames [options] OUTPREFIX

Writes the four raw phase frames of a synthetic continuous-wave ToF scene (a
tilted wall 3-7 m away and a sphere whose nearest point is 0.5 m away) as
OUTPREFIX_0.exr .. OUTPREFIX_3.exr; frame k is sampled at phase shift k*90 deg:
  F_k = B + A*cos(phi + k*pi/2),  phi = 4*pi*f*d/c,  c = 300000000 m/s
so atan2(F3-F1, F0-F2), wrapped into [0, 2*pi), times c/(4*pi*f) gives d, the
range along the pixel's ray. A falls off as 1/d^2 (clamped to 0.015..0.35) and
B (0.45..0.5) exceeds A, so samples are never negative.

Camera: an ideal pinhole (no distortion) seeing 60 degrees across the longer
side, looking down +z, x right, y down: fx = fy = max(W,H)/2 / tan(30 deg),
principal point (W/2 - 0.5, H/2 - 0.5) with pixel centres at whole
coordinates, as tandrel-cloud takes --intrinsics (--fov 60 when W >= H).
Scene, at 20 MHz: a wall, the plane z = 3.5 + 0.61 x (m), albedo 0.8, and in
front of it a sphere of radius 0.22 m centred at (-0.12, 0.05, 0.70), albedo
0.9; distances are scaled as --frequency and --frequencies say. Every frame
carries both as the string attributes synth:camera, synth:intrinsics
("FX,FY,CX,CY") and synth:scene, and the scale as the float synth:depthScale.

Options:
  --size WxH            frame size (default 320x240)
  --type half|float|uint  pixel type of every channel (default float); half
                        and float values lie in [0, 1], uint values are
                        scaled by 60000 and rounded
  --channels rgba|r|y   rgba: R = sample, G = B = sample/2, A = 1;
                        r: R only; y: Y only (default rgba)
  --compression none|rle|zips|zip|piz|pxr24|b44|b44a|dwaa|dwab
                        (default zip, or zips with --deep); lossy: pxr24
                        for float, b44/b44a for half, dwaa/dwab for both
  --tiled TW[xTH]       write TW x TH tiles instead of scanlines (TH = TW)
  --levels one|mipmap|ripmap
                        resolution levels of a tiled file (default one);
                        each smaller level holds the top-left corner of the
                        frame, not a filtered copy
  --offset X,Y          data window origin, may be negative (default 0,0);
                        the display window stays 0..W-1 x 0..H-1
  --frequency HZ        modulation frequency (default 2e7). Scene distances
                        are scaled by 2e7/HZ so every range stays inside
                        c/(2*HZ) (7.5 m at 20 MHz); the frames are thus the
                        same for any HZ, only the true depths change
  --noise SIGMA         std dev of Gaussian noise added to each sample, in
                        half/float units (default 0); results clamp at 0
  --shot-noise K        shot noise: Gaussian noise of std dev K*sqrt(sample)
                        added to each sample as well (default 0)
  --frequencies F1,F2[,F3]
                        one exposure of the same scene per frequency (whole
                        hertz), as OUTPREFIX_f<hertz>_0.exr .. _3.exr; the
                        scene is scaled to stay within c/(2*f0), f0 the
                        frequencies' greatest common divisor, so it reaches
                        past each single frequency's range (--frequency is
                        then ignored); the noise continues from one
                        frequency's frames to the next
  --seed N              noise seed, 0..4294967295 (default 1)
  --multipart           two-part file: part "frame" holds the frame, part
                        "preview" a checkerboard of up to 64x64 in R
  --deep                deep scanline file, one sample per pixel
                        (compression none, rle or zips only)
  --subsample           store the sample channel (R or Y) with 2x2 sampling,
                        keeping the top-left pixel of each block; needs even
                        W, H, X and Y; not with --tiled or --deep
  --depth-out FILE      also write the true range of every pixel as W*H
                        little-endian float32, row by row, no header
                        (with --scene steps: the depth of the pixel's centre)
  --scene wall|steps|corner|corner-ball
                        wall (default): the scene above. steps: depth edges
                        for judging which pixels to believe, in metres
                        whatever the frequency: a wall tilted from 1.5 m
                        (top) to 7 m (bottom), a sphere 0.3-1.2 m, boxes
                        facing the camera at 1.0 m and 2.5 m; albedo rho
                        0.2-1.0 (a smooth texture); A = 400*rho/d^2 and
                        B = 50 + A in frame units (use --type float); each
                        pixel the mean of 4x4 noise-free sub-samples, then
                        --noise per sample. corner: two walls at 45 degrees
                        meeting in an edge 2.5 m ahead, from 1.5 m above the
                        camera to a floor 1 m below it, the floor between
                        them, each back to the camera's plane; Lambertian,
                        albedo 0.8 times a smooth texture, a point light at
                        the camera; the direct path (A = 400*rho*cos/d^2)
                        plus the one-bounce paths over patches of at most
                        5 cm of every other surface, those out of view too;
                        B = 50 plus every path's amplitude; metres whatever
                        the frequency. corner-ball: the same with a ball of
                        radius 0.4 m on the floor in the corner
  --bounce 0|1          the corner scenes' one-bounce paths (default 1); 0
                        renders the direct path alone
  --truth-out PREFIX    with --scene steps: PREFIX_min.raw and PREFIX_max.raw,
                        the least and greatest depth of each pixel's
                        sub-samples, and PREFIX_flying.raw, 1 where the
                        noise-free mixed depth at some frequency lies more
                        than 5 cm from every sub-sample's depth (float32 as
                        --depth-out); with the corner scenes
                        PREFIX_f<hertz>_error.raw per frequency instead, the
                        noise-free single-frequency depth minus the direct
                        path's (m), both taken modulo c/(2f); with --motion
                        also each frequency's motion error,
                        PREFIX_motion.raw (one frequency) or
                        PREFIX_motion_f<hertz>.raw: the noise-free depth of
                        the moving frames minus that of the frozen scene's,
                        taken into (-c/4f, c/4f]
  --motion S,Z          with --scene steps: the moving scene, the step scene
                        and an untextured box (0.16 x 0.30 of the frame,
                        its top at 0.35 of the height, albedo 0.9) at 1.6 m,
                        its left edge at 0.30 of the width at time 0, moving
                        sideways by S pixels and away by Z metres per frame
                        time (either may be negative or 0). Frame k of the
                        i-th frequency is taken over the times [4i+k, 4i+k+1):
                        each pixel the mean of its 4x4 sub-samples at 4
                        instants spread over that time, then the noise. The
                        truth (--depth-out, --truth-out) is the scene frozen
                        at the middle of the capture (t = 2 for one
                        frequency, 2 per frequency in all)
  --box-albedo RHO      the moving box's albedo, 0 < RHO <= 1 (default 0.9)
  --phases DEGREES      the frames' phase shifts, comma-separated, three or
                        more (default 0,90,180,270): frame k is sampled at
                        the k-th shift, F_k = B + A*cos(phi + theta_k), and
                        written as OUTPREFIX_<k>.<ext> (k from 0)
  --format exr|npy|tif|png16|tif16|u16|u12p|f32
                        the frames' files (default exr, with the options
                        above): npy and tif 32-bit floats; png16 and tif16
                        16-bit grey and u16 raw little-endian 16-bit, each
                        sample rounded to the nearest whole number and
                        clamped to 0..65535; u12p raw MIPI CSI-2 RAW12 (two
                        samples in three bytes; even width), clamped to
                        0..4095; f32 raw little-endian floats. Use --type
                        float and a scene in frame units (--scene steps)
                        for the whole-number formats
  --help                print this help and exit
)";

// Every error of this program's own goes through here as an exception, which main() turns into one
// line on stderr and exit status 1.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }
// Being [[noreturn]], it lets pickName() end without a return value after its loop.
[[noreturn]] void bad(std::string_view what, std::string_view s) {
    fail("bad " + std::string(what) + " '" + std::string(s) + "'");
}

// from_chars rejects signs, blanks and locale quirks, so the whole text must be the number.
template <class T>
T parseNumber(std::string_view s, std::string_view what, T lo, T hi) {
    // T follows from the limits passed in: whole limits parse an int and reject "1.5", while
    // double limits also accept "2e7". A leading minus is read for signed types, which --offset
    // and --motion need; a leading plus is not.
    T v{};
    const char* end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, v);
    // p == end rejects trailing text such as "12px", and the error code covers overflow of T.
    bool ok = !s.empty() && ec == std::errc{} && p == end;
    // from_chars reads "inf" and "nan" as valid doubles. NaN would also pass the range test below,
    // since both comparisons with it are false.
    if constexpr (std::is_floating_point_v<T>) ok = ok && std::isfinite(v);
    if (!ok || v < lo || v > hi) bad(what, s);
    return v;
}

// Splits at the first separator only. In "1x2x3" the second part is "2x3", which parseNumber()
// then rejects. Both views point into the caller's text, so that text must outlive them.
std::pair<std::string_view, std::string_view> splitAt(std::string_view s, char sep,
                                                      std::string_view what) {
    const auto pos = s.find(sep);
    if (pos == std::string_view::npos) bad(what, s);
    return {s.substr(0, pos), s.substr(pos + 1)};
}

// Name tables for pickName(). The array size is deduced there, so adding a name needs no count to
// be changed.
constexpr std::pair<std::string_view, Imf::PixelType> kTypes[] = {
    {"half", Imf::HALF}, {"float", Imf::FLOAT}, {"uint", Imf::UINT}};
constexpr std::pair<std::string_view, ChannelMode> kChannelModes[] = {
    {"rgba", ChannelMode::Rgba}, {"r", ChannelMode::R}, {"y", ChannelMode::Y}};
constexpr std::pair<std::string_view, Imf::Compression> kCompressions[] = {
    {"none", Imf::NO_COMPRESSION},   {"rle", Imf::RLE_COMPRESSION},
    {"zips", Imf::ZIPS_COMPRESSION}, {"zip", Imf::ZIP_COMPRESSION},
    {"piz", Imf::PIZ_COMPRESSION},   {"pxr24", Imf::PXR24_COMPRESSION},
    {"b44", Imf::B44_COMPRESSION},   {"b44a", Imf::B44A_COMPRESSION},
    {"dwaa", Imf::DWAA_COMPRESSION}, {"dwab", Imf::DWAB_COMPRESSION}};
constexpr std::pair<std::string_view, SceneKind> kScenes[] = {
    {"wall", SceneKind::Wall},
    {"steps", SceneKind::Steps},
    {"corner", SceneKind::Corner},
    {"corner-ball", SceneKind::CornerBall}};
constexpr std::pair<std::string_view, Imf::LevelMode> kLevelModes[] = {
    {"one", Imf::ONE_LEVEL}, {"mipmap", Imf::MIPMAP_LEVELS}, {"ripmap", Imf::RIPMAP_LEVELS}};

// A linear search with exact, case-sensitive comparison. It returns the value of the first match
// and throws through bad() when there is none.
template <class T, std::size_t N>
T pickName(std::string_view s, std::string_view what,
           const std::pair<std::string_view, T> (&names)[N]) {
    for (const auto& [name, value] : names)
        if (s == name) return value;
    bad(what, s);
}

// Whole hertz, two or three of them, all different.
std::vector<std::uint64_t> parseFrequencyList(std::string_view list) {
    std::vector<std::uint64_t> frequencies;
    while (true) {
        // Without a comma this is npos, and substr() then takes the rest of the text. An empty
        // item, as in "2e7,," or after a trailing comma, reaches parseNumber() as empty text and
        // is rejected.
        const auto comma = list.find(',');
        const double hertz = parseNumber(list.substr(0, comma), "--frequencies", 1.0, 1e12);
        if (std::floor(hertz) != hertz) bad("--frequencies (whole hertz)", list);
        frequencies.push_back(std::uint64_t(hertz));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // Duplicates are looked for in a sorted copy, because the given order must be returned. Two
    // equal frequencies would also produce the same file names.
    std::vector<std::uint64_t> sorted = frequencies;
    std::sort(sorted.begin(), sorted.end());
    if (frequencies.size() < 2 || frequencies.size() > 3 ||
        std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        fail("--frequencies needs 2 or 3 different frequencies");
    return frequencies;
}

// c / (2 f0), f0 the frequencies' greatest common divisor.
double jointRange(const std::vector<std::uint64_t>& frequencies) {
    // Starting at 0 works because gcd(0, f) is f. An empty list would leave 0 here and divide by
    // it, so callers test for that first.
    std::uint64_t common = 0;
    for (const std::uint64_t f : frequencies) common = std::gcd(common, f);
    return kLight / (2.0 * double(common));
}

// Reads the arguments in one pass and checks combinations afterwards, so the order of options does
// not matter. A repeated option overwrites its earlier value, and --help returns at once, before
// the checks and with no OUTPREFIX needed.
Options parseOptions(int argc, char** argv) {
    // With these limits the data window's far edge is at most 1000000000 + 16383, which still fits
    // an int.
    constexpr int kMaxSide = 16384, kMaxOffset = 1000000000;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it, so call it once per option. As the value is
        // consumed here, "--offset -10,5" is not mistaken for an option. The view points into argv
        // and stays valid for the whole run.
        auto val = [&]() -> std::string_view {
            if (i + 1 >= argc) fail("option " + arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help") {
            o.help = true;
            return o;
        } else if (arg == "--multipart") {
            o.multipart = true;
        } else if (arg == "--deep") {
            o.deep = true;
        } else if (arg == "--subsample") {
            o.subsample = true;
        } else if (arg == "--size") {
            const auto [w, h] = splitAt(val(), 'x', "--size");
            o.width = parseNumber(w, "--size width", 1, kMaxSide);
            o.height = parseNumber(h, "--size height", 1, kMaxSide);
        } else if (arg == "--type") {
            o.type = pickName(val(), arg, kTypes);
        } else if (arg == "--channels") {
            o.channels = pickName(val(), arg, kChannelModes);
        } else if (arg == "--compression") {
            o.compression = pickName(val(), arg, kCompressions);
            o.compressionGiven = true;
        } else if (arg == "--tiled") {
            const std::string_view v = val();
            // "64" gives 64x64 tiles and "64x32" gives tiles 64 wide and 32 high.
            const auto [tw, th] = v.find('x') == v.npos ? std::pair{v, v} : splitAt(v, 'x', arg);
            o.tileW = parseNumber(tw, "--tiled width", 1, kMaxSide);
            o.tileH = parseNumber(th, "--tiled height", 1, kMaxSide);
        } else if (arg == "--levels") {
            o.levels = pickName(val(), arg, kLevelModes);
        } else if (arg == "--offset") {
            const auto [x, y] = splitAt(val(), ',', arg);
            o.offX = parseNumber(x, "--offset x", -kMaxOffset, kMaxOffset);
            o.offY = parseNumber(y, "--offset y", -kMaxOffset, kMaxOffset);
        } else if (arg == "--frequency") {
            o.frequency = parseNumber(val(), arg, 1.0, 1e12);
        } else if (arg == "--noise") {
            o.noise = parseNumber(val(), arg, 0.0, 1e6);
        } else if (arg == "--shot-noise") {
            o.shotNoise = parseNumber(val(), arg, 0.0, 1e6);
        } else if (arg == "--frequencies") {
            o.frequencies = parseFrequencyList(val());
        } else if (arg == "--seed") {
            // T is named here because the two limits have different types. It also makes a
            // negative seed fail to parse.
            o.seed = parseNumber<std::uint32_t>(val(), arg, 0, UINT32_MAX);
        } else if (arg == "--scene") {
            o.scene = pickName(val(), arg, kScenes);
        } else if (arg == "--motion") {
            const auto [sideways, away] = splitAt(val(), ',', arg);
            o.motion = step_scene::Motion{parseNumber(sideways, "--motion S", -1e3, 1e3),
                                          parseNumber(away, "--motion Z", -1e3, 1e3)};
        } else if (arg == "--box-albedo") {
            // The range check admits 0, so it is excluded separately. movingSceneAt() marks points
            // outside the box with a negative albedo and so needs the box's own to be
            // non-negative.
            o.boxAlbedo = parseNumber(val(), arg, 0.0, 1.0);
            if (*o.boxAlbedo <= 0.0) bad(arg, "0");
        } else if (arg == "--phases") {
            const std::string_view list = val();
            // A second --phases replaces the first list; without the clear its shifts would be
            // appended.
            o.phases.clear();
            for (std::size_t at = 0;;) {
                const std::size_t comma = list.find(',', at);
                // On the last item comma is npos, so comma - at is a huge count that substr() cuts
                // to the end of the text.
                o.phases.push_back(
                    parseNumber(list.substr(at, comma - at), "--phases shift", -1e6, 1e6));
                if (comma == std::string_view::npos) break;
                at = comma + 1;
            }
            // A sample has three unknowns, offset, amplitude and phase, so fewer than three shifts
            // cannot determine the depth.
            if (o.phases.size() < 3) fail("--phases needs three or more shifts");
        } else if (arg == "--format") {
            o.format = pickName(val(), arg, kFrameFormats);
        } else if (arg == "--bounce") {
            o.bounce = parseNumber(val(), arg, 0, 1) == 1;
        } else if (arg == "--truth-out") {
            o.truthOut = val();
            if (o.truthOut.empty()) fail("option --truth-out needs a file name prefix");
        } else if (arg == "--depth-out") {
            o.depthOut = val();
            if (o.depthOut.empty()) fail("option --depth-out needs a file name");
        } else if (arg.size() > 1 && arg[0] == '-') {
            fail("unknown option '" + arg + "'");
        } else if (arg.empty() || !o.prefix.empty()) {
            fail("unexpected argument '" + arg + "'");
        } else {
            o.prefix = arg;
        }
    }
    if (o.prefix.empty()) fail("missing OUTPREFIX (try --help)");
    // The packer takes samples in pairs, and an even width keeps each pair within one row.
    if (o.format == FrameFormat::Raw12Packed && o.width % 2 != 0)
        fail("--format u12p needs an even width");
    if (o.format != FrameFormat::Exr && (o.multipart || o.deep || o.tileW || o.subsample))
        fail("--multipart, --deep, --tiled and --subsample are OpenEXR layouts (--format exr)");
    // The truth files are made from sub-samples or phasors, neither of which the wall scene has.
    if (!o.truthOut.empty() && o.scene == SceneKind::Wall)
        fail("--truth-out needs --scene steps, corner or corner-ball");
    if (o.motion && o.scene != SceneKind::Steps) fail("--motion needs --scene steps");
    // The moving path is written for four frames per frequency: its time slots are 4i + k and its
    // motion error comes from cleanDepth(), which needs the 0, 90, 180 and 270 degree frames.
    if (o.motion && (!o.phases.empty() || o.format != FrameFormat::Exr))
        fail("--motion writes four OpenEXR frames (no --phases or --format)");
    if (o.boxAlbedo && !o.motion) fail("--box-albedo needs --motion");
    if (o.motion && o.boxAlbedo) o.motion->albedo = *o.boxAlbedo;
    if (o.deep && o.tileW) fail("--deep writes scanlines and cannot be combined with --tiled");
    if (o.levels != Imf::ONE_LEVEL && !o.tileW) fail("--levels needs --tiled");
    // OpenEXR only accepts the per-scanline codecs for deep data.
    if (o.deep && !o.compressionGiven) o.compression = Imf::ZIPS_COMPRESSION;
    // Relies on OpenEXR's order of the enumerators: none, rle and zips come first, and the codecs
    // that pack several lines or lose data follow.
    if (o.deep && o.compression > Imf::ZIPS_COMPRESSION)
        fail("--deep supports compression none, rle or zips only");
    if (o.subsample && (o.tileW || o.deep))
        fail("--subsample cannot be combined with --tiled or --deep");
    // Sampled channels need the data window origin and size divisible by the sampling rate.
    if (o.subsample && (o.width % 2 || o.height % 2 || o.offX % 2 || o.offY % 2))
        fail("--subsample needs even width, height and offset (got " + std::to_string(o.width) +
             "x" + std::to_string(o.height) + " at " + std::to_string(o.offX) + "," +
             std::to_string(o.offY) + ")");
    return o;
}

// Each scene kind fills its own group of fields and leaves the others empty; only depth is common
// to all three. frameSignal() recognizes the kind by which group is filled, so a maker must not
// fill a second group.
struct Scene {
    std::vector<double> depth;      // metres along the ray, after frequency scaling
    std::vector<double> amplitude;  // A, in half/float sample units
    std::vector<double> ambient;    // B
    // The step scene: each pixel's sub-samples (kSubSamples of them), whose
    // samples are averaged.
    std::vector<double> subDepth, subAmplitude;
    // The corner scenes: per frequency (in the order of `hertz`), each
    // pixel's noise-free phasor, the sum over its paths of a e^{j 2 pi f L / c};
    // and the sum of the paths' amplitudes.
    std::vector<double> hertz;
    // Indexed as phasor[frequency][pixel]. The phase of each number is 4 pi f d / c for the direct
    // path, since L is the way out and back, and its size is the amplitude.
    std::vector<std::vector<std::complex<double>>> phasor;
    std::vector<double> signal;
};

using step_scene::kSubSamples;

// The scene is laid out for kRefFrequency (within 7.5 m); it is stretched to
// the range of the frequency, or to the joint range of several.
double depthScale(const Options& o) {
    if (o.frequencies.empty()) return kRefFrequency / o.frequency;
    return jointRange(o.frequencies) / (kLight / (2.0 * kRefFrequency));
}

// Pinhole camera with 60 degrees across the longer side, looking down +z.
// The wall tilts about the vertical axis so its range grows from left to right;
// the constants keep even a square image's corners below 7 m.
Scene makeScene(const Options& o) {
    const int w = o.width, h = o.height;
    // Half the longer side is seen under 30 degrees, so 320 pixels give 160 / tan(30 deg), about
    // 277.1 pixels.
    const double focal = 0.5 * std::max(w, h) / std::tan(pi / 6);
    const double wallZ = 3.5, wallTilt = 0.61;  // plane z = wallZ + wallTilt * x
    const double cx = -0.12, cy = 0.05, cz = 0.70, radius = 0.22;
    const double wallNorm = std::hypot(wallTilt, 1.0);
    const std::size_t n = std::size_t(w) * std::size_t(h);
    Scene s;
    s.depth.resize(n);
    s.amplitude.resize(n);
    s.ambient.resize(n);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The pixel's centre relative to the image centre, in units of the focal length. This
            // equals (x - (w/2 - 0.5)) / focal, the principal point written to the header, so the
            // two must change together.
            const double u = (x + 0.5 - 0.5 * w) / focal, v = (y + 0.5 - 0.5 * h) / focal;
            const double len = std::sqrt(u * u + v * v + 1.0);
            // A unit vector, which makes t below a range along the ray rather than a z coordinate.
            const double rx = u / len, ry = v / len, rz = 1.0 / len;
            // Solves t*rz = wallZ + wallTilt * t*rx. The divisor stays positive, since rx/rz is
            // below tan(30 deg) = 0.577 in size and 0.61 * 0.577 is about 0.35. At the image
            // centre t is 3.5 m.
            double t = wallZ / (rz - wallTilt * rx);
            double cosine = (rz - wallTilt * rx) / wallNorm, albedo = 0.8;
            // With a unit ray, |t*r - c|^2 = radius^2 has the roots b -/+ sqrt(disc), where b is
            // the ray's reach to the point closest to the sphere's centre. A negative disc means
            // the ray misses.
            const double b = rx * cx + ry * cy + rz * cz;
            const double disc = b * b - (cx * cx + cy * cy + cz * cz - radius * radius);
            if (disc >= 0.0) {
                // The smaller root is the side facing the camera. The camera lies outside the
                // sphere, its centre being about 0.71 m away against a radius of 0.22 m.
                const double ts = b - std::sqrt(disc);
                if (ts > 0.0 && ts < t) {
                    t = ts;
                    // The hit point minus the centre, divided by the radius, is the outward
                    // normal. The ray runs against it, so the minus sign makes the cosine positive
                    // on the visible side.
                    cosine =
                        -(rx * (ts * rx - cx) + ry * (ts * ry - cy) + rz * (ts * rz - cz)) / radius;
                    albedo = 0.9;
                }
            }
            const std::size_t i = std::size_t(y) * w + x;
            // Brightness follows the unscaled scene so sample levels do not depend on HZ.
            s.amplitude[i] = std::clamp(albedo * std::max(cosine, 0.0) / (t * t), 0.015, 0.35);
            // Ambient rises from left to right and stays above 0.45, while the amplitude is
            // clamped to 0.35, so B - A is at least 0.1 and no sample is negative before noise. At
            // the image centre A is 0.8 * 0.854 / 12.25, about 0.056.
            s.ambient[i] = 0.45 + 0.05 * (x + 0.5) / w;
            // Scaling distance with 1/f leaves the phase unchanged: 3.5 m at 20 MHz and 0.7 m at
            // 100 MHz are both 0.467 of a turn.
            s.depth[i] = t * depthScale(o);
        }
    }
    return s;
}

// Leaves amplitude and ambient empty, as frames of this scene are averaged from the sub-samples.
// `depth` is the surface at the pixel's centre and takes no part in the frames; it serves as the
// true range.
Scene makeStepScene(const Options& o) {
    const int w = o.width, h = o.height;
    const std::size_t n = std::size_t(w) * std::size_t(h);
    Scene s;
    s.depth.resize(n);
    s.subDepth.resize(n * kSubSamples);
    s.subAmplitude.resize(n * kSubSamples);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * w + x;
            s.depth[i] = step_scene::at(x + 0.5, y + 0.5, w, h).depth;
            for (int j = 0; j < kSubSamples; ++j) {
                // Each sub-sample keeps its own depth and amplitude. Averaging depths here would
                // lose the mixed pixels, whose error comes from adding signals of different phase.
                const step_scene::Point point = step_scene::subSample(x, y, j, w, h);
                // The sub-samples of pixel i lie side by side, from i * kSubSamples on.
                // frameSignal(), movingSceneAt() and writeStepTruth() index them the same way.
                s.subDepth[i * kSubSamples + j] = point.depth;
                s.subAmplitude[i * kSubSamples + j] =
                    400.0 * point.albedo / (point.depth * point.depth);
            }
        }
    }
    return s;
}

// The moving scene at time t: the still step scene `still` with the box
// placed. Only the box's points are rendered again.
Scene movingSceneAt(const Options& o, const Scene& still, double t) {
    const int w = o.width, h = o.height;
    // A full copy, so that `still` can be used again for the next instant. Pixels the box does not
    // cover keep these values.
    Scene s = still;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * w + x;
            // The albedo of 0 is a placeholder, as just the depth of the result is used. withBox()
            // returns the nearer surface at the pixel's centre.
            s.depth[i] =
                step_scene::withBox({still.depth[i], 0.0}, x + 0.5, y + 0.5, w, h, *o.motion, t)
                    .depth;
            for (int j = 0; j < kSubSamples; ++j) {
                const std::size_t sub = i * kSubSamples + j;
                // The albedo of -1 is a marker: withBox() hands the point back unchanged when the
                // box does not cover it, and a real albedo is never negative. This saves working
                // out the texture again.
                const step_scene::Point point =
                    step_scene::withBox({still.subDepth[sub], -1.0}, step_scene::subX(x, j),
                                        step_scene::subY(y, j), w, h, *o.motion, t);
                // Not negative means the box is in front here, so depth and amplitude are both
                // replaced. At 1.6 m with albedo 0.9 the amplitude is 400 * 0.9 / 2.56, about 141.
                if (point.albedo >= 0.0) {
                    s.subDepth[sub] = point.depth;
                    s.subAmplitude[sub] = 400.0 * point.albedo / (point.depth * point.depth);
                }
            }
        }
    }
    return s;
}

// The distance between two depths on the circle of one frequency's range.
double circularDistance(double a, double b, double range) {
    const double d = std::fmod(std::fabs(a - b), range);
    return std::min(d, range - d);
}

// Declared early because the corner scene and the truth writers below use them.
void writeDepth(const std::string& path, const std::vector<double>& depth);
std::vector<double> stepFrequencies(const Options& o);

// The corner scenes, in metres whatever the frequency.
Scene makeCornerScene(const Options& o) {
    Scene s;
    // The phasors follow this order, and frameSignal() later finds a frequency by exact
    // comparison. That works because generate() takes its frequencies from the same function.
    s.hertz = stepFrequencies(o);
    corner_scene::Render render = corner_scene::render(o.width, o.height, s.hertz,
                                                       o.scene == SceneKind::CornerBall, o.bounce);
    s.depth = std::move(render.depth);
    s.phasor = std::move(render.phasor);
    s.signal = std::move(render.signal);
    return s;
}

// Each frequency's noise-free single-frequency depth minus the direct
// path's, both taken modulo c / (2 f), in (-c / (4 f), c / (4 f)].
void writeCornerTruth(const Options& o, const Scene& s) {
    for (std::size_t f = 0; f < s.hertz.size(); ++f) {
        const double range = kLight / (2.0 * s.hertz[f]);
        std::vector<double> error(s.depth.size());
        for (std::size_t i = 0; i < error.size(); ++i) {
            // std::arg lies in (-pi, pi], so this is a depth in (-range/2, range/2]. It needs no
            // wrapping of its own because the difference is wrapped below.
            const double measured = std::arg(s.phasor[f][i]) / (2.0 * pi) * range;
            // fmod keeps the sign of its first operand, so a negative result is moved up by one
            // range. With a range of 7.5 m, a measured -0.4 and a true 7.0 give -7.4, then 0.1 m.
            double difference = std::fmod(measured - s.depth[i], range);
            if (difference < 0.0) difference += range;
            // The upper half of the circle becomes negative, so a small underestimate shows as
            // -0.1 and not as 7.4.
            error[i] = difference > 0.5 * range ? difference - range : difference;
        }
        char hertz[32];
        std::snprintf(hertz, sizeof hertz, "%.0f", s.hertz[f]);
        writeDepth(o.truthOut + "_f" + hertz + "_error.raw", error);
    }
}

// Least and greatest sub-sample depth, and whether the noise-free mixed
// depth at some frequency lies more than 5 cm from every sub-sample.
void writeStepTruth(const Options& o, const Scene& s) {
    const std::size_t n = s.depth.size();
    std::vector<double> least(n), greatest(n), flying(n, 0.0);
    std::vector<double> frequencies;
    if (o.frequencies.empty()) frequencies.push_back(o.frequency);
    for (const std::uint64_t hertz : o.frequencies) frequencies.push_back(double(hertz));
    for (std::size_t i = 0; i < n; ++i) {
        const double* depth = &s.subDepth[i * kSubSamples];
        const double* amplitude = &s.subAmplitude[i * kSubSamples];
        least[i] = *std::min_element(depth, depth + kSubSamples);
        greatest[i] = *std::max_element(depth, depth + kSubSamples);
        for (const double f : frequencies) {
            // Adds the sub-samples as phasors, which is what the four frames measure after B
            // cancels. Near surfaces weigh more, because the amplitude falls with the square of
            // the depth.
            double re = 0.0, im = 0.0;
            for (int j = 0; j < kSubSamples; ++j) {
                const double phase = 4.0 * pi * f * depth[j] / kLight;
                re += amplitude[j] * std::cos(phase);
                im += amplitude[j] * std::sin(phase);
            }
            const double range = kLight / (2.0 * f);
            // Half a pixel at 1.0 m and half at 2.5 m, of equal albedo, weigh 6.25 to 1. At 20 MHz
            // their phases of 48 and 120 degrees mix to about 56, or 1.17 m, which is on neither
            // surface.
            double mixed = std::atan2(im, re) / (2.0 * pi);
            if (mixed < 0.0) mixed += 1.0;
            mixed *= range;
            // Stays true only if no sub-sample is within 5 cm of the mixed depth. The comparison
            // is circular because mixed is known only modulo the range, while the sub-samples hold
            // full depths.
            bool far = true;
            for (int j = 0; j < kSubSamples; ++j)
                far = far && circularDistance(mixed, depth[j], range) > 0.05;
            // Set by any one frequency and not cleared by another.
            if (far) flying[i] = 1.0;
        }
    }
    writeDepth(o.truthOut + "_min.raw", least);
    writeDepth(o.truthOut + "_max.raw", greatest);
    writeDepth(o.truthOut + "_flying.raw", flying);
}

// Box-Muller on raw engine output: std::normal_distribution differs between
// standard libraries, and a seed should give the same frames everywhere.
double gaussian(std::mt19937& rng) {
    // The added 0.5 keeps u1 strictly between 0 and 1, so the logarithm is finite. The smallest
    // u1, 0.5 / 2^32, bounds the result to about 6.8 standard deviations.
    const double u1 = (double(rng()) + 0.5) / 4294967296.0;
    const double u2 = (double(rng()) + 0.5) / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * pi * u2);
}

// The shift of frame k in radians, with its cosine and sine (exact at the
// four-phase shifts).
struct Shift {
    double radians, cosine, sine;
};
Shift shiftOf(const std::vector<double>& phases, int k) {
    if (phases.empty()) {
        // In floating point cos(pi/2) is about 6e-17 and not 0, so the default shifts use
        // written-out values.
        return {k * pi / 2.0,
                k == 0   ? 1.0
                : k == 2 ? -1.0
                         : 0.0,
                k == 1   ? 1.0
                : k == 3 ? -1.0
                         : 0.0};
    }
    // k must be below phases.size(), which holds when it runs to frameCount().
    const double radians = phases[std::size_t(k)] * (pi / 180.0);
    return {radians, std::cos(radians), std::sin(radians)};
}

// Gives the bound of k for shiftOf() and frameSignal() when the same Options supply the shifts.
int frameCount(const Options& o) { return o.phases.empty() ? 4 : int(o.phases.size()); }

// The noise-free samples of frame k (at the k-th shift of `phases`, or at
// k pi / 2 without any).
std::vector<double> frameSignal(double frequency, const Scene& s, int k,
                                const std::vector<double>& phases = {}) {
    std::vector<double> f(s.depth.size());
    // For scenes without phasors `hertz` is empty and the index stays unused. For the corner
    // scenes the frequency must be one of those the scene was rendered with, bit for bit, or the
    // index runs past the end.
    const std::size_t which =
        std::size_t(std::find(s.hertz.begin(), s.hertz.end(), frequency) - s.hertz.begin());
    // The corner's sample at shift theta: Re(Z e^{j theta}).
    const Shift shift = shiftOf(phases, k);
    const double cosine = shift.cosine;
    const double sine = shift.sine;
    for (std::size_t i = 0; i < f.size(); ++i) {
        double signal = 0.0;
        if (!s.phasor.empty()) {
            const std::complex<double> z = s.phasor[which][i];
            // The bracket is Re(Z e^{j theta}), the real part of the product written out. The
            // paths' summed amplitudes join the constant part, so interference changes the
            // modulation but not the brightness.
            signal = 50.0 + s.signal[i] + (z.real() * cosine - z.imag() * sine);
        } else if (s.subDepth.empty()) {
            // 4 pi and not 2 pi, since the light covers the distance twice. At the wall's centre,
            // 3.5 m at 20 MHz is 168 degrees, so frame 0 reads about 0.475 - 0.055 = 0.42.
            const double phase = 4.0 * pi * frequency * s.depth[i] / kLight;
            signal = s.ambient[i] + s.amplitude[i] * std::cos(phase + shift.radians);
        } else {
            for (int j = 0; j < kSubSamples; ++j) {
                const double a = s.subAmplitude[i * kSubSamples + j];
                const double phase =
                    4.0 * pi * frequency * s.subDepth[i * kSubSamples + j] / kLight;
                // Each sub-sample adds its own offset 50 + a, so the sum is at least 50 per
                // sub-sample whatever the phase.
                signal += 50.0 + a + a * std::cos(phase + shift.radians);
            }
            // A mean of samples, not of depths, as a pixel integrates the light of everything it
            // sees.
            signal /= kSubSamples;
        }
        f[i] = signal;
    }
    return f;
}

// Instants per frame time of the moving scene.
constexpr int kInstants = 4;

// Frame k of the frequency taken i-th in the moving scene, noise-free: the
// mean of its samples at kInstants times spread over [4i + k, 4i + k + 1).
std::vector<double> movingFrameSignal(const Options& o, const Scene& still, double frequency, int i,
                                      int k) {
    std::vector<double> f(still.depth.size(), 0.0);
    for (int m = 0; m < kInstants; ++m) {
        // Instants sit at the middle of equal parts. Frame 0 of the first frequency uses 0.125,
        // 0.375, 0.625 and 0.875; frame 2 of the second starts at 6.125.
        const double t = 4.0 * i + k + (m + 0.5) / kInstants;
        // The shift still follows k alone, so the box moves between the shifts of one depth
        // measurement, and that is the source of the motion error.
        const std::vector<double> instant = frameSignal(frequency, movingSceneAt(o, still, t), k);
        for (std::size_t p = 0; p < f.size(); ++p) f[p] += instant[p];
    }
    for (double& v : f) v /= kInstants;
    return f;
}

// The samples as the camera gives them: read and shot noise added, then
// clamped at 0.
std::vector<double> withNoise(const Options& o, std::vector<double> f, std::mt19937& rng) {
    for (double& v : f) {
        // Shot noise is sized by the noise-free sample, so it is saved before read noise changes
        // v.
        const double signal = v;
        // A sigma of 0 draws nothing. Switching one kind of noise on therefore also changes the
        // numbers the other receives for the same seed.
        if (o.noise > 0.0) v += o.noise * gaussian(rng);
        // Photon noise grows with the light collected: its variance is
        // proportional to the signal.
        if (o.shotNoise > 0.0) v += o.shotNoise * std::sqrt(std::max(signal, 0.0)) * gaussian(rng);
        // With noise large against the signal this clamp cuts the lower tail and raises the mean
        // of dark samples.
        v = std::max(v, 0.0);
    }
    return f;
}

// The four-phase depth of noise-free frames, in [0, c/2f).
std::vector<double> cleanDepth(const std::vector<std::vector<double>>& frames, double frequency) {
    const double range = kLight / (2.0 * frequency);
    std::vector<double> depth(frames[0].size());
    for (std::size_t p = 0; p < depth.size(); ++p) {
        // F3 - F1 is 2A sin(phi) and F0 - F2 is 2A cos(phi), so the offset and the factor 2A drop
        // out of the angle.
        double turns =
            std::atan2(frames[3][p] - frames[1][p], frames[0][p] - frames[2][p]) / (2.0 * pi);
        // atan2 gives -0.5 to 0.5 of a turn; the negative half belongs to depths beyond half the
        // range.
        if (turns < 0.0) turns += 1.0;
        depth[p] = turns * range;
    }
    return depth;
}

// HALF takes 2 bytes; FLOAT and UINT take 4. store() writes exactly this many, so the two must
// agree.
std::size_t pixelSize(Imf::PixelType t) { return t == Imf::HALF ? 2 : 4; }

// Copies bytes with memcpy because dst points into a char buffer, where a typed write would break
// aliasing rules.
void store(Imf::PixelType t, char* dst, double v) {
    if (t == Imf::HALF) {
        const half h{static_cast<float>(v)};
        std::memcpy(dst, &h, sizeof h);
    } else if (t == Imf::FLOAT) {
        const float f = float(v);
        std::memcpy(dst, &f, sizeof f);
    } else {
        // The clamp comes before rounding, so strong noise ends at the largest uint instead of
        // wrapping. A sample of 0.35 is stored as 21000.
        const auto u = std::uint32_t(std::llround(std::clamp(v * kUintScale, 0.0, 4294967295.0)));
        std::memcpy(dst, &u, sizeof u);
    }
}

// One channel's samples, row by row without gaps. `sampling` is the step in both directions, 1 or
// 2 here.
struct Plane {
    std::string name;
    int sampling;
    std::vector<char> bytes;
};

// A sampled plane keeps the top-left pixel of each block, which holds its exact true range.
template <class Value>
Plane makePlane(std::string name, int sampling, Imf::PixelType type, int w, int h, Value value) {
    Plane p{std::move(name), sampling, {}};
    const std::size_t sz = pixelSize(type);
    // Exact only if w and h are multiples of the sampling; otherwise the loops below would visit
    // one more column or row than there is room for. parseOptions() demands even sizes for
    // --subsample.
    p.bytes.resize(std::size_t(w / sampling) * std::size_t(h / sampling) * sz);
    char* dst = p.bytes.data();
    for (int y = 0; y < h; y += sampling)
        for (int x = 0; x < w; x += sampling, dst += sz)
            store(type, dst, value(std::size_t(y) * w + x));
    return p;
}

// OpenEXR addresses pixel (x, y) at base + x/s*xStride + y/s*yStride, so the
// base must point before the buffer when the data window does not start at 0.
char* originShifted(const void* p, const Box2i& dw, int s, std::size_t xStride,
                    std::size_t yStride) {
    // Computed on integers, since a pointer formed outside its array is undefined even if never
    // read. For an offset of 100,20 in a 320-wide float frame the base lies 100*4 + 20*1280 =
    // 26000 bytes early. The divisions are exact because sampled frames have even offsets.
    const auto a = reinterpret_cast<std::intptr_t>(p) -
                   std::intptr_t(dw.min.x / s) * std::intptr_t(xStride) -
                   std::intptr_t(dw.min.y / s) * std::intptr_t(yStride);
    return reinterpret_cast<char*>(a);
}

// Owns the pixel memory while OpenEXR reads from the frame buffers.
struct Pixels {
    Imf::Header header;
    std::vector<Plane> planes;
    std::vector<unsigned> counts;
    std::vector<std::vector<char*>> samples;
    Imf::FrameBuffer flat;
    Imf::DeepFrameBuffer deep;
};

Pixels makePixels(Imf::Header header, std::vector<Plane> planes, Imf::PixelType type, bool deep) {
    // The planes are moved to their final place first, because the slices made below record
    // addresses of their bytes.
    Pixels px{std::move(header), std::move(planes), {}, {}, {}, {}};
    const Box2i dw = px.header.dataWindow();
    const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    const std::size_t sz = pixelSize(type);
    if (deep) {
        // One sample in each pixel. OpenEXR reads the counts through their own slice to learn how
        // many samples each pointer leads to.
        px.counts.assign(std::size_t(w) * h, 1u);
        px.deep.insertSampleCountSlice(Imf::Slice(
            Imf::UINT,
            originShifted(px.counts.data(), dw, 1, sizeof(unsigned), sizeof(unsigned) * w),
            sizeof(unsigned), sizeof(unsigned) * w));
    }
    for (Plane& p : px.planes) {
        // The channel goes into the header as well as the frame buffer. The file is opened with
        // this header, so type and sampling must match the slice.
        px.header.channels().insert(p.name, Imf::Channel(type, p.sampling, p.sampling));
        if (!deep) {
            // Bytes from one stored row to the next: a sampled plane's rows hold half as many
            // values.
            const std::size_t row = sz * std::size_t(w / p.sampling);
            px.flat.insert(
                p.name, Imf::Slice(type, originShifted(p.bytes.data(), dw, p.sampling, sz, row), sz,
                                   row, p.sampling, p.sampling));
            continue;
        }
        // A deep slice points to a table of pointers, one per pixel, and each pointer leads to
        // that pixel's samples. The table is kept in px.samples so that it lives as long as the
        // slice.
        std::vector<char*>& ptrs = px.samples.emplace_back(std::size_t(w) * h);
        for (std::size_t i = 0; i < ptrs.size(); ++i) ptrs[i] = p.bytes.data() + i * sz;
        const std::size_t ps = sizeof(char*);
        // The strides step through the pointer table; sz is the distance between samples within a
        // pixel.
        px.deep.insert(p.name, Imf::DeepSlice(type, originShifted(ptrs.data(), dw, 1, ps, ps * w),
                                              ps, ps * w, sz));
    }
    return px;
}

// Every level of a tiled file from the full-size frame buffer: a smaller level's
// data window is the top-left corner of the full one, so it reads that corner.
template <class Out>
void writeAllLevels(Out& out) {
    for (int ly = 0; ly < out.numYLevels(); ++ly) {
        for (int lx = 0; lx < out.numXLevels(); ++lx) {
            // A mipmap has only the levels with lx == ly, while a ripmap has each combination.
            if (!out.isValidLevel(lx, ly)) continue;
            out.writeTiles(0, out.numXTiles(lx) - 1, 0, out.numYTiles(ly) - 1, lx, ly);
        }
    }
}

// Works for single files and for parts of a multi-part file, which share these member functions.
// The frame buffer must be set before anything is written.
template <class Out, class Buffer>
void writeAll(Out& out, const Buffer& fb, const Imf::Header& h) {
    out.setFrameBuffer(fb);
    // Only the tiled classes have numXTiles(), so this tells tiled from scanline output at compile
    // time. `h` gives the number of lines and goes unused for tiles.
    if constexpr (requires { out.numXTiles(0); })
        writeAllLevels(out);
    else
        out.writePixels(h.dataWindow().max.y - h.dataWindow().min.y + 1);
}

// What the help says of the camera and scene, in the frame itself, so that a
// frame read years later still says how to project it.
void describeCameraAndScene(Imf::Header& header, const Options& o) {
    const double focal = 0.5 * std::max(o.width, o.height) / std::tan(pi / 6);
    char intrinsics[128];
    // 17 significant digits let a double be read back exactly. The centre is half a pixel less
    // than W/2 because whole coordinates mark pixel centres: 159.5 for a width of 320.
    std::snprintf(intrinsics, sizeof intrinsics, "%.17g,%.17g,%.17g,%.17g", focal, focal,
                  0.5 * o.width - 0.5, 0.5 * o.height - 0.5);
    header.insert("synth:camera",
                  Imf::StringAttribute("ideal pinhole, 60 degrees across the longer side, "
                                       "looking down +z, x right, y down, no distortion"));
    header.insert("synth:intrinsics", Imf::StringAttribute(intrinsics));
    header.insert("synth:scene",
                  Imf::StringAttribute("at 20 MHz: wall z = 3.5 + 0.61 x m (albedo 0.8); sphere "
                                       "r 0.22 m at (-0.12, 0.05, 0.70) m (albedo 0.9); distances "
                                       "times synth:depthScale"));
    // Stored as float, so a reader gets the scale to about seven digits.
    header.insert("synth:depthScale", Imf::FloatAttribute(float(depthScale(o))));
}

Pixels framePixels(const Options& o, const std::vector<double>& f) {
    const int w = o.width, h = o.height;
    // The display window stays at the origin and only the data window moves, so a reader that
    // confuses the two shows itself with --offset.
    Imf::Header hdr(Box2i(V2i(0, 0), V2i(w - 1, h - 1)),
                    Box2i(V2i(o.offX, o.offY), V2i(o.offX + w - 1, o.offY + h - 1)));
    hdr.compression() = o.compression;
    // A header without a tile description cannot be opened by the tiled classes.
    if (o.tileW) hdr.setTileDescription(Imf::TileDescription(o.tileW, o.tileH, o.levels));
    // The type must be set for deep data and for parts of a multi-part file. A plain file is left
    // without it.
    if (o.deep)
        hdr.setType(Imf::DEEPSCANLINE);
    else if (o.multipart)
        hdr.setType(o.tileW ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    if (o.multipart) hdr.setName("frame");
    describeCameraAndScene(hdr, o);

    const int s = o.subsample ? 2 : 1;
    // These lambdas refer to f, which is fine because makePlane() calls them before it returns.
    auto sample = [&](std::size_t i) { return f[i]; };
    std::vector<Plane> planes;
    if (o.channels == ChannelMode::Y) {
        planes.push_back(makePlane("Y", s, o.type, w, h, sample));
    } else {
        planes.push_back(makePlane("R", s, o.type, w, h, sample));
        if (o.channels == ChannelMode::Rgba) {
            // Dimming keeps the ratios between frames, so a depth from G or B alone agrees up to
            // rounding. G, B and A stay at full resolution even when R is sampled.
            auto dim = [&](std::size_t i) { return f[i] * 0.5; };
            planes.push_back(makePlane("G", 1, o.type, w, h, dim));
            planes.push_back(makePlane("B", 1, o.type, w, h, dim));
            planes.push_back(makePlane("A", 1, o.type, w, h, [](std::size_t) { return 1.0; }));
        }
    }
    return makePixels(std::move(hdr), std::move(planes), o.type, o.deep);
}

// A second part with unrelated content, so readers must pick the frame part by index.
Pixels previewPixels(const Options& o) {
    const int w = std::min(o.width, 64), h = std::min(o.height, 64);
    // Both parts carry the frame's display window, an attribute OpenEXR wants to be equal across
    // the parts of one file. The data window may differ.
    Imf::Header hdr(Box2i(V2i(0, 0), V2i(o.width - 1, o.height - 1)),
                    Box2i(V2i(0, 0), V2i(w - 1, h - 1)));
    hdr.compression() = o.compression;
    // A flat scanline part even if the frame part is tiled or deep. Part names must differ within
    // a file.
    hdr.setType(Imf::SCANLINEIMAGE);
    hdr.setName("preview");
    // Squares of 8 pixels alternating between 0.1 and 0.9, for instance 0.1 at (0, 0) and 0.9 at
    // (8, 0).
    auto checker = [w](std::size_t i) { return ((i % w) / 8 + (i / w) / 8) % 2 ? 0.9 : 0.1; };
    std::vector<Plane> planes;
    planes.push_back(makePlane("R", 1, o.type, w, h, checker));
    return makePixels(std::move(hdr), std::move(planes), o.type, false);
}

// Picks the writer for the layout; the single-part classes keep plain files free of
// multi-part attributes.
template <class Deep, class Tiled, class Flat, class... Args>
void writePart(const Options& o, const Pixels& px, Args&&... args) {
    if (o.deep) {
        Deep out(args...);
        writeAll(out, px.deep, px.header);
    } else if (o.tileW) {
        Tiled out(args...);
        writeAll(out, px.flat, px.header);
    } else {
        Flat out(args...);
        writeAll(out, px.flat, px.header);
    }
}

void writeFrame(const Options& o, const std::string& path, const std::vector<double>& f) {
    using namespace Imf;
    // Must outlive the writing below, since OpenEXR reads straight from its memory.
    const Pixels px = framePixels(o, f);
    if (!o.multipart)
        return writePart<DeepScanLineOutputFile, TiledOutputFile, OutputFile>(o, px, path.c_str(),
                                                                              px.header);
    const Pixels extra = previewPixels(o);
    // Taken after makePixels(), so both headers already list their channels.
    const Header headers[] = {px.header, extra.header};
    // Declared before the parts so that it is destroyed after them. Part 0 is the frame and part 1
    // the preview, in the order of `headers`.
    MultiPartOutputFile file(path.c_str(), headers, 2);
    writePart<DeepScanLineOutputPart, TiledOutputPart, OutputPart>(o, px, file, 0);
    OutputPart second(file, 1);
    writeAll(second, extra.flat, extra.header);
}

// Little-endian bytes of whole numbers or floats, in files numpy, libpng
// and libtiff users read.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing before the test flushes the buffer, so a full disk is noticed too and not just a
    // path that cannot be opened.
    out.close();
    if (!out) fail("cannot write " + path);
}

std::uint16_t wholeSample(double v, double top) {
    // Rounds first and clamps second, so 65535.4 stays in range instead of wrapping. In the
    // default rounding mode ties go to the even number: 2.5 becomes 2 and 3.5 becomes 4.
    return std::uint16_t(std::clamp(std::nearbyint(v), 0.0, top));
}

// Frame `f` as `base` plus the format's extension.
void writeAnyFrame(const Options& o, const std::string& base, const std::vector<double>& f) {
    const int w = o.width, h = o.height;
    std::string bytes;
    // Appends the low `count` bytes, lowest first, so the files are the same on a host of either
    // byte order.
    const auto put = [&](std::uint64_t value, int count) {
        for (int b = 0; b < count; ++b) bytes.push_back(char((value >> (8 * b)) & 0xffu));
    };
    switch (o.format) {
    case FrameFormat::Exr:
        return writeFrame(o, base + ".exr", f);
    case FrameFormat::Npy: {
        // The shape is (rows, columns), which with fortran_order False matches the row-by-row
        // order of f.
        std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                             std::to_string(h) + ", " + std::to_string(w) + "), }";
        // Ten bytes come before this text, and the whole preamble must be a multiple of 64. The
        // spaces leave one byte for the newline: a text of 70 bytes gets 63 - 80 % 64 = 47 spaces,
        // and 10 + 70 + 47 + 1 = 128.
        header.append(63 - (10 + header.size()) % 64, ' ');
        header += '\n';
        bytes = "\x93NUMPY\x01";
        // The minor version number. It is appended on its own because a zero inside the literal
        // would end the assignment early.
        bytes.push_back('\0');
        // The length counts the spaces and the newline, so it is written after the padding is
        // done.
        put(header.size(), 2);
        bytes += header;
        for (const double v : f) put(std::bit_cast<std::uint32_t>(float(v)), 4);
        return writeBytes(base + ".npy", bytes);
    }
    case FrameFormat::RawFloat:
        for (const double v : f) put(std::bit_cast<std::uint32_t>(float(v)), 4);
        return writeBytes(base + ".raw", bytes);
    case FrameFormat::Raw16:
        for (const double v : f) put(wholeSample(v, 65535), 2);
        return writeBytes(base + ".raw", bytes);
    case FrameFormat::Raw12Packed:
        // byte 0: P0[11:4], byte 1: P1[11:4], byte 2: P1[3:0] << 4 | P0[3:0].
        for (std::size_t i = 0; i < f.size(); i += 2) {
            // Reads two samples at a time, so the total must be even. For 0xABC and 0x123 the
            // bytes are AB, 12 and 3C.
            const unsigned p0 = wholeSample(f[i], 4095), p1 = wholeSample(f[i + 1], 4095);
            bytes.push_back(char(p0 >> 4));
            bytes.push_back(char(p1 >> 4));
            bytes.push_back(char((p1 & 15u) << 4 | (p0 & 15u)));
        }
        return writeBytes(base + ".raw", bytes);
    case FrameFormat::FloatTiff: {
        cimg_library::CImg<float> image(unsigned(w), unsigned(h), 1, 1);
        // A CImg of one slice and one channel is stored row by row, so the linear index is the
        // same as in f.
        for (std::size_t i = 0; i < f.size(); ++i) image[i] = float(f[i]);
        image.save_tiff((base + ".tif").c_str());
        return;
    }
    case FrameFormat::Png16:
    case FrameFormat::Tiff16: {
        cimg_library::CImg<unsigned short> image(unsigned(w), unsigned(h), 1, 1);
        for (std::size_t i = 0; i < f.size(); ++i) image[i] = wholeSample(f[i], 65535);
        if (o.format == FrameFormat::Png16) {
            // The 2 asks for two bytes per sample, which keeps the full 16 bits.
            image.save_png((base + ".png").c_str(), 2);
        } else {
            image.save_tiff((base + ".tif").c_str());
        }
        return;
    }
    }
}

// Used for the depth and for every truth map. The values are narrowed to float, and the file has
// no size in it, so a reader must know W and H.
void writeDepth(const std::string& path, const std::vector<double>& depth) {
    std::string bytes;
    bytes.reserve(depth.size() * 4);
    for (const double d : depth) {
        // Taking the float's bits as a number lets the shifts below fix the byte order.
        const auto u = std::bit_cast<std::uint32_t>(float(d));
        for (int b = 0; b < 4; ++b) bytes.push_back(char((u >> (8 * b)) & 0xffu));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    if (!out) fail("cannot write " + path);
}

// The one place that turns the two frequency options into a list. The scene, the file names and
// the frame loops depend on its order and on its exact values.
std::vector<double> stepFrequencies(const Options& o) {
    if (o.frequencies.empty()) return {o.frequency};
    return {o.frequencies.begin(), o.frequencies.end()};
}

// A single frequency gives "out_", and two give "out_f20000000_" and so on; the frame number
// follows.
std::string framePrefix(const Options& o, double frequency) {
    if (o.frequencies.empty()) return o.prefix + "_";
    return o.prefix + "_f" + std::to_string(std::uint64_t(frequency)) + "_";
}

// The moving scene: each frequency's frames in the order they are taken,
// one noise stream throughout, and with --truth-out each frequency's motion
// error against the scene frozen at `middle`.
void generateMoving(const Options& o, const Scene& still, const Scene& frozen, std::mt19937& rng) {
    const std::vector<double> frequencies = stepFrequencies(o);
    for (std::size_t i = 0; i < frequencies.size(); ++i) {
        std::vector<std::vector<double>> moving, standing;
        // All four frames are made noise-free first, because the motion error must compare clean
        // frames.
        for (int k = 0; k < 4; ++k) {
            moving.push_back(movingFrameSignal(o, still, frequencies[i], int(i), k));
            if (!o.truthOut.empty()) standing.push_back(frameSignal(frequencies[i], frozen, k));
        }
        if (!o.truthOut.empty()) {
            const double range = kLight / (2.0 * frequencies[i]);
            std::vector<double> error = cleanDepth(moving, frequencies[i]);
            const std::vector<double> frozenDepth = cleanDepth(standing, frequencies[i]);
            for (std::size_t p = 0; p < error.size(); ++p) {
                // Wrapped into half a range on either side. With a range of 7.5 m, a moving depth
                // of 7.4 against a frozen 0.1 gives 7.3, then -0.2 m. The second test moves
                // exactly minus half a range to plus half.
                double d = std::fmod(error[p] - frozenDepth[p], range);  // (-range, range)
                if (d > 0.5 * range) d -= range;
                if (d <= -0.5 * range) d += range;
                error[p] = d;
            }
            writeDepth(
                o.truthOut +
                    (o.frequencies.empty()
                         ? std::string("_motion.raw")
                         : "_motion_f" + std::to_string(std::uint64_t(frequencies[i])) + ".raw"),
                error);
        }
        // Noise comes last and in the order of capture. The clean frames are moved out here, so
        // nothing may read `moving` after this loop.
        for (int k = 0; k < 4; ++k)
            writeFrame(o, framePrefix(o, frequencies[i]) + std::to_string(k) + ".exr",
                       withNoise(o, std::move(moving[std::size_t(k)]), rng));
    }
}

void generate(const Options& o) {
    const bool corner = o.scene == SceneKind::Corner || o.scene == SceneKind::CornerBall;
    Scene scene = corner                        ? makeCornerScene(o)
                  : o.scene == SceneKind::Steps ? makeStepScene(o)
                                                : makeScene(o);
    // Saved before `scene` is replaced by the frozen one, as each instant is built from the scene
    // without the box. It stays empty when nothing moves.
    const Scene still = o.motion ? scene : Scene{};
    // The truth of the moving scene is the scene frozen at the capture's middle.
    if (o.motion) scene = movingSceneAt(o, still, 2.0 * double(stepFrequencies(o).size()));
    // One engine for the whole run, so no two frames share their noise and the seed fixes them
    // all.
    std::mt19937 rng(o.seed);
    // The depth file is cheap, so a bad path fails before any frame is written.
    if (!o.depthOut.empty()) writeDepth(o.depthOut, scene.depth);
    // parseOptions() admits a truth prefix just for the corner and step scenes, so what is not a
    // corner has sub-samples.
    if (!o.truthOut.empty()) corner ? writeCornerTruth(o, scene) : writeStepTruth(o, scene);
    // From here `scene` is the frozen scene and `still` the one without the box; the order of the
    // arguments matters.
    if (o.motion) return generateMoving(o, still, scene, rng);
    // One exposure per frequency of the same scene, one noise stream throughout.
    for (const double frequency : stepFrequencies(o))
        for (int k = 0; k < frameCount(o); ++k)
            writeAnyFrame(o, framePrefix(o, frequency) + std::to_string(k),
                          withNoise(o, frameSignal(frequency, scene, k, o.phases), rng));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parseOptions(argc, argv);
        if (o.help) {
            std::cout << kHelp;
            return 0;
        }
        generate(o);
        return 0;
    } catch (const std::exception& e) {
        // OpenEXR's errors derive from std::exception as well and arrive here. Replacing line
        // breaks keeps each report on a single line.
        std::string why = e.what();
        std::replace(why.begin(), why.end(), '\n', ' ');
        std::cerr << "synth-frames: " << why << '\n';
        return 1;
    }
}
