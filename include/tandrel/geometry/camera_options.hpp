// The camera options the programs that need a camera share: one spelling,
// one help line, one parser each.
#pragma once

#include "tandrel/geometry/geometry.hpp"
#include "tandrel/family/options.hpp"

#include <string_view>

namespace tandrel {

inline constexpr OptionSpec kIntrinsicsOption{"intrinsics", "FX,FY,CX,CY", "",
                                              "focal lengths and principal point, in pixels"};
inline constexpr OptionSpec kDistortionOption{"distortion", "K1,K2,P1,P2[,K3[,K4,K5,K6]]", "none",
                                              "lens distortion, OpenCV's model and order"};
inline constexpr OptionSpec kFieldOfViewOption{
    "fov", "DEGREES", "",
    "ideal pinhole seeing DEGREES across the width (instead of --intrinsics)"};

// Each throws Failure (status 1) naming the option.
Intrinsics intrinsicsOption(std::string_view text);  // four numbers, focal lengths above 0
Distortion distortionOption(std::string_view text);  // 4, 5 or 8 numbers
double fieldOfViewOption(std::string_view text);     // degrees, above 0 and below 180

}  // namespace tandrel
