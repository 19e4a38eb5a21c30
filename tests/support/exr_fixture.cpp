/*
 * Writes small OpenEXR files through the OpenEXR library from pixel values held in memory. A
 * fixture is turned into a header and a frame buffer, which the single-part and multi-part writers
 * both use; deep files are built separately, because their pixels are reached through a table of
 * pointers. Frame buffers hold pointers and not pixels, so the vectors behind them have to live
 * until the write call returns. Two byte-level helpers read and write whole files.
 */
#include "exr_fixture.hpp"

#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfPartType.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfTiledOutputPart.h>
#include <ImfTiledOutputFile.h>
#include <half.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tandrel::test {

namespace {

// A fixture as a header and the frame buffer that writes it; `halves`
// keeps converted half channels alive until written.
Imf::Header fixtureHeader(const ExrFixture& fixture) {
    // Box corners are inclusive, hence the - 1: a width of 4 spans 0 to 3. The origin moves only
    // the data window, so originX 2 with width 4 gives a data window from 2 to 5 inside or beyond
    // a display window that stays at 0 to 3.
    const Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(fixture.width - 1, fixture.height - 1));
    const Imath::Box2i window(
        Imath::V2i(fixture.originX, fixture.originY),
        Imath::V2i(fixture.originX + fixture.width - 1, fixture.originY + fixture.height - 1));
    Imf::Header header(display, window, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                       fixture.compression);
    if (fixture.tiled) {
        // Tiles are square and there is a single level, so writing level 0 completes the file.
        header.setTileDescription(
            Imf::TileDescription(fixture.tileSize, fixture.tileSize, Imf::ONE_LEVEL));
    }
    for (const ExrChannel& channel : fixture.channels) {
        header.channels().insert(channel.name, Imf::Channel(channel.type));
    }
    return header;
}

Imf::FrameBuffer fixtureFrameBuffer(const ExrFixture& fixture,
                                    std::vector<std::vector<half>>& halves) {
    // Has to equal the data window in fixtureHeader: Slice::Make uses it to shift the base pointer
    // so that the library can address pixels by their absolute coordinates.
    const Imath::Box2i window(
        Imath::V2i(fixture.originX, fixture.originY),
        Imath::V2i(fixture.originX + fixture.width - 1, fixture.originY + fixture.height - 1));
    halves.reserve(fixture.channels.size());
    Imf::FrameBuffer frameBuffer;
    for (const ExrChannel& channel : fixture.channels) {
        const std::size_t rowFloats = static_cast<std::size_t>(fixture.width);
        if (channel.type == Imf::HALF) {
            // Converting to half rounds, so a value read back may differ slightly from the one in
            // the fixture. The slice points into this new vector, not into the fixture.
            halves.emplace_back(channel.values.begin(), channel.values.end());
            frameBuffer.insert(channel.name,
                               Imf::Slice::Make(Imf::HALF, halves.back().data(), window,
                                                sizeof(half), sizeof(half) * rowFloats));
        } else {
            // Points straight at the fixture's values, which must number width * height. The slice
            // is FLOAT for whatever is not HALF, while the header declares channel.type, so
            // fixtures should use only those two types.
            frameBuffer.insert(channel.name,
                               Imf::Slice::Make(Imf::FLOAT, channel.values.data(), window,
                                                sizeof(float), sizeof(float) * rowFloats));
        }
    }
    return frameBuffer;
}

}  // namespace

void writeExr(const std::string& path, const ExrFixture& fixture) {
    const Imf::Header header = fixtureHeader(fixture);
    std::vector<std::vector<half>> halves;
    const Imf::FrameBuffer frameBuffer = fixtureFrameBuffer(fixture, halves);
    if (fixture.tiled) {
        Imf::TiledOutputFile file(path.c_str(), header);
        file.setFrameBuffer(frameBuffer);
        // Tile ranges are inclusive: a width of 5 with tiles of 4 makes two columns, 0 and 1.
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    } else {
        Imf::OutputFile file(path.c_str(), header);
        file.setFrameBuffer(frameBuffer);
        // Takes a number of scan lines, not a last row, so a shifted originY needs no correction.
        file.writePixels(fixture.height);
    }
}

void writeMultiPartExr(const std::string& path,
                       const std::vector<std::pair<std::string, ExrFixture>>& parts) {
    std::vector<Imf::Header> headers;
    // All headers must be complete before the file is opened, since the constructor takes them
    // together. Each part needs a name of its own and a type that matches the kind of output part
    // used below.
    for (const auto& [name, fixture] : parts) {
        headers.push_back(fixtureHeader(fixture));
        headers.back().setName(name);
        headers.back().setType(fixture.tiled ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    }
    Imf::MultiPartOutputFile file(path.c_str(), headers.data(), static_cast<int>(headers.size()));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const ExrFixture& fixture = parts[i].second;
        // Lives for one pass of the loop, long enough for this part's pixels to be written.
        std::vector<std::vector<half>> halves;
        const Imf::FrameBuffer frameBuffer = fixtureFrameBuffer(fixture, halves);
        if (fixture.tiled) {
            Imf::TiledOutputPart part(file, static_cast<int>(i));
            part.setFrameBuffer(frameBuffer);
            part.writeTiles(0, part.numXTiles() - 1, 0, part.numYTiles() - 1);
        } else {
            Imf::OutputPart part(file, static_cast<int>(i));
            part.setFrameBuffer(frameBuffer);
            part.writePixels(fixture.height);
        }
    }
}

void writeRedFrame(const std::string& path, int width, int height, const std::vector<float>& red) {
    ExrFixture fixture;
    fixture.width = width;
    fixture.height = height;
    // The type is left at its default, FLOAT, so the values are stored without rounding.
    fixture.channels.push_back({"R", red});
    writeExr(path, fixture);
}

void writeDeepExr(const std::string& path, int width, int height,
                  const std::vector<std::string>& channels) {
    Imf::Header header(width, height);
    header.compression() = Imf::NO_COMPRESSION;
    header.setType(Imf::DEEPSCANLINE);
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    std::vector<unsigned> counts(pixels, 1u);
    std::vector<float> values(pixels);
    for (std::size_t i = 0; i < pixels; ++i) values[i] = float(i);
    std::vector<float*> samples(pixels);
    // A deep slice reads a pointer per pixel and follows it to that pixel's samples. The values
    // vector must therefore not be resized from here on.
    for (std::size_t i = 0; i < pixels; ++i) samples[i] = &values[i];
    Imf::DeepFrameBuffer frameBuffer;
    // The data window of this header starts at 0, 0, so the base pointer needs no shift.
    frameBuffer.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()),
                                                  sizeof(unsigned), sizeof(unsigned) * width));
    for (const std::string& name : channels) {
        header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        // Every channel shares the same pointer table and so holds the same values. The last size
        // is the step from one sample to the next within a pixel.
        frameBuffer.insert(name,
                           Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(samples.data()),
                                          sizeof(float*), sizeof(float*) * width, sizeof(float)));
    }
    // Opened only after the loop, because the channels have to be in the header by then.
    Imf::DeepScanLineOutputFile file(path.c_str(), header);
    file.setFrameBuffer(frameBuffer);
    file.writePixels(height);
}

std::vector<char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check covers the open as well: a stream that failed to open stays failed through the
    // write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tandrel::test
