// The cloud writers, byte for byte on a 2 x 2 map with one pixel that has no
// point (read back by Open3D and PCL in cloud_readers_test.py).
#include "tandrel/cloud/cloud.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tandrel {
namespace {

// Runs the writers into memory and compares what they emit with text and bytes spelled out by
// hand. A small cloud goes through the writer looked up by its extension, and a helper turns the
// expected floats into raw bytes. The formats treat a pixel without a point differently: PLY
// leaves it out, PCD keeps it as a NaN record, so the same four pixels give three records in one
// and four in the other.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One value per pixel, including pixel 1, which has no point: PLY must drop its 0.5 along with the
// point, PCD must still write it.
const std::vector<float> kAmplitude = {0.25f, 0.5f, 0.75f, 1.0f};

PointCloud smallCloud(bool withAmplitude) {
    PointCloud cloud;
    cloud.width = 2;
    cloud.height = 2;
    cloud.x = {-0.5f, kNaN, -0.1f, 0.1f};
    cloud.y = {-0.25f, kNaN, 0.2f, 0.3f};
    cloud.z = {1.0f, kNaN, 2.0f, 3.0f};
    if (withAmplitude) {
        cloud.attached = {{"amplitude", kAmplitude}};
    }
    return cloud;
}

std::string written(const PointCloud& cloud, const char* extension, CloudEncoding encoding) {
    char* buffer = nullptr;
    std::size_t size = 0;
    // The stream sets buffer and size on a flush or close, so fclose must come before the copy
    // into the string; the buffer is then ours to free. The copy goes by size because binary
    // output contains zero bytes.
    std::FILE* out = open_memstream(&buffer, &size);
    // The lookup result is used directly, so the extension must be a known one; "xyz" would give
    // nullptr.
    findCloudFormat(extension)->write(cloud, encoding, out);
    std::fclose(out);
    std::string bytes(buffer, size);
    std::free(buffer);
    return bytes;
}

std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());  // the test machine is little-endian
    return bytes;
}

TEST(CloudWriters, FormatsByExtensionInAnyCase) {
    EXPECT_EQ(findCloudFormat("ply")->write, writePly);
    EXPECT_EQ(findCloudFormat("PCD")->write, writePcd);
    EXPECT_EQ(findCloudFormat("xyz"), nullptr);
    EXPECT_EQ(findCloudFormat(""), nullptr);
}

TEST(CloudWriters, BinaryPlyHoldsOnlyThePointsThatExist) {
    const std::string header =
        "ply\nformat binary_little_endian 1.0\nelement vertex 3\n"
        "property float x\nproperty float y\nproperty float z\n";
    EXPECT_EQ(written(smallCloud(false), "ply", CloudEncoding::Binary),
              header + "end_header\n" +
                  floatBytes({-0.5f, -0.25f, 1.0f, -0.1f, 0.2f, 2.0f, 0.1f, 0.3f, 3.0f}));
    // The amplitude follows z within each record, not as a block after all the points: pixel 0
    // gives -0.5, -0.25, 1, 0.25.
    EXPECT_EQ(written(smallCloud(true), "ply", CloudEncoding::Binary),
              header + "property float amplitude\nend_header\n" +
                  floatBytes({-0.5f, -0.25f, 1.0f, 0.25f, -0.1f, 0.2f, 2.0f, 0.75f, 0.1f, 0.3f,
                              3.0f, 1.0f}));
}

TEST(CloudWriters, AsciiPlyWritesNineSignificantDigits) {
    // Nine digits bring any float back exactly; 0.3f is therefore written as 0.300000012, while
    // values such as 0.75 stay short.
    EXPECT_EQ(written(smallCloud(true), "ply", CloudEncoding::Ascii),
              "ply\nformat ascii 1.0\nelement vertex 3\n"
              "property float x\nproperty float y\nproperty float z\n"
              "property float amplitude\nend_header\n"
              "-0.5 -0.25 1 0.25\n"
              "-0.100000001 0.200000003 2 0.75\n"
              "0.100000001 0.300000012 3 1\n");
}

TEST(CloudWriters, PcdKeepsTheGridWithNaNPoints) {
    const std::string header =
        "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n"
        "FIELDS x y z amplitude\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
        "WIDTH 2\nHEIGHT 2\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 4\n";
    EXPECT_EQ(written(smallCloud(true), "pcd", CloudEncoding::Binary),
              header + "DATA binary\n" +
                  floatBytes({-0.5f, -0.25f, 1.0f, 0.25f, kNaN, kNaN, kNaN, 0.5f, -0.1f, 0.2f, 2.0f,
                              0.75f, 0.1f, 0.3f, 3.0f, 1.0f}));
    EXPECT_EQ(written(smallCloud(true), "pcd", CloudEncoding::Ascii),
              header +
                  "DATA ascii\n-0.5 -0.25 1 0.25\nnan nan nan 0.5\n"
                  "-0.100000001 0.200000003 2 0.75\n0.100000001 0.300000012 3 1\n");
    const std::string bare = written(smallCloud(false), "pcd", CloudEncoding::Binary);
    EXPECT_NE(bare.find("FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"), std::string::npos);
    // 12 is the length of "DATA binary\n"; after it come 4 points of 3 fields of 4 bytes, 48
    // bytes, and nothing more.
    EXPECT_EQ(bare.size(), bare.find("DATA binary\n") + 12 + 4 * 3 * 4);
}

// Large clouds go out in blocks: the records must run on across them.
TEST(CloudWriters, RecordsContinueAcrossBlocks) {
    PointCloud cloud;
    cloud.width = 600001;
    cloud.height = 1;
    for (int i = 0; i < cloud.width; ++i) {
        cloud.x.push_back(float(i));
        // x stays finite where y and z are NaN, so a point cannot be judged by x alone. Of the
        // 600001 pixels 200001 are multiples of 3, which leaves 400000 points.
        cloud.y.push_back(i % 3 == 0 ? kNaN : float(-i));
        cloud.z.push_back(i % 3 == 0 ? kNaN : 1.0f);
    }
    const std::string bytes = written(cloud, "ply", CloudEncoding::Binary);
    const std::size_t dataStart = bytes.find("end_header\n") + 11;
    std::vector<float> expected;
    for (int i = 0; i < cloud.width; ++i) {
        if (i % 3 != 0) expected.insert(expected.end(), {float(i), float(-i), 1.0f});
    }
    EXPECT_NE(bytes.find("element vertex " + std::to_string(expected.size() / 3) + "\n"),
              std::string::npos);
    EXPECT_EQ(bytes.substr(dataStart), floatBytes(expected));
}

}  // namespace
}  // namespace tandrel
