// Names the four map files and writes each one under a temporary name that
// is renamed into place only once the file is complete.
#include "map_formats.hpp"
#include "output_file.hpp"

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace tandrel {

namespace {

struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};

// Runs a library writer, turning its exception into one that names the map.
template <typename Write>
void runWriter(const std::string& path, Write&& write) {
    try {
        write();
    } catch (const cimg_library::CImgException&) {
        throwFileError(path, "cannot write", errno);
    } catch (const std::exception& e) {
        // OpenEXR and the tool's own writers explain the failure themselves.
        throw std::runtime_error(path + ": cannot write: " + e.what());
    }
}

void writeThroughStream(const MapFormat& format, const Image& map, PendingFile& file) {
    std::unique_ptr<std::FILE, StreamCloser> out(::fdopen(file.releaseDescriptor(), "wb"));
    if (!out) throwFileError(file.finalPath(), "cannot write", errno);
    errno = 0;
    runWriter(file.finalPath(), [&] { format.writeStream(map, out.get()); });
    if (std::fflush(out.get()) != 0 || std::ferror(out.get())) {
        throwFileError(file.finalPath(), "cannot write", errno);
    }
    // A failed close can be the first report of a failed write.
    if (std::fclose(out.release()) != 0) throwFileError(file.finalPath(), "cannot write", errno);
}

void writeMapFile(const MapFormat& format, const Image& map, const std::string& path) {
    PendingFile file(path);
    writeThroughStream(format, map, file);
    file.commit();
}

}  // namespace

void writeMaps(const MapSet& maps, const std::string& outputBase, const std::string& outputFormat) {
    const MapFormat* format = findMapFormat(formatExtension(outputFormat));
    if (!format) {
        throw std::invalid_argument("unsupported output format '" + outputFormat + "'");
    }
    const struct {
        const char* suffix;
        const Image& map;
    } outputs[] = {{"_int.", maps.intensity},
                   {"_amp.", maps.amplitude},
                   {"_phase.", maps.phase},
                   {"_depth.", maps.depth}};
    for (const auto& output : outputs) {
        writeMapFile(*format, output.map, outputBase + output.suffix + outputFormat);
    }
}

}  // namespace tandrel
