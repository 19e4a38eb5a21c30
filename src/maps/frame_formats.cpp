// Frames in any format a camera writes, chosen by extension; OpenEXR goes
// to the frame reader, the exact map formats to their readers, and the
// whole-number formats are read here, each size checked against the file
// before anything is allocated for it.
#include "tandrel/maps/frame_formats.hpp"

#include "map_readers.hpp"

#include "tandrel/family/failure.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace tandrel {

using namespace map_checks;

namespace {

// A dot before the last slash belongs to a directory, so "run.1/frame" has no extension, while
// "a/F.TIF" gives "tif".
std::string lowerExtension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return extension;
}

const char* sampleWord(RawSample sample) {
    switch (sample) {
    case RawSample::Unsigned16:
        return "u16";
    case RawSample::Unsigned16BigEndian:
        return "u16be";
    case RawSample::Packed12:
        return "u12p";
    case RawSample::Float32:
        break;
    }
    return "f32";
}

// Counted in 64 bits so that a wide row cannot overflow an int. Packed 12-bit samples come as two
// in three bytes, so a width of 6 takes 9 bytes; the division is exact for even widths only, and
// readFrameSource refuses odd ones.
std::uint64_t rowBytesOf(RawSample sample, int width) {
    const std::uint64_t w = std::uint64_t(width);
    switch (sample) {
    case RawSample::Unsigned16:
    case RawSample::Unsigned16BigEndian:
        return 2 * w;
    case RawSample::Packed12:
        return 3 * w / 2;
    case RawSample::Float32:
        break;
    }
    return 4 * w;
}

// ---- npy: any whole-number type, float32 or float64, 2-D or 3-D.

struct NpyType {
    char kind = 0;  // 'u', 'i', 'f'
    int bytes = 0;
    bool bigEndian = false;
};

// Takes apart a descriptor of exactly three characters: "<u2" gives kind u, 2 bytes,
// little-endian. A longer one, such as "<f16", leaves the type at its zeros, which match no
// accepted type, and is refused below.
NpyType npyTypeOf(const std::string& path, const std::string& descr) {
    NpyType type;
    if (descr.size() == 3 &&
        (descr[0] == '<' || descr[0] == '>' || descr[0] == '|' || descr[0] == '=')) {
        type.kind = descr[1];
        type.bytes = descr[2] - '0';
        type.bigEndian = descr[0] == '>';
    }
    const bool whole = (type.kind == 'u' || type.kind == 'i') &&
                       (type.bytes == 1 || type.bytes == 2 || type.bytes == 4 || type.bytes == 8);
    const bool real = type.kind == 'f' && (type.bytes == 4 || type.bytes == 8);
    if (!whole && !real) {
        failFile(path, "holds '" + descr +
                           "' values; frames are whole numbers (u1..u8, i1..i8), float32 or "
                           "float64");
    }
    return type;
}

// One value at `at`, as a float with one rounding.
float npyValue(const unsigned char* at, const NpyType& type) {
    unsigned char bytes[8];
    std::memcpy(bytes, at, std::size_t(type.bytes));
    if (type.bigEndian != (std::endian::native == std::endian::big)) {
        std::reverse(bytes, bytes + type.bytes);
    }
    if (type.kind == 'f') {
        if (type.bytes == 4) {
            float value;
            std::memcpy(&value, bytes, 4);
            return value;
        }
        double value;
        std::memcpy(&value, bytes, 8);
        return static_cast<float>(value);
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, bytes, std::size_t(type.bytes));  // little-endian machine
    if (type.kind == 'u') return static_cast<float>(bits);
    // Sign extension: the left shift moves the type's top bit to bit 63 and the signed shift back
    // copies it down. An i2 of -2 has the bits 0xFFFE; shifted by 48 both ways it comes back as
    // -2.
    const int shift = 64 - 8 * type.bytes;
    return static_cast<float>(std::int64_t(bits << shift) >> shift);
}

