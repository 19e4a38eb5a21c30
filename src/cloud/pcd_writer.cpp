// PCD 0.7, organised: one record per pixel, NaN coordinates where there is
// no point, as PCL's organised clouds hold them.
#include "point_records.hpp"

#include <string>

namespace tandrel {

// Header and body have to agree without a check between them: the record writers lay down
// planesOf's fields in that order, for pixelCount() records.
void writePcd(const PointCloud& cloud, CloudEncoding encoding, std::FILE* out) {
    std::string header = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n";
    std::string fields = "FIELDS x y z", sizes = "SIZE 4 4 4", types = "TYPE F F F",
                counts = "COUNT 1 1 1";
    // Four header lines grow together, one entry per attached plane. One property named amp gives
    // "FIELDS x y z amp", "SIZE 4 4 4 4" and "COUNT 1 1 1 1"; a line left short would misdescribe
    // the records.
    for (const PointCloud::Property& property : cloud.attached) {
        fields += " " + property.name;
        sizes += " 4";
        types += " F";
        counts += " 1";
    }
    header += fields + "\n" + sizes + "\n" + types + "\n" + counts + "\n";
    // Pixels::Every below stores a record for NaN pixels too, so POINTS is the pixel count.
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
