// Frames in the formats cameras write: OpenEXR, every exact map format,
// 8 and 16-bit PNG, whole-number TIFF and npy, and headerless raw files of
// floats, 16-bit or packed 12-bit samples; any number of frames per
// exposure, one file each or all in one file.
#pragma once

#include "tandrel/family/options.hpp"
#include "tandrel/input/phase_shifts.hpp"
#include "tandrel/input/frames.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel {

// The samples of a raw frame file, row by row.
enum class RawSample {
    Float32,              // f32: little-endian 32-bit floats
    Unsigned16,           // u16: little-endian 16-bit whole numbers
    Unsigned16BigEndian,  // u16be
    Packed12,             // u12p: MIPI CSI-2 RAW12, two samples in three bytes
};

struct RawLayout {
    std::optional<std::pair<int, int>> size;  // --size WxH; required for raw frames
    RawSample sample = RawSample::Float32;    // --sample
    std::optional<std::uint64_t> stride;      // --stride: bytes from one row to the next
    bool operator==(const RawLayout&) const = default;
};

// How a run's frames are given: their shifts, one file per frame or all
// in one, and what raw files hold.
struct FrameSource {
    PhaseShifts shifts = defaultPhaseShifts();
    bool phasesGiven = false;                // --phases
    bool stacked = false;                    // --stacked
    std::vector<std::string> phaseChannels;  // --phase-channels, for a stacked OpenEXR part
    RawLayout raw;
    bool operator==(const FrameSource&) const = default;
};

inline constexpr OptionSpec kPhasesOption{
    "phases", "DEGREES", "0,90,180,270",
    "the frames' phase shifts in degrees, comma-separated, three or more"};
inline constexpr OptionSpec kStackedOption{
    "stacked", "", "", "one file holds every frame: an npy of shape (N, H, W), or an OpenEXR part"};
inline constexpr OptionSpec kPhaseChannelsOption{
    "phase-channels", "NAMES", "",
    "a stacked OpenEXR part's channels, one per shift, comma-separated"};
inline constexpr OptionSpec kRawSizeOption{"size", "WxH", "",
                                           "the size of raw frames (.raw files have no header)"};
inline constexpr OptionSpec kRawSampleOption{
    "sample", "u16|u16be|f32|u12p", "f32",
    "raw frames' samples: 16-bit (little or big-endian), float, or packed 12-bit"};
inline constexpr OptionSpec kRawStrideOption{"stride", "BYTES", "the row's own bytes",
                                             "raw frames' bytes from one row to the next"};

// The options of FrameSource, in every program that reads frames.
inline constexpr OptionSpec kFrameSourceOptions[] = {kPhasesOption,        kStackedOption,
                                                     kPhaseChannelsOption, kRawSizeOption,
                                                     kRawSampleOption,     kRawStrideOption};

// Reads the options of FrameSource that the program offers. Throws Failure
// (status 1) naming the option.
FrameSource readFrameSource(const ParsedCommandLine& line);
// One --phases list, as readFrameSource reads it.
PhaseShifts phasesOption(std::string_view option, std::string_view text);

// "exr, png, cimg, raw, npy, ...": the extensions frames are read from.
std::string frameFormatList();

// Refuses (status 1, nothing read) a raw frame without --size.
void checkFrameFormat(const std::string& path, const RawLayout& raw);

// One frame, its format chosen by its extension as maps are: .png 8 or 16-bit grey;
// .tif/.tiff 8, 16 or 32-bit whole numbers (signed or not) or 32-bit
// floats; .npy any whole-number type or float32/float64, 2-D; .raw the
// layout's samples; every other exact map format its floats; any other
// name (.exr, none) OpenEXR, the selection's channel and part. Whole numbers
// become floats with one rounding (exact up to 2^24). Every size is checked
// against the file before anything is allocated. Throws Failure naming the
// file.
FrameInfo readAnyFrame(const std::string& path, const FrameSelection& selection,
                       const RawLayout& raw, Image& frame);

// Whether every path is read as OpenEXR (no other frame format's extension).
bool allOpenExr(std::span<const std::string> paths);

// The frames of one exposure, one file each, in order, of one size (the
// checks and warnings of readExposure). Throws Failure naming the file.
Exposure readFrameFiles(std::span<const std::string> paths, const FrameSelection& selection,
                        const RawLayout& raw, std::string_view program, std::ostream& warnings);

// The `count` frames of one file: an npy of shape (count, H, W), or the
// channels `channels` of one OpenEXR part. Throws Failure naming the file.
Exposure readStackedFrames(const std::string& path, std::size_t count,
                           std::span<const std::string> channels, const FrameSelection& selection,
                           std::string_view program, std::ostream& warnings);

// One exposure's frames at `shifts`, read as `source` says (one file each,
// or with source.stacked the one file `paths[0]`): four OpenEXR files at
// the four-phase shifts through readExposure, any others whole. Frames at
// the four-phase shifts come in the order 0, 90, 180, 270, so that their
// shifts are then defaultPhaseShifts() (canonicalShifts).
Exposure readShiftedExposure(std::span<const std::string> paths, const PhaseShifts& shifts,
                             const FrameSource& source, const FrameSelection& selection,
                             std::string_view program, std::ostream& warnings);
// The shifts of frames readShiftedExposure gives for `shifts`.
const PhaseShifts& canonicalShifts(const PhaseShifts& shifts);

}  // namespace tandrel