// Images `first` .. first + frames.size() of an npy's (.., H, W) values.
void readNpyImages(const FrameFile& file, const NpyLayout& layout, const NpyType& type,
                   std::int64_t height, std::int64_t width, std::span<Image> frames) {
    const std::string& path = file.path();
    const std::uint64_t available = std::uint64_t(file.size()) - layout.valuesAt;
    std::uint64_t images = frames.size();
    // The size, in values and in bytes, before anything is allocated: one
    // image's first, so that the product of all cannot overflow.
    checkDeclaredSize(path, width, height, std::uint64_t(type.bytes), available);
    // All images count as one tall image here: 4 images of 480 rows are checked as 1920 rows.
    checkDeclaredSize(path, width, height * std::int64_t(images), std::uint64_t(type.bytes),
                      available);
    const std::uint64_t rowBytes = std::uint64_t(width) * std::uint64_t(type.bytes);
    const std::uint64_t bytes = rowBytes * std::uint64_t(height) * images;
    // The length must match exactly, so bytes left over after the array are refused as well as
    // missing ones.
    if (available != bytes) {
        failFile(path, "the file holds " + std::to_string(available) +
                           " bytes of values, not the " + std::to_string(bytes) + " bytes of its " +
                           layout.descr + " array");
    }
    std::vector<unsigned char> row(static_cast<std::size_t>(rowBytes));
    std::uint64_t offset = layout.valuesAt;
    // The offset runs on from one frame to the next, since the images lie back to back. One row is
    // buffered at a time, so the file's values are never held in memory as a whole besides the
    // frames.
    for (Image& frame : frames) {
        frame.assign(unsigned(width), unsigned(height), 1, 1);
        for (std::int64_t y = 0; y < height; ++y, offset += rowBytes) {
            const std::int64_t got = file.readAt(row.data(), rowBytes, offset);
            if (got < 0) failFile(path, std::string("read error: ") + std::strerror(errno));
            if (std::uint64_t(got) != rowBytes) failFile(path, "truncated inside its values");
            float* out = frame.data(0, int(y));
            for (std::int64_t x = 0; x < width; ++x) {
                out[x] = npyValue(row.data() + std::size_t(x) * std::size_t(type.bytes), type);
            }
        }
    }
}

// readNpyImages takes the values with x running fastest, which is C order; a Fortran array would
// come out scrambled, so it stops here. The number of dimensions is left to the callers, as it
// differs between single and stacked frames.
NpyType checkedNpy(const FrameFile& file, const NpyLayout& layout) {
    if (layout.fortranOrder)
        failFile(file.path(), "an array in Fortran order; frames are in C order");
    return npyTypeOf(file.path(), layout.descr);
}

void readNpyFrame(const FrameFile& file, Image& frame) {
    const NpyLayout layout = readNpyLayout(file);
    const NpyType type = checkedNpy(file, layout);
    if (layout.shape.size() != 2) {
        failFile(file.path(), "not a 2-D array (" + std::to_string(layout.shape.size()) +
                                  " dimensions; frames of one file each are (H, W))");
    }
    readNpyImages(file, layout, type, layout.shape[0], layout.shape[1],
                  std::span<Image>(&frame, 1));
}

// ---- raw: --size, --sample, --stride.

