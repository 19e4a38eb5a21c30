// PCD 0.7, organised: one record per pixel, NaN coordinates where there is
// no point, as PCL's organised clouds hold them.
#include "point_records.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace tandrel {

// Writes the cloud as a text header followed by one record per pixel, in binary or ASCII. Colours
// travel as one more attached float: when there are any, a copy of the cloud with an rgb property
// takes the input's place, and the field list and the records both come from that same choice.
// Pixels::Every keeps the pixels without a point, so the records number pixelCount(), as POINTS
// says.
void writePcd(const PointCloud& input, CloudEncoding encoding, std::FILE* out) {
    // Colours as PCL keeps them: one float field rgb whose bits are
    // 0x00RRGGBB.
    std::vector<float> packed;
    PointCloud withRgb;
    const PointCloud* chosen = &input;
    if (!input.colours.empty()) {
        packed.resize(input.pixelCount());
        for (std::size_t p = 0; p < packed.size(); ++p) {
            const unsigned char* rgb = &input.colours[3 * p];
            // Red 255, green 128, blue 0 gives 0x00FF8000. The memcpy keeps these bits as they
            // are, where a conversion to float would store the number's value instead.
            const std::uint32_t bits =
                std::uint32_t(rgb[0]) << 16 | std::uint32_t(rgb[1]) << 8 | std::uint32_t(rgb[2]);
            std::memcpy(&packed[p], &bits, 4);
        }
        withRgb.width = input.width;
        withRgb.height = input.height;
        withRgb.x = input.x;
        withRgb.y = input.y;
        withRgb.z = input.z;
        withRgb.attached = input.attached;
        withRgb.attached.push_back({"rgb", packed});
        chosen = &withRgb;
    }
    const PointCloud& cloud = *chosen;
    std::string header = "# .PCD v0.7 - Point Cloud Data file format\n";
    // Read from input, not cloud: withRgb gets no copy of the comments.
    for (const std::string& comment : input.comments) header += "# " + comment + "\n";
    header += "VERSION 0.7\n";
    std::string fields = "FIELDS x y z", sizes = "SIZE 4 4 4", types = "TYPE F F F",
                counts = "COUNT 1 1 1";
    // Same order as planesOf, which lays out the records; rgb, pushed last, is last in both.
    for (const PointCloud::Property& property : cloud.attached) {
        fields += " " + property.name;
        sizes += " 4";
        types += " F";
        counts += " 1";
    }
    header += fields + "\n" + sizes + "\n" + types + "\n" + counts + "\n";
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
