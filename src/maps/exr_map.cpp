// Maps as 32-bit float OpenEXR (the image library's own writer stores half
// floats, which moves a depth near 7.5 m by up to 2 mm), with attributes that
// say what the map is.
#include "file_ostream.hpp"
#include "map_readers.hpp"
#include "writers.hpp"

#include "tandrel/input/header_checks.hpp"

#include "tandrel/family/failure.hpp"

#include <ImfBoxAttribute.h>
#include <ImfChannelList.h>
#include <ImfDoubleAttribute.h>
#include <ImfStringAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/types.h>

namespace tandrel {

namespace {

// The writer and the reader below share these names. Since the reader passes over an attribute it
// does not find, renaming one here makes existing files load without that field and without any
// error.
constexpr const char* kMapAttribute = "tandrel:map";
constexpr const char* kUnitAttribute = "tandrel:unit";
constexpr const char* kFrequencyAttribute = "tandrel:modulationFrequency";
constexpr const char* kVersionAttribute = "tandrel:version";
constexpr const char* kWindowAttribute = "tandrel:frameDataWindow";
constexpr const char* kCalibrationAttribute = "tandrel:calibration";

}  // namespace

namespace {

// The map's header, then its rows as they come; the table of block offsets
// is written when the file is finished.
class ExrRows : public RowWriter {
  public:
    ExrRows(int width, int height, const MapInfo& info, std::FILE* out)
        : width_(width),
          stream_(out, "map"),
          file_(std::make_unique<Imf::OutputFile>(stream_, headerOf(width, height, info))) {}
    void write(const float* rows, std::size_t rowCount) override {
        const std::size_t rowBytes = sizeof(float) * static_cast<std::size_t>(width_);
        Imf::FrameBuffer frameBuffer;
        // The slice's origin is the first of these rows, so that no pointer
        // is formed outside them.
        frameBuffer.insert(
            "Y",
            Imf::Slice::Make(Imf::FLOAT, rows,
                             Imath::Box2i(Imath::V2i(0, nextRow_),
                                          Imath::V2i(width_ - 1, nextRow_ + int(rowCount) - 1)),
                             sizeof(float), rowBytes));
        file_->setFrameBuffer(frameBuffer);
        file_->writePixels(int(rowCount));
        nextRow_ += int(rowCount);
    }
    ~ExrRows() override {
        if (file_) stream_.abandon();
    }
    // The library writes the table of offsets as the file goes; a failure
    // it swallows then stays in the stream.
    void finish() override { file_.reset(); }

  private:
    static Imf::Header headerOf(int width, int height, const MapInfo& info) {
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
        return header;
    }

    int width_;
    int nextRow_ = 0;
    FileOStream stream_;
    std::unique_ptr<Imf::OutputFile> file_;
};

}  // namespace

std::unique_ptr<RowWriter> exrRows(int width, int height, const MapInfo& info, std::FILE* out) {
    return std::make_unique<ExrRows>(width, height, info, out);
}

void writeExr(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(exrRows, map, info, out);
}

// The first channel of part 0, through the frame reader: the core library's
// strict header parse, the chunk-table and expansion bounds, and its checked
// pixel reader, before any memory of the map's size is allocated.
LoadedMap readExrMapFile(const MapSource& source) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    const FileLayout layout = checkHeaders(file);
    // Further parts of a multi-part file are ignored.
    const PartLayout& part = layout.parts.front();
    if (part.deep) failFile(path, "deep image: maps are flat");
    if (part.channels.empty()) failFile(path, "the file holds no channel");
    const ChannelLayout& channel = part.channels.front();
    // Sampling of 2x2, for instance, would leave a value for just one pixel in four.
    if (channel.xSampling != 1 || channel.ySampling != 1) {
        failFile(path, "channel \"" + channel.name + "\" is stored at " +
                           std::to_string(channel.xSampling) + "x" +
                           std::to_string(channel.ySampling) +
                           " sampling; a map has one value per pixel");
    }
    LoadedMap loaded;
    // The channel is asked for by name, so the values come from the very channel whose sampling
    // was checked above.
    readFrame(path, FrameSelection{channel.name, "0"}, loaded.values);
    // Each attribute is optional from here on: one that is absent leaves the field as LoadedMap
    // initialised it, which lets EXR files of other programs load as maps too.
    if (const auto map = part.strings.find(kMapAttribute); map != part.strings.end()) {
        loaded.info.map = map->second;
    }
    if (const auto unit = part.strings.find(kUnitAttribute); unit != part.strings.end()) {
        loaded.info.unit = unit->second;
    }
    if (const auto frequency = part.doubles.find(kFrequencyAttribute);
        frequency != part.doubles.end()) {
        loaded.info.modulationFrequency = frequency->second;
    }
    if (const auto window = part.boxes.find(kWindowAttribute); window != part.boxes.end()) {
        const auto& box = window->second;
        // Filled by position, so the four box numbers have to come in the order in which Window
        // takes them.
        loaded.info.frameDataWindow = {box[0], box[1], box[2], box[3]};
    }
    if (const auto sha = part.strings.find(kCalibrationAttribute); sha != part.strings.end()) {
        loaded.info.calibration = sha->second;
    }
    return loaded;
}

}  // namespace tandrel