void readRawFrame(const FrameFile& file, const RawLayout& raw, Image& frame) {
    const std::string& path = file.path();
    // The size must be set by now: readAnyFrame calls checkFrameFormat first, which refuses a raw
    // file without one.
    const auto [width, height] = *raw.size;
    const std::uint64_t rowBytes = rowBytesOf(raw.sample, width);
    const std::uint64_t stride = raw.stride.value_or(rowBytes);
    const std::uint64_t size = std::uint64_t(file.size());
    // Padded rows, with or without the last row's padding.
    const std::uint64_t padded = stride * std::uint64_t(height);
    // For 640x480 samples of u16 and a stride of 1344, a row is 1280 bytes; the padded size is
    // 645120 bytes, and 645056 without the last row's 64 bytes of padding. The formula needs a
    // height of at least 1.
    const std::uint64_t trimmed = stride * std::uint64_t(height - 1) + rowBytes;
    if (size != padded && size != trimmed) {
        failFile(path, "holds " + std::to_string(size) + " bytes, not the " +
                           std::to_string(padded) + " of " + std::to_string(width) + "x" +
                           std::to_string(height) + " " + sampleWord(raw.sample) +
                           " samples in rows of " + std::to_string(stride) +
                           " bytes (check --size, --sample and --stride)");
    }
    frame.assign(unsigned(width), unsigned(height), 1, 1);
    std::vector<unsigned char> row(static_cast<std::size_t>(rowBytes));
    for (int y = 0; y < height; ++y) {
        // A row starts at y times the stride and only its samples are read, so the padding is
        // skipped and the last row may lack it.
        const std::int64_t got = file.readAt(row.data(), rowBytes, std::uint64_t(y) * stride);
        if (got < 0) failFile(path, std::string("read error: ") + std::strerror(errno));
        if (std::uint64_t(got) != rowBytes) failFile(path, "truncated inside its values");
        float* out = frame.data(0, y);
        const unsigned char* in = row.data();
        switch (raw.sample) {
        case RawSample::Float32:
            for (int x = 0; x < width; ++x) {
                // Put together by shifts, so the file is read as little-endian on any machine;
                // memcpy then keeps the bit pattern, NaN payloads included. The bytes 00 00 80 3F
                // give 0x3F800000, which is 1.0.
                std::uint32_t bits = std::uint32_t(in[4 * x]) | std::uint32_t(in[4 * x + 1]) << 8 |
                                     std::uint32_t(in[4 * x + 2]) << 16 |
                                     std::uint32_t(in[4 * x + 3]) << 24;
                std::memcpy(out + x, &bits, 4);
            }
            break;
        case RawSample::Unsigned16:
            for (int x = 0; x < width; ++x) out[x] = float(in[2 * x] | in[2 * x + 1] << 8);
            break;
        case RawSample::Unsigned16BigEndian:
            for (int x = 0; x < width; ++x) out[x] = float(in[2 * x] << 8 | in[2 * x + 1]);
            break;
        case RawSample::Packed12:
            // byte 0: P0[11:4], byte 1: P1[11:4], byte 2: P1[3:0] << 4 | P0[3:0].
            for (int pair = 0; pair < width / 2; ++pair) {
                // The bytes AB CD 21 give 0xAB1 (2737) for the first sample and 0xCD2 (3282) for
                // the second.
                const unsigned char* bytes = in + 3 * pair;
                out[2 * pair] = float(bytes[0] << 4 | (bytes[2] & 0x0f));
                out[2 * pair + 1] = float(bytes[1] << 4 | bytes[2] >> 4);
            }
            break;
        }
    }
}

// ---- PNG: 8 or 16-bit grey, through libpng; its errors jump back to the
// setjmp of the function that called it, which holds no object with a
// destructor.

struct PngState {
    // Borrowed: these are the bytes of the string in readPngFrame, which has to outlive their use
    // here. The position in "at" is how far libpng has read and stays at or below the size.
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    char message[256] = "";
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
};

extern "C" {
// The count is compared with what remains, not added to the position, so nothing can overflow.
// png_error does not return, so no byte past the end is copied.
void pngReadData(png_structp png, png_bytep out, png_size_t count) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    if (count > state->size - state->at) png_error(png, "the file was cut short");
    std::memcpy(out, state->data + state->at, count);
    state->at += count;
}
// libpng does not allow this handler to return. The text is copied into the state first, because
// the jump leaves the calls that made it.
void pngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}
}

