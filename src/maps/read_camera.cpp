// Reading a camera file of any kind the field keeps cameras in, told apart
// by content: the file's size checked before it is read, each kind parsed by
// a library (yaml-cpp for YAML and JSON, tinyxml2 for XML), every field
// checked, and each fault refused in one line naming the file.
#include "tandrel/maps/camera_file.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/input/calibration_file.hpp"
#include "tandrel/input/frame_file.hpp"

#include <tinyxml2.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstring>
#include <sstream>

namespace tandrel {

namespace {

// Worded to follow the file's path in a message. It is used whole when no kind matches, and with a
// suffix when the outer shape fits but a key or root element is missing.
constexpr std::string_view kKnownKinds =
    "not a camera file tandrel reads (a tandrel calibration, OpenCV FileStorage YAML or XML, "
    "ROS camera_info YAML, Open3D intrinsic JSON)";

// The largest side an image size in a camera file may give.
constexpr long long kMostSide = 1 << 20;

// Control must not come back from here. Callers dereference optionals and index vectors right
// after a check that ends in this call, and parseYaml and readCameraFile end on it without
// returning a value.
[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
    failFile(path, reason);
}

// Hands the value back unchanged so it can wrap an expression. It is needed because both yaml-cpp
// and strtod accept spellings of infinity and NaN as numbers.
double finiteNumber(const std::string& path, const std::string& field, double value) {
    if (!std::isfinite(value)) refuse(path, field + " holds a number that is not finite");
    return value;
}

// A camera from its 3x3 matrix, row by row: [fx 0 cx; 0 fy cy; 0 0 1].
CameraModel cameraOfMatrix(const std::string& path, const std::string& field,
                           const std::vector<double>& matrix) {
    // The count comes first because every check below indexes the vector directly.
    if (matrix.size() != 9) {
        refuse(path, field + " holds " + std::to_string(matrix.size()) +
                         " numbers, not the 9 of a 3x3 matrix");
    }
    for (double value : matrix) finiteNumber(path, field, value);
    if (matrix[1] != 0) refuse(path, field + " has a skew, which tandrel's camera model lacks");
    // The comparison is exact, so a matrix scaled as a whole, with 2 in its last place for
    // example, is refused rather than normalised.
    if (matrix[3] != 0 || matrix[6] != 0 || matrix[7] != 0 || matrix[8] != 1) {
        refuse(path, field + " is not a camera matrix [fx 0 cx; 0 fy cy; 0 0 1]");
    }
    if (!(matrix[0] > 0 && matrix[4] > 0)) {
        refuse(path, field + " has a focal length that is not above 0");
    }
    CameraModel camera;
    // The order here is fx, fy, cx, cy, not the matrix's own. From 600 0 320, 0 610 240, 0 0 1,
    // indices 0, 4, 2 and 5 give {600, 610, 320, 240}.
    camera.intrinsics = {matrix[0], matrix[4], matrix[2], matrix[5]};
    return camera;
}

// OpenCV's coefficients in its order: 4, 5 or 8 of them.
Distortion distortionOfList(const std::string& path, const std::string& field,
                            const std::vector<double>& values) {
    // The count alone decides here, as OpenCV's files name no model. ROS files pass through
    // distortionOfModel first, which ties the count to the name.
    if (values.size() != 4 && values.size() != 5 && values.size() != 8) {
        refuse(path, field + " holds " + std::to_string(values.size()) +
                         " coefficients; tandrel's lens model takes 4, 5 or 8");
    }
    for (double value : values) finiteNumber(path, field, value);
    return distortionFromList(values);
}

// ROS's models: plumb_bob (k1 k2 t1 t2 k3, OpenCV's first five) and
// rational_polynomial (OpenCV's eight); no coefficients at all is no
// distortion.
Distortion distortionOfModel(const std::string& path, const std::string& model,
                             const std::string& field, const std::vector<double>& values) {
    // An empty list is accepted only with a model known here or an empty name. An unknown model is
    // refused below even without coefficients, so its lens is not silently taken as undistorted.
    if (values.empty() &&
        (model.empty() || model == "plumb_bob" || model == "rational_polynomial")) {
        return {};
    }
    // Zero marks an unknown model. The exact count is stricter than distortionOfList: four
    // coefficients pass there, but under plumb_bob they are refused here because it wants five.
    const std::size_t wanted = model == "plumb_bob" ? 5 : model == "rational_polynomial" ? 8 : 0;
    if (wanted == 0) {
        refuse(path, "distortion model '" + model +
                         "' is not one tandrel takes (plumb_bob, rational_polynomial)");
    }
    if (values.size() != wanted) {
        refuse(path, field + " holds " + std::to_string(values.size()) + " coefficients; " + model +
                         " has " + std::to_string(wanted));
    }
    return distortionOfList(path, field, values);
}

// Returns nothing when the file states no size, which is not a fault: checkCameraFileSize then has
// nothing to compare. One dimension without the other is refused.
std::optional<std::pair<int, int>> sizeOf(const std::string& path, const std::string& fields,
                                          std::optional<long long> width,
                                          std::optional<long long> height) {
    if (!width && !height) return {};
    if (!width || !height) refuse(path, "gives one of " + fields + " without the other");
    // A message leaves an unknown size 0, a default Open3D intrinsic -1.
    if (*width <= 0 && *height <= 0) return {};
    // Reached when at least one side is positive, so 640x0 is refused while 0x0 and -1x-1 have
    // already returned as unknown. The upper bound of 1048576 also keeps the conversion to int
    // below exact.
    if (*width < 1 || *height < 1 || *width > kMostSide || *height > kMostSide) {
        refuse(path, fields + " " + std::to_string(*width) + "x" + std::to_string(*height) +
                         " is not an image size");
    }
    return std::pair{int(*width), int(*height)};
}

// --- YAML and JSON, through yaml-cpp ---

YAML::Node parseYaml(const std::string& path, const std::string& text) {
    try {
        return YAML::Load(text);
    } catch (const YAML::Exception& error) {
        // yaml-cpp counts lines from 0, so 1 is added for the reader. Its exception is caught here
        // so that a syntax error is reported like the other faults, with the file's path.
        refuse(path, "not readable as YAML: " + error.msg + " (line " +
                         std::to_string(error.mark.line + 1) + ")");
    }
}

// Looks a key up without adding it, since the map is const. A root that is a scalar, a list or
// empty gives an undefined node instead of an exception, so callers can simply test the result.
const YAML::Node member(const YAML::Node& map, const char* name) {
    return map.IsMap() ? map[name] : YAML::Node(YAML::NodeType::Undefined);
}

double yamlNumber(const std::string& path, const std::string& field, const YAML::Node& node) {
    double value = 0;
    // decode reports failure by returning false, where as<double>() would throw. That lets the
    // refusal name both the file and the field.
    if (!node.IsScalar() || !YAML::convert<double>::decode(node, value)) {
        refuse(path, field + " is not a number");
    }
    return finiteNumber(path, field, value);
}

std::optional<long long> yamlInteger(const std::string& path, const YAML::Node& map,
                                     const char* name) {
    const YAML::Node node = member(map, name);
    // Absent and malformed are kept apart: a missing key returns nothing and the caller decides
    // whether it matters, while a key that is present but holds 640.5, a list or null is refused.
    if (!node) return {};
    long long value = 0;
    if (!node.IsScalar() || !YAML::convert<long long>::decode(node, value)) {
        refuse(path, std::string(name) + " is not a whole number");
    }
    return value;
}

// Unlike yamlInteger, this insists that the key exists. A quoted empty string is still a scalar
// and passes, which distortionOfModel accepts when the coefficient list is empty too.
std::string yamlText(const std::string& path, const YAML::Node& map, const char* name) {
    const YAML::Node node = member(map, name);
    if (!node) refuse(path, std::string("has no ") + name);
    if (!node.IsScalar()) refuse(path, std::string(name) + " is not a word");
    return node.Scalar();
}

std::vector<double> yamlNumbers(const std::string& path, const std::string& field,
                                const YAML::Node& node) {
    // An empty list is valid and gives an empty vector; the callers judge the count. A single
    // entry that isn't a number refuses the whole list.
    if (!node.IsSequence()) refuse(path, field + " is not a list of numbers");
    std::vector<double> values;
    for (std::size_t i = 0; i < node.size(); ++i) {
        values.push_back(yamlNumber(path, field, node[i]));
    }
    return values;
}

// {rows, cols, data}: OpenCV's !!opencv-matrix and camera_calibration_parsers'
// matrices; rows x cols must be the count of the data.
std::vector<double> yamlMatrix(const std::string& path, const YAML::Node& map, const char* name,
                               std::optional<std::pair<long long, long long>> shape = {}) {
    const YAML::Node node = member(map, name);
    if (!node) refuse(path, std::string("has no ") + name);
    if (!node.IsMap()) refuse(path, std::string(name) + " is not a matrix {rows, cols, data}");
    const auto rows = yamlInteger(path, node, "rows");
    const auto cols = yamlInteger(path, node, "cols");
    if (!rows || !cols) refuse(path, std::string(name) + " has no rows or cols");
    const std::string field = name;
    const std::vector<double> data = yamlNumbers(path, field + ".data", member(node, "data"));
    // Checked before the count, so a camera matrix written as 1x9 is refused for its shape
    // although it holds nine numbers.
    if (shape && (*rows != shape->first || *cols != shape->second)) {
        refuse(path, field + " is " + std::to_string(*rows) + "x" + std::to_string(*cols) +
                         ", not " + std::to_string(shape->first) + "x" +
                         std::to_string(shape->second));
    }
    // The signs are tested before the casts because negative values would wrap: -1 x -5 would
    // multiply to 5 and match a list of five coefficients.
    if (*rows < 0 || *cols < 0 || std::uint64_t(*rows) * std::uint64_t(*cols) != data.size()) {
        refuse(path, field + " is " + std::to_string(*rows) + "x" + std::to_string(*cols) +
                         " but holds " + std::to_string(data.size()) + " numbers");
    }
    return data;
}

// Given for camera matrices only. Distortion is read without a shape, so 1x5 and 5x1 are equally
// good.
constexpr std::pair<long long, long long> kSquare{3, 3};

CameraFile openCvYaml(const std::string& path, const YAML::Node& root) {
    CameraFile file{
        cameraOfMatrix(path, "camera_matrix", yamlMatrix(path, root, "camera_matrix", kSquare)),
        {},
        "OpenCV YAML"};
    // Distortion is optional in this kind: without the key the camera keeps its default
    // Distortion. rosCalibrationYaml, by contrast, refuses a file that lacks it.
    if (member(root, "distortion_coefficients")) {
        file.camera.distortion = distortionOfList(
            path, "distortion_coefficients", yamlMatrix(path, root, "distortion_coefficients"));
    }
    file.size = sizeOf(path, "image_width and image_height", yamlInteger(path, root, "image_width"),
                       yamlInteger(path, root, "image_height"));
    return file;
}

// camera_calibration_parsers' file: matrices as {rows, cols, data}.
CameraFile rosCalibrationYaml(const std::string& path, const YAML::Node& root) {
    CameraFile file{
        cameraOfMatrix(path, "camera_matrix", yamlMatrix(path, root, "camera_matrix", kSquare)),
        {},
        "ROS camera_info"};
    // Both the model name and the matrix are required. C++ leaves the order of evaluating
    // arguments open, so when both are missing either may be the one named in the refusal.
    file.camera.distortion =
        distortionOfModel(path, yamlText(path, root, "distortion_model"), "distortion_coefficients",
                          yamlMatrix(path, root, "distortion_coefficients"));
    file.size = sizeOf(path, "image_width and image_height", yamlInteger(path, root, "image_width"),
                       yamlInteger(path, root, "image_height"));
    return file;
}

// A CameraInfo message as ROS prints it: K and D as plain lists (k and d in
// ROS 2), width and height.
CameraFile rosMessageYaml(const std::string& path, const YAML::Node& root) {
    // The case of K settles the case of D as well. A file with K and d is refused for having no D
    // rather than read as a mixture.
    const bool upper = bool(member(root, "K"));
    const char* matrixName = upper ? "K" : "k";
    const char* distortionName = upper ? "D" : "d";
    CameraFile file{
        cameraOfMatrix(path, matrixName, yamlNumbers(path, matrixName, member(root, matrixName))),
        {},
        "ROS CameraInfo"};
    const YAML::Node coefficients = member(root, distortionName);
    // Tested before the list is read so that an absent list is refused as missing. An empty list
    // is present and goes on to mean no distortion.
    if (!coefficients) refuse(path, std::string("has no ") + distortionName);
    file.camera.distortion =
        distortionOfModel(path, yamlText(path, root, "distortion_model"), distortionName,
                          yamlNumbers(path, distortionName, coefficients));
    file.size = sizeOf(path, "width and height", yamlInteger(path, root, "width"),
                       yamlInteger(path, root, "height"));
    return file;
}

// Open3D's PinholeCameraIntrinsic: the matrix column by column.
CameraFile open3dJson(const std::string& path, const YAML::Node& root) {
    const YAML::Node node = member(root, "intrinsic_matrix");
    if (!node) refuse(path, std::string(kKnownKinds) + ": JSON without intrinsic_matrix");
    const std::vector<double> columns = yamlNumbers(path, "intrinsic_matrix", node);
    std::vector<double> rows = columns;
    // Transposes to the row order cameraOfMatrix expects: with 600 0 0, 0 610 0, 320 240 1 stored,
    // rows[2] takes columns[6], 320, and rows[5] takes columns[7], 240. Any other length is left
    // as it is, for cameraOfMatrix to refuse with its count.
    if (columns.size() == 9) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) rows[r * 3 + c] = columns[c * 3 + r];
        }
    }
    CameraFile file{cameraOfMatrix(path, "intrinsic_matrix", rows), {}, "Open3D intrinsic JSON"};
    file.size = sizeOf(path, "width and height", yamlInteger(path, root, "width"),
                       yamlInteger(path, root, "height"));
    return file;
}

