// Maps as 32-bit float OpenEXR: the library's own writers store half floats,
// which moves a depth near 7.5 m by up to 2 mm.
#include "exr_writer.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>

#include <cerrno>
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

}  // namespace

void writeExrFloatY(const float* values, int width, int height, std::FILE* out) {
    Imf::Header header(width, height);  // display and data window 0..w-1 x 0..h-1
    header.compression() = Imf::ZIP_COMPRESSION;
    header.channels().insert("Y", Imf::Channel(Imf::FLOAT));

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

}  // namespace tandrel