// Returns false when libpng fails, with the reason in the state's message. The setjmp comes before
// the reading calls, as an error in them needs a valid place to jump to. The results go into the
// state, not into locals, whose values a jump could leave indeterminate.
bool pngHeader(PngState& state) {
    if (setjmp(png_jmpbuf(state.png))) return false;
    png_set_read_fn(state.png, &state, pngReadData);
    png_read_info(state.png, state.info);
    state.width = png_get_image_width(state.png, state.info);
    state.height = png_get_image_height(state.png, state.info);
    state.bitDepth = png_get_bit_depth(state.png, state.info);
    state.colourType = png_get_color_type(state.png, state.info);
    return true;
}

// Sets a jump point of its own, since pngHeader's is dead once that function has returned. The
// caller provides one pointer per row, each to room for a full decoded row.
bool pngPixels(PngState& state, png_bytep* rows) {
    if (setjmp(png_jmpbuf(state.png))) return false;
    png_set_interlace_handling(state.png);
    png_read_update_info(state.png, state.info);
    png_read_image(state.png, rows);
    return true;
}

// Holds the two libpng structs of a PngState, so that they are released when readPngFrame is left
// by a failure too. Copying is ruled out because a second destructor would free them again.
class PngReader {
  public:
    explicit PngReader(PngState& state) : state_(state) {
        state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
        if (state.png) state.info = png_create_info_struct(state.png);
    }
    ~PngReader() { png_destroy_read_struct(&state_.png, &state_.info, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

  private:
    PngState& state_;
};

// Goes from the whole file in memory to the header, the size check, the decoded bytes and last the
// floats. The frame is assigned only after decoding, so damaged pixel data leaves it as it was.
void readPngFrame(const FrameFile& file, Image& frame) {
    const std::string& path = file.path();
    const std::string bytes = readAll(file);
    if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8)) {
        failFile(path, "not a PNG file");
    }
    PngState state;
    state.data = reinterpret_cast<const unsigned char*>(bytes.data());
    state.size = bytes.size();
    PngReader reader(state);
    if (!state.png || !state.info) failFile(path, "not enough memory to read the frame");
    // Raises libpng's own limits on width and height, so the check of the declared size against
    // the file's length below is what holds back a large claim.
    png_set_user_limits(state.png, 0x7fffffff, 0x7fffffff);
    if (!pngHeader(state)) failFile(path, std::string("damaged PNG file: ") + state.message);
    // With palettes, alpha and samples under 8 bits refused, a decoded row is exactly the width
    // times the bytes of a sample, and no libpng conversion is needed.
    if (state.colourType != PNG_COLOR_TYPE_GRAY || (state.bitDepth != 8 && state.bitDepth != 16)) {
        failFile(path, "a PNG of " + std::to_string(state.bitDepth) + "-bit " +
                           (state.colourType == PNG_COLOR_TYPE_GRAY ? "grey" : "colour") +
                           " pixels; frames are 8 or 16-bit grey");
    }
    // A deflate stream decodes at most 1032 bytes from each byte it stores.
    const std::uint64_t sampleBytes = std::uint64_t(state.bitDepth / 8);
    // A file of 1000 bytes can thus declare at most 1032000 bytes of samples. This has to come
    // before the pixel buffer is sized from the header's numbers.
    checkDeclaredSize(path, state.width, state.height, sampleBytes, bytes.size(), 1032);
    const std::size_t rowBytes = std::size_t(state.width) * std::size_t(sampleBytes);
    std::vector<unsigned char> pixels(rowBytes * state.height);
    std::vector<png_bytep> rows(state.height);
    for (png_uint_32 y = 0; y < state.height; ++y) rows[y] = pixels.data() + y * rowBytes;
    if (!pngPixels(state, rows.data())) {
        failFile(path, std::string("damaged pixel data: ") + state.message);
    }
    frame.assign(state.width, state.height, 1, 1);
    for (png_uint_32 y = 0; y < state.height; ++y) {
        const unsigned char* in = rows[y];
        float* out = frame.data(0, int(y));
        for (png_uint_32 x = 0; x < state.width; ++x) {
            // 16-bit samples are stored most significant byte first.
            out[x] = state.bitDepth == 8 ? float(in[x]) : float(in[2 * x] << 8 | in[2 * x + 1]);
        }
    }
}

