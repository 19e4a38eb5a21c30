// PCD 0.7, organised: one record per pixel, NaN coordinates where there is
// no point, as PCL's organised clouds hold them.
#include "point_records.hpp"

#include <string>

namespace tandrel {

void writePcd(const PointCloud& cloud, CloudEncoding encoding, std::FILE* out) {
    const bool attached = !cloud.attachedName.empty();
    std::string header = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n";
    header += "FIELDS x y z";
    if (attached) header += " " + cloud.attachedName;
    header += attached ? "\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
                       : "\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
    header += "WIDTH " + std::to_string(cloud.width) + "\nHEIGHT " + std::to_string(cloud.height) +
              "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(cloud.pixelCount()) + "\nDATA ";
    header += encoding == CloudEncoding::Binary ? "binary\n" : "ascii\n";
    std::fwrite(header.data(), 1, header.size(), out);

    if (encoding == CloudEncoding::Binary) {
        cloud_detail::writeBinaryRecords<cloud_detail::Pixels::Every>(cloud, out);
    } else {
        cloud_detail::writeTextRecords<cloud_detail::Pixels::Every>(cloud, out);
    }
}

}  // namespace tandrel
