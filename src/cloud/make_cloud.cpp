// tandrel-cloud's run: read the maps, check that they belong together, put
// every pixel on its ray, write the outputs together.
#include "tandrel/make_cloud.hpp"
#include "tandrel/calibration.hpp"

#include "tandrel/failure.hpp"
#include "tandrel/item_figures.hpp"
#include "tandrel/map_io.hpp"
#include "tandrel/map_names.hpp"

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
    const std::optional<double> median =
        finiteQuantile(depth.values.data(), depth.values.size(), 0.5);
    if (!median || !(*median > kMostLikelyMedianMetres)) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "read as metres, but its median depth is %.6g (above %g): likely millimetres; "
                  "give --input-unit mm or m",
                  *median, kMostLikelyMedianMetres);
    printWarning(warnings, program, request.depthPath, text);
}

CameraModel cameraFor(const CloudRequest& request, const Image& depth) {
    if (!request.calibrationPath.empty()) {
        const LoadedCalibration loaded = readCalibration(request.calibrationPath);
        checkCalibrationSize(loaded, request.calibrationPath, depth.width(), depth.height());
        return loaded.calibration.camera;
    }
    CameraModel camera;
    camera.intrinsics =
        request.intrinsics
            ? *request.intrinsics
            : intrinsicsFromFieldOfView(*request.fieldOfViewDegrees, depth.width(), depth.height());
    camera.distortion = request.distortion;
    return camera;
}

}  // namespace

std::string attachedPropertyName(const std::string& path, const std::string& mapWord) {
    if (findMapName(mapWord)) return mapWord;
    const std::string stem = std::filesystem::path(path).stem().string();
    for (const MapName& name : kMapNames) {
        if (stem == name.word || stem.ends_with(name.suffix)) return std::string(name.word);
    }
    return "value";
}

void makeCloud(const CloudRequest& request, std::string_view program, std::ostream& warnings) {
    const LoadedMap depth = readOneChannelMap(request.depthPath, request.rawSize);
    const std::string inputUnit = depthUnitOf(request, depth.info, program, warnings);
    warnOfLikelyMillimetres(request, depth, program, warnings);
    LoadedMap attached;
    if (!request.attachPath.empty()) {
        attached = readMatchingMap(request.attachPath, depth.values);
    }
    Image validity;
    if (!request.validityPath.empty()) {
        validity = readMatchingMap(request.validityPath, depth.values).values;
    }

    const RayTable rays = buildRayTable(cameraFor(request, depth.values), depth.values.width(),
                                        depth.values.height());
    PointCloud cloud;
    cloud.width = depth.values.width();
    cloud.height = depth.values.height();
    cloud.x.resize(rays.size());
    cloud.y.resize(rays.size());
    cloud.z.resize(rays.size());
    const double scale = metresPerUnit(inputUnit) / metresPerUnit(request.outputUnit);
    projectRadialDepth(rays, depth.values.data(), validity.is_empty() ? nullptr : validity.data(),
                       scale, {cloud.x.data(), cloud.y.data(), cloud.z.data()});
    if (!request.attachPath.empty()) {
        cloud.attachedName = attachedPropertyName(request.attachPath, attached.info.map);
        cloud.attached = {attached.values.data(), attached.values.size()};
    }

    OutputSet outputs(request.sync);
    if (!request.cloudPath.empty()) {
        const CloudFormat* format = cloudFormatOfPath(request.cloudPath);
        if (!format) failUsage(request.cloudPath, "not a cloud format: use .ply or .pcd");
        format->write(cloud, request.encoding, outputs.add(request.cloudPath));
    }
    if (!request.zMapPath.empty()) {
        const Image zMap(cloud.z.data(), cloud.width, cloud.height, 1, 1);
        MapInfo info = depth.info;
        info.map = kZDepthMap.word;
        info.unit = request.outputUnit;
        stageMap(outputs, request.zMapPath, zMap, info, request.zMapFormat);
    }
    outputs.commit();
}

}  // namespace tandrel
