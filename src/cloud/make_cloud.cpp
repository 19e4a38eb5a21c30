// tandrel-cloud's run: read the maps, check that they belong together, put
// every pixel on its ray, write the outputs together.
#include "tandrel/cloud/make_cloud.hpp"
#include "tandrel/input/calibration_file.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/family/statistics.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/maps/camera_file.hpp"
#include "tandrel/preview/preview.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tandrel {

namespace {

std::string sizeText(const Image& map) {
    return std::to_string(map.width()) + "x" + std::to_string(map.height());
}

// A map holds one value per pixel; a picture of several channels is not one.
LoadedMap readOneChannelMap(const std::string& path, std::optional<std::pair<int, int>> rawSize) {
    LoadedMap map = readMap(path, rawSize);
    if (map.values.depth() != 1 || map.values.spectrum() != 1) {
        failFile(path, "holds " + std::to_string(map.values.depth() * map.values.spectrum()) +
                           " values per pixel, not one");
    }
    return map;
}

// A map to combine with the depth map: the same pixels, or nothing.
LoadedMap readMatchingMap(const std::string& path, const Image& depth) {
    LoadedMap map = readOneChannelMap(path, std::pair{depth.width(), depth.height()});
    if (map.values.width() != depth.width() || map.values.height() != depth.height()) {
        failFile(path,
                 "is " + sizeText(map.values) + " pixels; the depth map is " + sizeText(depth));
    }
    return map;
}

// What one unit of the map is in metres.
double metresPerUnit(const std::string& unit) { return unit == "mm" ? 0.001 : 1.0; }

// The unit the depth values are in: the file's word where it has one.
std::string depthUnitOf(const CloudRequest& request, const MapInfo& info, std::string_view program,
                        std::ostream& warnings) {
    if (!info.map.empty() && info.map != kDepthMap.word) {
        failFile(request.depthPath, "holds the " + info.map + " map, not radial depth");
    }
    if (info.unit.empty()) return request.inputUnit.value_or("m");
    if (info.unit != "m" && info.unit != "mm") {
        failFile(request.depthPath, "is in " + info.unit + ", not a depth unit (m or mm)");
    }
    if (request.inputUnit && *request.inputUnit != info.unit) {
        printWarning(
            warnings, program, request.depthPath,
            "says its unit is " + info.unit + "; --input-unit " + *request.inputUnit + " ignored");
    }
    return info.unit;
}

// A map whose format cannot say its unit, read as metres by default: no
// time-of-flight camera sees a median distance above 100 m, so such a map is
// almost surely in millimetres.
constexpr double kMostLikelyMedianMetres = 100;

void warnOfLikelyMillimetres(const CloudRequest& request, const LoadedMap& depth,
                             std::string_view program, std::ostream& warnings) {
    if (!depth.info.unit.empty() || request.inputUnit) return;
    // The median (rank floor((n - 1) / 2) of the n finite depths) is above
    // the limit exactly when at most that many depths are at or below it:
    // one pass that counts decides, and only a warning needs the value.
    const float* values = depth.values.data();
    std::size_t finite = 0, atOrBelow = 0;
    for (std::size_t k = 0; k < depth.values.size(); ++k) {
        const bool isFinite = std::isfinite(values[k]);
        finite += isFinite;
        atOrBelow += isFinite & (values[k] <= float(kMostLikelyMedianMetres));
    }
    if (finite == 0 || atOrBelow > (finite - 1) / 2) return;
    const std::optional<double> median = finiteQuantile(values, depth.values.size(), 0.5);
    char text[160];
    std::snprintf(text, sizeof text,
                  "read as metres, but its median depth is %.6g (above %g): likely millimetres; "
                  "give --input-unit mm or m",
                  *median, kMostLikelyMedianMetres);
    printWarning(warnings, program, request.depthPath, text);
}

// The points' colours: a map in grey or the depth in the preview's false
// colours, each on the preview's scale (the 1st to 99th percentile of its
// finite values); not finite: the preview's colour for it.
std::vector<unsigned char> coloursOf(const Image& values, std::string_view scale) {
    const ColourRange range = percentileRange({values.data(), values.size()});
    std::vector<unsigned char> colours(values.size() * 3);
    for (std::size_t p = 0; p < values.size(); ++p) {
        const float value = values.data()[p];
        const std::array<unsigned char, 3> colour =
            std::isfinite(value)
                ? mapColour(scale, scalePosition(range, value))
                : std::array<unsigned char, 3>{kNotFiniteColour[0], kNotFiniteColour[1],
                                               kNotFiniteColour[2]};
        std::copy(colour.begin(), colour.end(), colours.begin() + std::ptrdiff_t(3 * p));
    }
    return colours;
}

// The depth's sigma map in the depth's own unit.
Image sigmaInDepthUnit(const std::string& path, const Image& depth, const std::string& depthUnit) {
    LoadedMap sigma = readMatchingMap(path, depth);
    if (!sigma.info.map.empty() && sigma.info.map != kSigmaMap.word) {
        failFile(path, "holds the " + sigma.info.map + " map, not sigma");
    }
    if (!sigma.info.unit.empty() && sigma.info.unit != depthUnit) {
        if (sigma.info.unit != "m" && sigma.info.unit != "mm") {
            failFile(path, "is in " + sigma.info.unit + ", not a depth unit (m or mm)");
        }
        sigma.values *=
            static_cast<float>(metresPerUnit(sigma.info.unit) / metresPerUnit(depthUnit));
    }
    return std::move(sigma.values);
}

// A flags map's values as bits: every value a sum of the table's bits.
std::vector<FlagWord> flagBitsOf(const LoadedMap& map, const std::string& path) {
    if (!map.info.map.empty() && map.info.map != kFlagsMap.word) {
        failFile(path, "holds the " + map.info.map + " map, not flags");
    }
    std::vector<FlagWord> flags(map.values.size());
    for (std::size_t p = 0; p < flags.size(); ++p) {
        const float value = map.values.data()[p];
        if (!(value >= 0 && value <= 255 && value == std::floor(value)) ||
            (static_cast<std::uint32_t>(value) & ~kAllFlags) != 0) {
            char text[120];
            std::snprintf(text, sizeof text, "holds %g at pixel (%zu, %zu): not a sum of flag bits",
                          double(value), p % std::size_t(map.values.width()),
                          p / std::size_t(map.values.width()));
            failFile(path, text);
        }
        flags[p] = static_cast<FlagWord>(value);
    }
    return flags;
}

// The maps carried by the points: named by their map words, each name once;
// a map whose file says it is in m or mm is carried in the cloud's unit.
std::vector<LoadedMap> readAttachedMaps(const CloudRequest& request, const Image& depth,
                                        std::vector<std::string>& names) {
    std::vector<LoadedMap> maps;
    for (const std::string& path : request.attachPaths) {
        LoadedMap map = readMatchingMap(path, depth);
        const std::string name = attachedPropertyName(path, map.info.map);
        // Known only once the file says what it holds: a file's fault.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            failFile(path, "would be the second point property named " + name +
                               ": attach one map of each kind");
        }
        if ((map.info.unit == "m" || map.info.unit == "mm") &&
            map.info.unit != request.outputUnit) {
            map.values *= static_cast<float>(metresPerUnit(map.info.unit) /
                                             metresPerUnit(request.outputUnit));
        }
        names.push_back(name);
        maps.push_back(std::move(map));
    }
    return maps;
}

}  // namespace

