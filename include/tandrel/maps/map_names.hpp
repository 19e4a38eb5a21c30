// The maps the family writes: one row per map (file suffix, map word, unit),
// and one list per program of the maps it writes, in order. Writers, batch
// resume and collision checks, the preview and the docs all read these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tandrel {

// What a map's values are measured in.
enum class MapUnit {
    FrameUnits,  // the frames' own units (intensity, amplitude)
    Radians,
    DepthUnit,  // the run's --depth-unit, m or mm
    None,       // counts, 0/1 and other pure numbers
};

struct MapName {
    std::string_view suffix;  // in file names: "<base><suffix>.<format>"
    std::string_view word;    // the EXR attribute tandrel:map
    MapUnit unit = MapUnit::None;
};

inline constexpr MapName kIntensityMap{"_int", "intensity", MapUnit::FrameUnits};
inline constexpr MapName kAmplitudeMap{"_amp", "amplitude", MapUnit::FrameUnits};
inline constexpr MapName kPhaseMap{"_phase", "phase", MapUnit::Radians};
inline constexpr MapName kDepthMap{"_depth", "depth", MapUnit::DepthUnit};
inline constexpr MapName kResidualMap{"_residual", "residual",
                                      MapUnit::DepthUnit};             // tandrel-unwrap
inline constexpr MapName kValidMap{"_valid", "valid", MapUnit::None};  // tandrel-unwrap
// z-depth, the distance along the optical axis (tandrel, tandrel-unwrap with
// a camera; tandrel-cloud).
inline constexpr MapName kZDepthMap{"_zdepth", "zdepth", MapUnit::DepthUnit};
// Which pixels to believe (tandrel, tandrel-unwrap): the depth's predicted
// standard deviation, the reasons of quality.hpp's flag table as a sum of
// bits, the probability that the wraps are right.
inline constexpr MapName kSigmaMap{"_sigma", "sigma", MapUnit::DepthUnit};
inline constexpr MapName kFlagsMap{"_flags", "flags", MapUnit::None};
inline constexpr MapName kConfidenceMap{"_confidence", "confidence", MapUnit::None};
// tandrel-unwrap --multipath correct: the depth before minus the depth after
// the correction, 0 where none.
inline constexpr MapName kMultipathMap{"_multipath", "multipath", MapUnit::DepthUnit};

inline constexpr MapName kMapNames[] = {kIntensityMap, kAmplitudeMap,  kPhaseMap,    kDepthMap,
                                        kResidualMap,  kValidMap,      kZDepthMap,   kSigmaMap,
                                        kFlagsMap,     kConfidenceMap, kMultipathMap};

// What tandrel writes, in the order it writes them.
inline constexpr MapName kConversionMaps[] = {kIntensityMap, kAmplitudeMap, kPhaseMap, kDepthMap};
// What tandrel-unwrap writes.
inline constexpr MapName kUnwrapMaps[] = {kIntensityMap, kAmplitudeMap,  kDepthMap, kResidualMap,
                                          kValidMap,     kConfidenceMap, kSigmaMap, kFlagsMap};
// What --maps may ask of each, in the order they are written; the word of a
// map there is its suffix without the underscore.
inline constexpr MapName kConversionMapChoices[] = {kIntensityMap, kAmplitudeMap, kPhaseMap,
                                                    kDepthMap,     kSigmaMap,     kFlagsMap,
                                                    kValidMap,     kZDepthMap};
inline constexpr MapName kUnwrapMapChoices[] = {
    kIntensityMap,  kAmplitudeMap, kDepthMap, kResidualMap, kValidMap,
    kConfidenceMap, kSigmaMap,     kFlagsMap, kZDepthMap,   kMultipathMap};

// "<outputBase><suffix>.<format>"
std::string mapFileName(std::string_view outputBase, const MapName& map, std::string_view format);

// "<outputBase>_f<hertz>": the base of one frequency's maps (tandrel-unwrap's
// --keep-frequencies), as synth-frames names one frequency's frames.
std::string frequencyBase(std::string_view outputBase, std::uint64_t hertz);

// The unit text of a map (EXR attribute tandrel:unit): "m"/"mm" for depth
// maps, "rad" for phase, "" for frame units and pure numbers.
std::string_view unitText(const MapName& map, std::string_view depthUnit);

// The lists help texts print, ", "-separated: the words of `maps`
// ("intensity, amplitude"), or their file names after `base` ("OUT_int, OUT_amp").
std::string mapWordList(std::span<const MapName> maps);
std::string mapFileList(std::string_view base, std::span<const MapName> maps);

// The entry whose word is `word`, or null.
const MapName* findMapName(std::string_view word);

}  // namespace tandrel
