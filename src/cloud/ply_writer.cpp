// PLY: a header that names each float property, then the points that exist.
#include "point_records.hpp"

#include <string>

namespace tandrel {

// Writes the header, then one record for each pixel that has a point. Clouds with colours go
// through writeColouredRecords and return early, since three bytes after the floats do not fit the
// all-float packing of the other two writers.
void writePly(const PointCloud& cloud, CloudEncoding encoding, std::FILE* out) {
    std::string header = "ply\nformat ";
    header += encoding == CloudEncoding::Binary ? "binary_little_endian" : "ascii";
    header += " 1.0\n";
    for (const std::string& comment : cloud.comments) header += "comment " + comment + "\n";
    // Must equal the number of records written below, which leave out pixels without a point:
    // readers take the count from here.
    header += "element vertex " + std::to_string(cloud.pointCount()) + "\n";
    header += "property float x\nproperty float y\nproperty float z\n";
    for (const PointCloud::Property& property : cloud.attached) {
        header += "property float " + property.name + "\n";
    }
    // Declared after the attached floats because writeColouredRecords puts the three bytes last.
    if (!cloud.colours.empty()) {
        header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    }
    header += "end_header\n";
    std::fwrite(header.data(), 1, header.size(), out);

    if (!cloud.colours.empty()) {
        cloud_detail::writeColouredRecords(cloud, encoding == CloudEncoding::Binary, out);
        return;
    }

    if (encoding == CloudEncoding::Binary) {
        cloud_detail::writeBinaryRecords<cloud_detail::Pixels::WithPoint>(cloud, out);
    } else {
        cloud_detail::writeTextRecords<cloud_detail::Pixels::WithPoint>(cloud, out);
    }
}

}  // namespace tandrel