// The frame formats beyond the exact map formats.
constexpr const char* kFrameOnlyFormats[] = {"exr", "png"};

}  // namespace

// exr is skipped in the table since it already leads the list; png has to come from the fixed list
// because the table has it as a picture, not as an exact format.
std::string frameFormatList() {
    std::string list;
    for (const char* word : kFrameOnlyFormats) list += std::string(list.empty() ? "" : ", ") + word;
    for (const MapFormat& format : mapFormats()) {
        if (format.exact() && format.name != "exr") list += ", " + std::string(format.name);
    }
    return list;
}

namespace {

// The extension of a frame format other than OpenEXR, or "" for OpenEXR:
// any other name (none, or one no frame format has) is read as OpenEXR.
std::string otherFormatOf(const std::string& path) {
    std::string extension = lowerExtension(path);
    // Answered before the table is asked, because its png row is a picture with no reader.
    if (extension == "png") return extension;
    // An empty extension must not reach findMapFormat, which would answer cimg; here it means
    // OpenEXR. A word that is in the table but not exact, such as txt, ends up as OpenEXR too.
    const MapFormat* format = extension.empty() ? nullptr : findMapFormat(extension);
    return format && format->exact() && extension != "exr" ? extension : std::string();
}

}  // namespace

// Looks at the name and the options, not at the file, so readFrameFiles can run it over all paths
// before opening one.
void checkFrameFormat(const std::string& path, const RawLayout& raw) {
    if (otherFormatOf(path) == "raw" && !raw.size) {
        failUsage(path, "raw frames have no header: give their size with --size WxH");
    }
}

bool allOpenExr(std::span<const std::string> paths) {
    return std::all_of(paths.begin(), paths.end(),
                       [](const std::string& path) { return otherFormatOf(path).empty(); });
}

// OpenEXR names go to readFrame, which takes the selection and returns its own FrameInfo. For the
// other formats the selection is not used, and the data window is built from the frame's size.
FrameInfo readAnyFrame(const std::string& path, const FrameSelection& selection,
                       const RawLayout& raw, Image& frame) {
    checkFrameFormat(path, raw);
    const std::string extension = otherFormatOf(path);
    if (extension.empty()) return readFrame(path, selection, frame);
    const FrameFile file(path);
    try {
        if (extension == "png") {
            readPngFrame(file, frame);
        } else if (extension == "npy") {
            readNpyFrame(file, frame);
        } else if (extension == "raw") {
            readRawFrame(file, raw, frame);
        } else if (extension == "tif" || extension == "tiff") {
            // TIFF frames have a reader of their own, so this branch has to come before the table
            // lookup, which would pick readTiffMap.
            readTiffFrame(MapSource{file, std::nullopt}).values.move_to(frame);
        } else {
            // The pointer cannot be null here, since otherFormatOf found the same word, and each
            // exact row of the table has a reader.
            findMapFormat(extension)->read(MapSource{file, std::nullopt}).values.move_to(frame);
        }
    } catch (const Failure&) {
        throw;
    } catch (const std::bad_alloc&) {
        failFile(path, "not enough memory to read the frame");
    } catch (const cimg_library::CImgException&) {
        // CImg reports a failed allocation with its own exception rather than std::bad_alloc, so
        // both get the same message.
        failFile(path, "not enough memory to read the frame");
    }
    FrameInfo info;
    // The corners are inclusive: a 640x480 frame gives 0, 0, 639, 479.
    info.dataWindow = Window{0, 0, frame.width() - 1, frame.height() - 1};
    return info;
}

Exposure readFrameFiles(std::span<const std::string> paths, const FrameSelection& selection,
                        const RawLayout& raw, std::string_view program, std::ostream& warnings) {
    // Every name's format before any file is read.
    for (const std::string& path : paths) checkFrameFormat(path, raw);
    Exposure exposure;
    exposure.frames.assign(unsigned(paths.size()));
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const FrameInfo info = readAnyFrame(paths[k], selection, raw, exposure.frames[k]);
        checkFrame(k, paths, selection, program, warnings, info, exposure);
    }
    return exposure;
}

