// Point clouds as the viewers and libraries of the field read them: PLY
// (MeshLab, CloudCompare, Open3D, PCL) and PCD (PCL, Open3D, CloudCompare).
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// One point per pixel of a width x height map, row by row; a pixel without a
// point has NaN coordinates.
struct PointCloud {
    int width = 0;
    int height = 0;
    std::vector<float> x;
    std::vector<float> y;
    std::vector<float> z;
    // Maps of the same size carried by every point as float properties, in
    // file order after x, y, z.
    struct Property {
        std::string name;
        std::span<const float> values;
    };
    std::vector<Property> attached;
    // Red, green, blue of every pixel, three bytes each; empty: no colour.
    std::vector<unsigned char> colours;
    // Header comments (PLY "comment", PCD "#"), one line each.
    std::vector<std::string> comments;

    std::size_t pixelCount() const { return x.size(); }
    bool hasPoint(std::size_t pixel) const { return z[pixel] == z[pixel]; }
    std::size_t pointCount() const;
};

enum class CloudEncoding { Binary, Ascii };

struct CloudFormat {
    std::string_view name;  // lower-case extension that selects it
    void (*write)(const PointCloud& cloud, CloudEncoding encoding, std::FILE* out);
};

// Matched without regard to ASCII case; null when no cloud format has it.
const CloudFormat* findCloudFormat(std::string_view extension);
// The format of a cloud file by the extension of its name; null for none.
const CloudFormat* cloudFormatOfPath(std::string_view path);
// The formats' words, each after `prefix`, joined by `separator` ("ply|pcd",
// ".ply or .pcd"): the lists help texts and errors print.
std::string cloudFormatWords(std::string_view separator, std::string_view prefix = "");

// PLY, little-endian binary or ASCII: float x, y, z (and the attached maps),
// uchar red, green, blue with colours; only the pixels that have a point.
void writePly(const PointCloud& cloud, CloudEncoding encoding, std::FILE* out);

// PCD 0.7, organised: WIDTH x HEIGHT of the map, every pixel a point, NaN
// coordinates where it has none, so that the image grid survives; colours
// as PCL's packed rgb field.
void writePcd(const PointCloud& cloud, CloudEncoding encoding, std::FILE* out);

}  // namespace tandrel
