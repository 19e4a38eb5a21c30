// Maps as 32-bit float OpenEXR (the image library's own writer stores half
// floats, which moves a depth near 7.5 m by up to 2 mm), with attributes that
// say what the map is.
#include "writers.hpp"

#include "tandrel/failure.hpp"

#include <ImfBoxAttribute.h>
#include <ImfChannelList.h>
#include <ImfDoubleAttribute.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/types.h>

namespace tandrel {

namespace {

// The caller's stream as OpenEXR's output stream. A failed write throws here
// and also stays recorded in the stream, so that a failure the library
// swallows (it cannot throw while finishing a file) still reaches ferror.
class FileOStream : public Imf::OStream {
  public:
    explicit FileOStream(std::FILE* out) : Imf::OStream("map"), out_(out) {}

    void write(const char c[], int n) override {
        if (std::fwrite(c, 1, static_cast<std::size_t>(n), out_) != static_cast<std::size_t>(n)) {
            throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        }
    }

    uint64_t tellp() override {
        const off_t position = ::ftello(out_);
        if (position < 0) throw std::runtime_error(std::string("tell failed: ") + std::strerror(errno));
        return static_cast<uint64_t>(position);
    }

    void seekp(uint64_t position) override {
        if (::fseeko(out_, static_cast<off_t>(position), SEEK_SET) != 0) {
            throw std::runtime_error(std::string("seek failed: ") + std::strerror(errno));
        }
    }

  private:
    std::FILE* out_;
};

constexpr const char* kMapAttribute = "tandrel:map";
constexpr const char* kUnitAttribute = "tandrel:unit";
constexpr const char* kFrequencyAttribute = "tandrel:modulationFrequency";
constexpr const char* kVersionAttribute = "tandrel:version";
constexpr const char* kWindowAttribute = "tandrel:frameDataWindow";
constexpr const char* kCalibrationAttribute = "tandrel:calibration";

}  // namespace

void writeExr(const Image& map, const MapInfo& info, std::FILE* out) {
    const int width = map.width();
    const int height = map.height();
    const float* values = map.data();
    Imf::Header header(width, height);  // display and data window 0..w-1 x 0..h-1
    header.compression() = Imf::ZIP_COMPRESSION;
    header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
    if (!info.map.empty()) header.insert(kMapAttribute, Imf::StringAttribute(info.map));
    header.insert(kUnitAttribute, Imf::StringAttribute(info.unit));
    if (!std::isnan(info.modulationFrequency)) {
        header.insert(kFrequencyAttribute, Imf::DoubleAttribute(info.modulationFrequency));
    }
    header.insert(kVersionAttribute, Imf::StringAttribute(TANDREL_VERSION));
    if (!info.frameDataWindow.empty()) {
        const Window& w = info.frameDataWindow;
        header.insert(kWindowAttribute,
                      Imf::Box2iAttribute(Imath::Box2i(Imath::V2i(w.minX, w.minY),
                                                       Imath::V2i(w.maxX, w.maxY))));
    }

    if (!info.calibration.empty()) {
        header.insert(kCalibrationAttribute, Imf::StringAttribute(info.calibration));
    }

    Imf::FrameBuffer frameBuffer;
    const std::size_t rowBytes = sizeof(float) * static_cast<std::size_t>(width);
    frameBuffer.insert("Y", Imf::Slice(Imf::FLOAT,
                                       reinterpret_cast<char*>(const_cast<float*>(values)),
                                       sizeof(float), rowBytes));
    FileOStream stream(out);
    Imf::OutputFile file(stream, header);
    file.setFrameBuffer(frameBuffer);
    file.writePixels(height);
}

LoadedMap readExrMap(const std::string& path) {
    LoadedMap loaded;
    try {
        Imf::InputFile file(path.c_str());
        const Imf::Header& header = file.header();
        const Imath::Box2i window = header.dataWindow();
        const long width = long{window.max.x} - window.min.x + 1;
        const long height = long{window.max.y} - window.min.y + 1;
        const Imf::ChannelList& channels = header.channels();
        if (channels.begin() == channels.end()) failFile(path, "the file holds no channel");
        if (width <= 0 || height <= 0 || width * height > (1L << 31)) {
            failFile(path, "not a map tandrel can read (data window " + std::to_string(width) +
                               "x" + std::to_string(height) + ")");
        }
        loaded.values.assign(static_cast<unsigned>(width), static_cast<unsigned>(height), 1, 1);
        Imf::FrameBuffer frameBuffer;
        frameBuffer.insert(channels.begin().name(),
                           Imf::Slice::Make(Imf::FLOAT, loaded.values.data(), window,
                                            sizeof(float), sizeof(float) * std::size_t(width)));
        file.setFrameBuffer(frameBuffer);
        file.readPixels(window.min.y, window.max.y);

        if (const auto* map = header.findTypedAttribute<Imf::StringAttribute>(kMapAttribute)) {
            loaded.info.map = map->value();
        }
        if (const auto* unit = header.findTypedAttribute<Imf::StringAttribute>(kUnitAttribute)) {
            loaded.info.unit = unit->value();
        }
        if (const auto* frequency =
                header.findTypedAttribute<Imf::DoubleAttribute>(kFrequencyAttribute)) {
            loaded.info.modulationFrequency = frequency->value();
        }
        if (const auto* frame = header.findTypedAttribute<Imf::Box2iAttribute>(kWindowAttribute)) {
            const Imath::Box2i& box = frame->value();
            loaded.info.frameDataWindow = {box.min.x, box.min.y, box.max.x, box.max.y};
        }
        if (const auto* sha = header.findTypedAttribute<Imf::StringAttribute>(kCalibrationAttribute)) {
            loaded.info.calibration = sha->value();
        }
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& e) {
        failFile(path, std::string("cannot read the map: ") + e.what());
    }
    return loaded;
}

}  // namespace tandrel