std::string cameraOutputBase(const CloudRequest& request) {
    const std::filesystem::path named(request.cloudPath.empty() ? request.zMapPath
                                                                : request.cloudPath);
    return (named.parent_path() / named.stem()).string();
}

std::string attachedPropertyName(const std::string& path, const std::string& mapWord) {
    if (findMapName(mapWord)) return mapWord;
    const std::string stem = std::filesystem::path(path).stem().string();
    for (const MapName& name : kMapNames) {
        if (stem == name.word || stem.ends_with(name.suffix)) return std::string(name.word);
    }
    return "value";
}

namespace {

void cloudOf(const CloudRequest& request, const LoadedMap& depth, std::string_view program,
             std::ostream& warnings) {
    const std::string inputUnit = depthUnitOf(request, depth.info, program, warnings);
    warnOfLikelyMillimetres(request, depth, program, warnings);
    const int width = depth.values.width(), height = depth.values.height();
    std::vector<std::string> attachedNames;
    std::vector<LoadedMap> attached = readAttachedMaps(request, depth.values, attachedNames);
    Image validity;
    if (!request.validityPath.empty()) {
        validity = readMatchingMap(request.validityPath, depth.values).values;
    }
    // Flags: those of the file, the flying pixels its sigma shows, the
    // pixels without a ray. Kept only when something reads them.
    const auto flagsProperty =
        std::find(attachedNames.begin(), attachedNames.end(), std::string(kFlagsMap.word));
    const bool judged = !request.flagsPath.empty() || !request.sigmaPath.empty();
    std::vector<FlagWord> flags;
    if (!request.flagsPath.empty()) {
        flags = flagBitsOf(readMatchingMap(request.flagsPath, depth.values), request.flagsPath);
    } else if (judged || flagsProperty != attachedNames.end()) {
        flags.assign(depth.values.size(), 0);
    }
    if (!request.sigmaPath.empty()) {
        const Image sigma = sigmaInDepthUnit(request.sigmaPath, depth.values, inputUnit);
        markFlying(depth.values.data(), sigma.data(), width, height, kDefaultFlyingKappa,
                   flags.data());
    }

    const RunCamera runCamera(request.camera);
    const CameraModel camera = runCamera.over(width, height);
    if (request.writeCamera) runCamera.refuseDistortion("--write-camera's Open3D file");
    const RayTable rays = buildRayTable(camera, width, height);
    if (!flags.empty()) {
        for (std::size_t p = 0; p < rays.size(); ++p) {
            if (!(rays.z[p] == rays.z[p])) flags[p] |= static_cast<FlagWord>(kNoRayFlag.bit);
        }
    }
    // The pixels to keep, as the projection takes them: the validity map's
    // values where no reason of --invalid-if is set, 0 where one is.
    std::vector<float> keep;
    if (judged) {
        keep.resize(flags.size());
        for (std::size_t p = 0; p < keep.size(); ++p) {
            keep[p] = (flags[p] & request.invalidIf) != 0 ? 0.0f
                      : validity.is_empty()               ? 1.0f
                                                          : validity.data()[p];
        }
    }
    const float* kept = judged ? keep.data() : validity.is_empty() ? nullptr : validity.data();

    PointCloud cloud;
    cloud.width = width;
    cloud.height = height;
    cloud.x.resize(rays.size());
    cloud.y.resize(rays.size());
    cloud.z.resize(rays.size());
    const double scale = metresPerUnit(inputUnit) / metresPerUnit(request.outputUnit);
    projectRadialDepth(rays, depth.values.data(), kept, scale,
                       {cloud.x.data(), cloud.y.data(), cloud.z.data()});
    // An attached flags map carries every reason found here too.
    if (flagsProperty != attachedNames.end()) {
        const std::size_t index = std::size_t(flagsProperty - attachedNames.begin());
        const std::vector<FlagWord> carried =
            flagBitsOf(attached[index], request.attachPaths[index]);
        float* values = attached[index].values.data();
        for (std::size_t p = 0; p < flags.size(); ++p) values[p] = float(carried[p] | flags[p]);
    }
    for (std::size_t i = 0; i < attached.size(); ++i) {
        cloud.attached.push_back(
            {attachedNames[i], {attached[i].values.data(), attached[i].values.size()}});
    }
    if (request.colour == kDepthMap.word) {
        cloud.colours = coloursOf(depth.values, kDepthMap.word);
    } else if (!request.colour.empty()) {
        const auto found = std::find(attachedNames.begin(), attachedNames.end(), request.colour);
        if (found == attachedNames.end()) {
            failUsage("--colour",
                      "no " + request.colour + " map among --attach: attach the map to colour by");
        }
        cloud.colours = coloursOf(attached[std::size_t(found - attachedNames.begin())].values,
                                  kIntensityMap.word);
    }
    cloud.comments = cloudComments(camera, request.outputUnit);

    OutputSet outputs(request.sync);
    if (!request.cloudPath.empty()) {
        const CloudFormat* format = cloudFormatOfPath(request.cloudPath);
        if (!format)
            failUsage(request.cloudPath,
                      "not a cloud format: use " + cloudFormatWords(" or ", "."));
        format->write(cloud, request.encoding, outputs.add(request.cloudPath));
    }
    if (!request.zMapPath.empty()) {
        const Image zMap(cloud.z.data(), cloud.width, cloud.height, 1, 1);
        MapInfo info = depth.info;
        info.map = kZDepthMap.word;
        info.unit = request.outputUnit;
        stageMap(outputs, request.zMapPath, zMap, info, request.zMapFormat);
    }
    if (request.writeCamera) {
        stageCameraFiles(outputs, cameraOutputBase(request), camera, width, height);
    }
    outputs.commit();
}

}  // namespace

void makeCloud(const CloudRequest& request, std::string_view program, std::ostream& warnings) {
    const LoadedMap depth = readOneChannelMap(request.depthPath, request.rawSize);
    try {
        cloudOf(request, depth, program, warnings);
    } catch (const std::bad_alloc&) {
        // The maps are read: what is refused is the points' memory.
        failFile(request.depthPath, "not enough memory for the points of its " +
                                        std::to_string(depth.values.width()) + "x" +
                                        std::to_string(depth.values.height()) + " pixels");
    }
}

}  // namespace tandrel