// --- OpenCV's XML, through tinyxml2 ---

const tinyxml2::XMLElement* xmlChild(const std::string& path, const tinyxml2::XMLElement& parent,
                                     const char* name, bool required) {
    // Looks at direct children only and takes the first of several with the same name. The element
    // belongs to the XMLDocument in openCvXml, so the pointer must not outlive it.
    const tinyxml2::XMLElement* child = parent.FirstChildElement(name);
    if (!child && required) refuse(path, std::string("has no ") + name);
    return child;
}

std::string xmlText(const tinyxml2::XMLElement& element) {
    // GetText returns null for an empty element or one that doesn't begin with text. As an empty
    // string that becomes a refused integer or a matrix of zero numbers, instead of a null pointer
    // read.
    const char* text = element.GetText();
    return text ? text : "";
}

std::optional<long long> xmlInteger(const std::string& path, const tinyxml2::XMLElement& parent,
                                    const char* name) {
    const tinyxml2::XMLElement* child = xmlChild(path, parent, name, false);
    if (!child) return {};
    std::istringstream in(xmlText(*child));
    long long value = 0;
    // The second test demands that only white space follows the number. For 3.5 the extraction
    // stops at the point and leaves .5 behind, so the value is refused rather than cut to 3.
    if (!(in >> value) || !(in >> std::ws).eof()) {
        refuse(path, std::string(name) + " is not a whole number");
    }
    return value;
}

