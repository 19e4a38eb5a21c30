// Writing a calibration file: one scan-line OpenEXR file, the phase-offset
// images as float channels (ZIP), every other field as an attribute, so that
// any OpenEXR reader sees all of it.
#include "tandrel/maps/calibration_writer.hpp"

#include "file_ostream.hpp"

#include <ImfChannelList.h>
#include <ImfDoubleAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfIntAttribute.h>
#include <ImfOutputFile.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/types.h>

namespace tandrel {

// Fills a header and a frame buffer in one pass over the frequencies, then hands both to OpenEXR,
// which writes the pixels in one call. Every attribute and channel has to be in the header before
// the output file is constructed, because construction writes the header to the stream. The frame
// buffer holds pointers into the calibration's own images, not copies, so these must stay alive
// and unchanged until the pixels are written. Channel and attribute names are built from the
// frequency in hertz, so each frequency needs a distinct value to keep its own entries.
void writeCalibration(const Calibration& calibration, std::FILE* out) {
    namespace field = calibration_field;
    Imf::Header header(calibration.width, calibration.height);
    header.compression() = Imf::ZIP_COMPRESSION;
    header.insert(field::kVersion, Imf::IntAttribute(kCalibrationVersion));
    const Intrinsics& in = calibration.camera.intrinsics;
    const double intrinsics[4] = {in.fx, in.fy, in.cx, in.cy};
    for (int k = 0; k < 4; ++k)
        header.insert(field::kIntrinsics[k], Imf::DoubleAttribute(intrinsics[k]));
    for (int k = 0; k < 8; ++k) {
        header.insert(
            field::kDistortion[k],
            Imf::DoubleAttribute(calibration.camera.distortion.coefficients[std::size_t(k)]));
    }
    Imf::FrameBuffer frameBuffer;
    const std::size_t rowBytes = sizeof(float) * static_cast<std::size_t>(calibration.width);
    for (const FrequencyCalibration& frequency : calibration.frequencies) {
        const std::uint64_t hertz = frequency.hertz;
        const std::string channel = field::kOffsetChannelPrefix + std::to_string(hertz);
        header.channels().insert(channel, Imf::Channel(Imf::FLOAT));
        // The slice takes a plain char pointer although writing only reads through it, hence the
        // casts. The image must hold width times height floats, row by row without padding: at
        // width 640 a row is 2560 bytes, and pixel x = 3, y = 2 lies at 2 * 2560 + 3 * 4 = 5132.
        frameBuffer.insert(
            channel,
            Imf::Slice(Imf::FLOAT,
                       reinterpret_cast<char*>(const_cast<float*>(frequency.pixelOffset.data())),
                       sizeof(float), rowBytes));
        header.insert(frequencyField(hertz, field::kGlobalOffset),
                      Imf::DoubleAttribute(frequency.globalOffset));
        header.insert(frequencyField(hertz, field::kHarmonics),
                      Imf::IntAttribute(static_cast<int>(frequency.cosine.size())));
        // The cosine count sets the loop, so sine must hold at least as many terms. Names count
        // from 1: three terms give orders 1, 2 and 3.
        for (std::size_t k = 0; k < frequency.cosine.size(); ++k) {
            const std::string order = std::to_string(k + 1);
            header.insert(frequencyField(hertz, field::kCosine + order),
                          Imf::DoubleAttribute(frequency.cosine[k]));
            header.insert(frequencyField(hertz, field::kSine + order),
                          Imf::DoubleAttribute(frequency.sine[k]));
        }
        // Both temperature attributes are written or neither is.
        if (frequency.temperature) {
            header.insert(frequencyField(hertz, field::kTemperatureCoefficient),
                          Imf::DoubleAttribute(frequency.temperature->radiansPerDegree));
            header.insert(frequencyField(hertz, field::kReferenceTemperature),
                          Imf::DoubleAttribute(frequency.temperature->referenceCelsius));
        }
    }
    FileOStream stream(out, "calibration");
    // Declared after the stream so that it is destroyed first: its destructor still goes back to
    // fill in the table of line offsets.
    Imf::OutputFile file(stream, header);
    file.setFrameBuffer(frameBuffer);
    file.writePixels(calibration.height);
}

}  // namespace tandrel
