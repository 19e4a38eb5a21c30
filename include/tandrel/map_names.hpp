// The names of the maps the family writes: one suffix and one map word each,
// used by every writer and reader (and by tandrel-preview to find a set).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tandrel {

struct MapName {
    std::string_view suffix;  // in file names: "<base><suffix>.<format>"
    std::string_view word;    // the EXR attribute tandrel:map
};

inline constexpr MapName kIntensityMap{"_int", "intensity"};
inline constexpr MapName kAmplitudeMap{"_amp", "amplitude"};
inline constexpr MapName kPhaseMap{"_phase", "phase"};
inline constexpr MapName kDepthMap{"_depth", "depth"};
inline constexpr MapName kResidualMap{"_residual", "residual"};  // tandrel-unwrap
inline constexpr MapName kValidMap{"_valid", "valid"};           // tandrel-unwrap
inline constexpr MapName kZDepthMap{"_zdepth", "zdepth"};        // tandrel-cloud

inline constexpr MapName kMapNames[] = {kIntensityMap, kAmplitudeMap, kPhaseMap,
                                        kDepthMap,     kResidualMap,  kValidMap,
                                        kZDepthMap};

// What tandrel writes, in the order it writes them.
inline constexpr MapName kConversionMaps[] = {kIntensityMap, kAmplitudeMap, kPhaseMap, kDepthMap};
// What tandrel-unwrap writes.
inline constexpr MapName kUnwrapMaps[] = {kIntensityMap, kAmplitudeMap, kDepthMap, kResidualMap,
                                          kValidMap};

// "<outputBase><suffix>.<format>"
std::string mapFileName(std::string_view outputBase, const MapName& map, std::string_view format);

// The entry whose word is `word`, or null.
const MapName* findMapName(std::string_view word);

}  // namespace tandrel