// <rows>, <cols>, <dt>, <data> of numbers separated by white space.
std::vector<double> xmlMatrix(const std::string& path, const tinyxml2::XMLElement& parent,
                              const char* name, bool square) {
    const tinyxml2::XMLElement* node = xmlChild(path, parent, name, true);
    const auto rows = xmlInteger(path, *node, "rows");
    const auto cols = xmlInteger(path, *node, "cols");
    if (!rows || !cols) refuse(path, std::string(name) + " has no rows or cols");
    const tinyxml2::XMLElement* data = xmlChild(path, *node, "data", false);
    if (!data) refuse(path, std::string(name) + " has no data");
    std::vector<double> values;
    const std::string text = xmlText(*data);
    const char* cursor = text.c_str();
    while (true) {
        while (*cursor == ' ' || *cursor == '\n' || *cursor == '\t' || *cursor == '\r') ++cursor;
        if (*cursor == 0) break;
        char* end = nullptr;
        const double value = std::strtod(cursor, &end);
        // strtod leaves end at cursor when it finds no number, and at the first character it can't
        // use otherwise. For 1.5abc that is the a, which is neither the end of the text nor white
        // space, so the entry is refused instead of being split.
        if (end == cursor || (*end && !std::strchr(" \n\t\r", *end))) {
            refuse(path, std::string(name) + " data holds something that is not a number");
        }
        values.push_back(finiteNumber(path, name, value));
        cursor = end;
    }
    const std::string field = name;
    // Plays the part of kSquare in yamlMatrix, and the sign test before the casts below guards
    // against the same wrapping.
    if (square && (*rows != 3 || *cols != 3)) {
        refuse(path,
               field + " is " + std::to_string(*rows) + "x" + std::to_string(*cols) + ", not 3x3");
    }
    if (*rows < 0 || *cols < 0 || std::uint64_t(*rows) * std::uint64_t(*cols) != values.size()) {
        refuse(path, field + " is " + std::to_string(*rows) + "x" + std::to_string(*cols) +
                         " but holds " + std::to_string(values.size()) + " numbers");
    }
    return values;
}