// Gives count frames from one file: the named channels of an OpenEXR part, or the images along the
// first dimension of an npy. Other formats are refused. A frame's place in the channel list or the
// array is its place in the exposure.
Exposure readStackedFrames(const std::string& path, std::size_t count,
                           std::span<const std::string> channels, const FrameSelection& selection,
                           std::string_view, std::ostream&) {
    const std::string extension = otherFormatOf(path);
    Exposure exposure;
    exposure.frames.assign(unsigned(count));
    std::span<Image> images(exposure.frames.data(), count);
    if (extension.empty()) {
        if (channels.size() != count) {
            failUsage(path,
                      "a stacked OpenEXR part's frames are the channels --phase-channels "
                      "names, one per shift");
        }
        exposure.dataWindow = readFrameChannels(path, selection, channels, images).dataWindow;
        return exposure;
    }
    if (extension != "npy") {
        failUsage(path, "stacked frames are read from an npy of shape (N, H, W) or an exr part");
    }
    const FrameFile file(path);
    try {
        const NpyLayout layout = readNpyLayout(file);
        const NpyType type = checkedNpy(file, layout);
        if (layout.shape.size() != 3) {
            failFile(path, "not a 3-D array (" + std::to_string(layout.shape.size()) +
                               " dimensions; stacked frames are (N, H, W))");
        }
        // Checked apart from the byte count, so that a wrong number of shifts is named as such;
        // readNpyImages, which multiplies by the number of frames, would only report a wrong
        // length.
        if (layout.shape[0] != std::int64_t(count)) {
            failFile(path, "holds " + std::to_string(layout.shape[0]) +
                               " frames (its first dimension), but --phases gives " +
                               std::to_string(count) + " shifts");
        }
        readNpyImages(file, layout, type, layout.shape[1], layout.shape[2], images);
    } catch (const Failure&) {
        throw;
    } catch (const std::bad_alloc&) {
        failFile(path, "not enough memory to read the frames");
    } catch (const cimg_library::CImgException&) {
        failFile(path, "not enough memory to read the frames");
    }
    exposure.dataWindow =
        Window{0, 0, exposure.frames[0].width() - 1, exposure.frames[0].height() - 1};
    return exposure;
}

// A four-phase set comes back in the standard order, whatever order it was given in, so its frames
// go with canonicalShifts and not with the shifts passed in. Other sets keep the order they were
// given.
Exposure readShiftedExposure(std::span<const std::string> paths, const PhaseShifts& shifts,
                             const FrameSource& source, const FrameSelection& selection,
                             std::string_view program, std::ostream& warnings) {
    if (!source.stacked && shifts.fourPhase && allOpenExr(paths)) {
        std::array<std::string, 4> ordered;
        // fourPhaseOrder[j] is the place of the given file that becomes frame j: with the order 2,
        // 0, 3, 1, frame 0 is paths[2].
        for (std::size_t j = 0; j < 4; ++j) ordered[j] = paths[shifts.fourPhaseOrder[j]];
        return readExposure(ordered, selection, program, warnings);
    }
    Exposure exposure = source.stacked
                            ? readStackedFrames(paths[0], shifts.count(), source.phaseChannels,
                                                selection, program, warnings)
                            : readFrameFiles(paths, selection, source.raw, program, warnings);
    if (shifts.fourPhase) {
        // A second list is needed, as moving within one would overwrite frames not yet moved. The
        // order must name each index once, because move_to empties its source.
        RawFrameSet ordered(4);
        for (std::size_t j = 0; j < 4; ++j)
            exposure.frames[unsigned(shifts.fourPhaseOrder[j])].move_to(ordered[unsigned(j)]);
        ordered.move_to(exposure.frames);
    }
    return exposure;
}

