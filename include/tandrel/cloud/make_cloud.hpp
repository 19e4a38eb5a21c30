// The work of tandrel-cloud: a radial depth map in, a point cloud and a
// z-depth map out, all or nothing.
#pragma once

#include "tandrel/cloud/cloud.hpp"
#include "tandrel/geometry/camera_options.hpp"
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/quality/quality.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel {

struct CloudRequest {
    std::string depthPath;
    std::optional<std::pair<int, int>> rawSize;  // for maps in raw format
    std::string cloudPath;                       // empty: no cloud
    std::string zMapPath;                        // empty: no z-depth map
    std::string zMapFormat;                      // a format word (cimg when empty)
    std::vector<std::string> attachPaths;        // maps carried by each point, in order
    std::string validityPath;                    // empty: every pixel with a depth counts
    std::string sigmaPath;                       // the depth's sigma map: flying pixels found
    std::string flagsPath;                       // a flags map of tandrel or tandrel-unwrap
    std::uint32_t invalidIf = kAllFlags;         // the reasons that leave a pixel without a point
    // The camera: --fov, --intrinsics (--distortion), --camera, or
    // --calibration's file (read as --camera's).
    CameraOptions camera;
    bool writeCamera = false;  // <cloud or z-map without extension>_camera.yaml, .json
    std::string colour;        // --colour: "", amplitude, intensity or depth
    CloudEncoding encoding = CloudEncoding::Binary;
    std::optional<std::string> inputUnit;  // "m" or "mm"; when the map does not say
    std::string outputUnit = "m";          // of the cloud and the z-depth map
    SyncMode sync = SyncMode::None;
};

extern const ProgramSpec kCloudProgram;

// Everything checked that can be without reading a file. Throws Failure
// (status 1) for what tandrel-cloud refuses on its command line.
CloudRequest cloudRequestFrom(const ParsedCommandLine& parsed);

// Reads the maps, projects every pixel and writes the outputs through one
// output set. Throws Failure naming the file; warns on `warnings` as
// `program` where an option gives way to what a file says.
void makeCloud(const CloudRequest& request, std::string_view program, std::ostream& warnings);

// Where --write-camera's files go: the cloud's name, else the z-depth map's,
// without its extension.
std::string cameraOutputBase(const CloudRequest& request);

// The name a map carries as a point property: its map word when the file
// says it or its name ends in a map suffix ("scene_amp.exr": amplitude),
// else "value".
std::string attachedPropertyName(const std::string& path, const std::string& mapWord);

}  // namespace tandrel