CameraFile openCvXml(const std::string& path, const std::string& text) {
    tinyxml2::XMLDocument document;
    // The document owns every element reached below, so all values are copied out into the
    // CameraFile before it goes out of scope.
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        refuse(path, std::string("not readable as XML: ") + document.ErrorStr());
    }
    const tinyxml2::XMLElement* root = document.RootElement();
    if (!root || std::strcmp(root->Name(), "opencv_storage") != 0) {
        refuse(path, std::string(kKnownKinds) + ": XML without opencv_storage");
    }
    CameraFile file{
        cameraOfMatrix(path, "camera_matrix", xmlMatrix(path, *root, "camera_matrix", true)),
        {},
        "OpenCV XML"};
    if (xmlChild(path, *root, "distortion_coefficients", false)) {
        file.camera.distortion =
            distortionOfList(path, "distortion_coefficients",
                             xmlMatrix(path, *root, "distortion_coefficients", false));
    }
    file.size = sizeOf(path, "image_width and image_height", xmlInteger(path, *root, "image_width"),
                       xmlInteger(path, *root, "image_height"));
    return file;
}

// substr clamps to the text's length, so a text shorter than the prefix, even an empty one,
// compares unequal without a bounds check.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// A calibration supplies its width and height directly, without passing through sizeOf, so
// checkCameraFileSize has a size to compare for this kind.
CameraFile cameraOfCalibration(const Calibration& calibration) {
    return {calibration.camera, std::pair{calibration.width, calibration.height},
            kCalibrationCameraKind};
}

