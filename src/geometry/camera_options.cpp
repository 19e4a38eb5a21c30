#include "tandrel/geometry/camera_options.hpp"

#include "tandrel/family/failure.hpp"

#include <vector>

namespace tandrel {

Intrinsics intrinsicsOption(std::string_view text) {
    constexpr std::size_t kCounts[] = {4};
    const std::vector<double> values = numberListOption("--intrinsics", text, kCounts);
    if (!(values[0] > 0 && values[1] > 0)) {
        failUsage("--intrinsics", "focal lengths must be above 0");
    }
    return {values[0], values[1], values[2], values[3]};
}

Distortion distortionOption(std::string_view text) {
    constexpr std::size_t kCounts[] = {4, 5, 8};
    return distortionFromList(numberListOption("--distortion", text, kCounts));
}

double fieldOfViewOption(std::string_view text) {
    const double degrees = numberOption("--fov", text);
    if (!(degrees > 0 && degrees < 180)) {
        failUsage("--fov", "must be above 0 and below 180 degrees");
    }
    return degrees;
}

}  // namespace tandrel