// The counterpart of the reordering in readShiftedExposure. The reference may be to the argument
// itself, which then has to outlive its use.
const PhaseShifts& canonicalShifts(const PhaseShifts& shifts) {
    return shifts.fourPhase ? defaultPhaseShifts() : shifts;
}

PhaseShifts phasesOption(std::string_view option, std::string_view text) {
    PhaseShiftsParse parse = parsePhaseShifts(text);
    if (!parse.problem.empty()) failUsage(std::string(option), parse.problem);
    return std::move(parse.shifts);
}

// An option that the program does not offer is not asked for and keeps its default. The order
// counts: --phases and --stacked are read before --phase-channels, which is checked against both.
FrameSource readFrameSource(const ParsedCommandLine& line) {
    FrameSource source;
    if (line.offers(kPhasesOption.name)) {
        if (const auto text = line.value(kPhasesOption.name)) {
            source.shifts = phasesOption("--phases", *text);
            source.phasesGiven = true;
        }
    }
    if (line.offers(kStackedOption.name)) source.stacked = line.has(kStackedOption.name);
    if (line.offers(kPhaseChannelsOption.name)) {
        if (const auto text = line.value(kPhaseChannelsOption.name)) {
            std::string_view rest = *text;
            // Splits at the commas: "a,b" gives two names, while "a,,b", "a," and an empty text
            // fail on an empty name. With no comma left, substr takes the rest.
            for (;;) {
                const std::size_t comma = rest.find(',');
                const std::string_view name = rest.substr(0, comma);
                if (name.empty()) failUsage("--phase-channels", "an empty channel name");
                source.phaseChannels.emplace_back(name);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            if (!source.stacked) {
                failUsage("--phase-channels",
                          "names the channels of a stacked file: give --stacked");
            }
            if (source.phaseChannels.size() != source.shifts.count()) {
                failUsage("--phase-channels",
                          std::to_string(source.phaseChannels.size()) + " channels for " +
                              std::to_string(source.shifts.count()) + " shifts");
            }
        }
    }
    if (line.offers(kRawSizeOption.name)) {
        if (const auto text = line.value(kRawSizeOption.name))
            source.raw.size = sizeOption("--size", *text);
    }
    if (line.offers(kRawSampleOption.name)) {
        if (const auto text = line.value(kRawSampleOption.name)) {
            constexpr RawSample kSamples[] = {RawSample::Unsigned16, RawSample::Unsigned16BigEndian,
                                              RawSample::Float32, RawSample::Packed12};
            const auto found = std::find_if(std::begin(kSamples), std::end(kSamples),
                                            [&](RawSample s) { return *text == sampleWord(s); });
            if (found == std::end(kSamples)) {
                failUsage("--sample", "'" + *text + "' is not one of u16, u16be, f32, u12p");
            }
            source.raw.sample = *found;
        }
    }
    if (line.offers(kRawStrideOption.name)) {
        if (const auto text = line.value(kRawStrideOption.name))
            source.raw.stride = std::uint64_t(integerOption("--stride", *text, 1, 1L << 40));
    }
    // These checks wait until size, sample and stride have all been read, because the bytes of a
    // row follow from the first two; without a size there is nothing to compare the stride with.
    if (source.raw.size) {
        const int width = source.raw.size->first;
        if (source.raw.sample == RawSample::Packed12 && width % 2 != 0) {
            failUsage("--size", "u12p packs two samples in three bytes: the width must be even");
        }
        const std::uint64_t rowBytes = rowBytesOf(source.raw.sample, width);
        // A shorter stride would make the rows overlap: 640 samples of u16 need at least 1280
        // bytes.
        if (source.raw.stride && *source.raw.stride < rowBytes) {
            failUsage("--stride", std::to_string(*source.raw.stride) +
                                      " bytes is less than a row's " + std::to_string(rowBytes));
        }
    }
    return source;
}

}  // namespace tandrel