CameraFile readCameraFile(const std::string& path) {
    std::string text;
    {
        const FrameFile file(path, "camera");
        // OpenEXR's magic number: tandrel's own calibration file, as large
        // as its offsets, whose reader checks it.
        char magic[4] = {};
        // Tested before the size limit, because a calibration file may be larger than that limit
        // allows. A file under four bytes gives a short read and carries on as text.
        if (file.readAt(magic, sizeof magic, 0) == 4 &&
            std::memcmp(magic, "\x76\x2f\x31\x01", 4) == 0) {
            return cameraOfCalibration(readCalibration(path, false).calibration);
        }
        if (file.size() > kMostCameraFileBytes) {
            refuse(path, "is " + std::to_string(file.size()) + " bytes; a camera file is at most " +
                             std::to_string(kMostCameraFileBytes));
        }
        text.resize(std::size_t(file.size()));
        // A short read counts as a fault, so a partly filled buffer is never parsed as if it were
        // the whole file.
        if (file.readAt(text.data(), text.size(), 0) != std::int64_t(text.size())) {
            refuse(path, "read error");
        }
    }
    // A zero byte marks the content as binary, so it is refused as an unknown kind instead of
    // yielding a puzzling syntax error from a parser.
    if (text.find('\0') != std::string::npos) refuse(path, std::string(kKnownKinds));
    std::string_view body = text;
    // The byte order mark must go before the white space, and both before the prefix tests, which
    // look only at the first characters. A file of nothing but white space leaves an empty body,
    // matches no kind and reaches the final refusal.
    if (startsWith(body, "\xef\xbb\xbf")) body.remove_prefix(3);
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    body.remove_prefix(start == std::string_view::npos ? body.size() : start);
    if (startsWith(body, "%YAML:1.0")) {
        // OpenCV's directive, which YAML parsers refuse; the rest is YAML
        // with !!opencv-matrix tags.
        const std::size_t lineEnd = body.find('\n');
        return openCvYaml(
            path, parseYaml(path, std::string(body.substr(
                                      lineEnd == std::string_view::npos ? body.size() : lineEnd))));
    }
    if (startsWith(body, "<")) return openCvXml(path, std::string(body));
    const YAML::Node root = parseYaml(path, std::string(body));
    // JSON goes through the YAML parser too, so the opening brace is what separates the kinds.
    // Block-style YAML with an intrinsic_matrix doesn't count as Open3D's, and a braced file
    // without that key is still tried against the ROS kinds below.
    if (startsWith(body, "{") && member(root, "intrinsic_matrix")) return open3dJson(path, root);
    if (member(root, "camera_matrix")) return rosCalibrationYaml(path, root);
    if (member(root, "K") || member(root, "k")) return rosMessageYaml(path, root);
    refuse(path, std::string(kKnownKinds));
}

void checkCameraFileSize(const CameraFile& file, const std::string& path, int width, int height) {
    // A file without a size passes, as there is nothing to compare. Otherwise both sides must
    // match exactly: a 1280x960 camera is refused for 640x480 maps rather than scaled.
    if (!file.size || (file.size->first == width && file.size->second == height)) return;
    refuse(path, std::string(file.kind) + " for " + std::to_string(file.size->first) + "x" +
                     std::to_string(file.size->second) + " images; the maps are " +
                     std::to_string(width) + "x" + std::to_string(height));
}

}  // namespace tandrel
