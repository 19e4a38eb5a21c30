// Reading maps back: one entry point, the format table's reader for the
// file's extension, and the binary formats whose headers tandrel parses
// itself so that their declared size is checked before any allocation.
#include "map_readers.hpp"
#include "writers.hpp"

#include "tandrel/family/failure.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace tandrel {

namespace map_checks {

namespace {

// The image is indexed by int and sized by unsigned products: no map has
// more values than this.
constexpr std::int64_t kMostValues = std::int64_t{1} << 31;
constexpr const char* kDamagedOrCut = " (a damaged header, or the file was cut short)";

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The bytes of the values the map being read on this thread declares, once
// its size is checked: what a refused allocation is reported with.
thread_local std::uint64_t declaredBytes = 0;

}  // namespace

// Runs before anything is allocated, in a fixed order: both sides positive, then the count of
// values, then the bytes. The later steps rely on the earlier ones, and on failFile not returning.
// expansion is the most bytes that one stored byte can decode to, 1 for plain values.
void checkDeclaredSize(const std::string& path, std::int64_t width, std::int64_t height,
                       std::uint64_t bytesPerValue, std::uint64_t available,
                       std::uint64_t expansion) {
    if (width <= 0 || height <= 0) {
        failFile(path, "the header declares an empty map (" + sizeText(width, height) + ")");
    }
    // The readers cast both sides to int later, so each must fit one by itself. The division needs
    // height above 0, settled just before. With height 65536 the widest map accepted is 32768.
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max() ||
        width > kMostValues / height) {
        failFile(path, "a map of " + sizeText(width, height) +
                           " values is more than tandrel reads (" + std::to_string(kMostValues) +
                           " values at most)");
    }
    // At most 2^31 values remain here, so multiplying by the few bytes of a value cannot wrap.
    const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * bytesPerValue;
    // Counted in floats whatever the file's own value size, because the map is held as floats in
    // memory. It is set before the last check so that a later refused allocation can name it.
    declaredBytes = std::uint64_t(width) * std::uint64_t(height) * sizeof(float);
    // Rounds the stored bytes needed upward. A 1000x1000 float map is 4000000 bytes; at an
    // expansion of 1032 the file must hold at least 3876 bytes for it.
    if ((bytes + expansion - 1) / expansion > available) {
        failFile(path, "a map of " + sizeText(width, height) + " values (" + std::to_string(bytes) +
                           " bytes) cannot fit in the " + std::to_string(available) +
                           " bytes the file holds for them" + kDamagedOrCut);
    }
}

// For uncompressed floats, where the size is known to the byte. The first call refuses a file that
// is too short, the comparison then refuses one with bytes left over: 640x480 needs exactly
// 1228800.
void checkExactPayload(const std::string& path, std::int64_t width, std::int64_t height,
                       std::uint64_t available, const char* layout) {
    checkDeclaredSize(path, width, height, sizeof(float), available);
    const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * sizeof(float);
    if (available != bytes) {
        failFile(path, "the file holds " + std::to_string(available) +
                           " bytes of values, not the " + std::to_string(bytes) + " bytes of " +
                           sizeText(width, height) + " " + layout);
    }
}

// Allocates straight from width and height, so the caller must have checked them against the file
// first. Rows are kept in file order; a format that stores them bottom up flips them afterwards.
Image readFloats(const FrameFile& file, std::uint64_t offset, int width, int height,
                 bool bigEndian) {
    Image map(static_cast<unsigned>(width), static_cast<unsigned>(height), 1, 1);
    const std::uint64_t bytes = std::uint64_t(map.size()) * sizeof(float);
    const std::int64_t got = file.readAt(map.data(), bytes, offset);
    if (got < 0) failFile(file.path(), std::string("read error: ") + std::strerror(errno));
    // The file may have become shorter since its size was checked, so a short read still has to be
    // caught.
    if (std::uint64_t(got) != bytes) failFile(file.path(), "truncated inside its values");
    // Swaps only when the file's order and the machine's differ: little-endian values on a
    // little-endian machine stay as they were read.
    if (bigEndian != (std::endian::native == std::endian::big)) {
        cimg_library::cimg::invert_endianness(map.data(), map.size());
    }
    return map;
}

// Returns fewer than limit bytes when the file is shorter, so callers check the length before they
// index into the result.
std::string readPrefix(const FrameFile& file, std::size_t limit) {
    std::string bytes(std::min<std::uint64_t>(limit, std::uint64_t(file.size())), '\0');
    const std::int64_t got = file.readAt(bytes.data(), bytes.size(), 0);
    if (got < 0) failFile(file.path(), std::string("read error: ") + std::strerror(errno));
    // Drops the zero bytes left after a short read, which would otherwise pass for header text.
    bytes.resize(std::size_t(got));
    return bytes;
}

std::string readAll(const FrameFile& file) {
    std::string bytes = readPrefix(file, std::size_t(file.size()));
    // The size is asked for again after the read, and fewer bytes than that mean the file ended
    // early.
    if (bytes.size() != std::uint64_t(file.size())) failFile(file.path(), "truncated while read");
    return bytes;
}

}  // namespace map_checks

using namespace map_checks;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return lower;
}

// Takes a plain char and compares it directly, so bytes above 127 from binary data are fine here;
// std::isspace is undefined for negative values.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Digits only, as a non-negative count; nullopt for anything else or more
// than an int64 holds.
std::optional<std::int64_t> parseCount(std::string_view text) {
    std::int64_t value = 0;
    // from_chars accepts a leading minus, so signs are refused before it runs.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is no digit: "12x" gives 12 with end at
    // the x, and is refused because text is left over.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Whitespace-separated words of a header, with '#' comments to the end of
// their line, as the netpbm family writes them.
class HeaderWords {
  public:
    // Holds only a view, and the words it hands out are views into the same text, so that text
    // must outlive both. Pass false for comments where a '#' carries meaning.
    explicit HeaderWords(std::string_view text, bool comments = true)
        : text_(text), comments_(comments) {}

    // The next word, or an empty view at the end of the text.
    std::string_view next() {
        // Goes round again after each comment, since blanks or another comment may follow it. A
        // '#' counts only where a word would start; inside a word it is an ordinary character.
        for (;;) {
            while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
            if (comments_ && at_ < text_.size() && text_[at_] == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
                continue;
            }
            break;
        }
        // At the end of the text begin equals its size, for which substr gives an empty view and
        // does not throw.
        const std::size_t begin = at_;
        while (at_ < text_.size() && !isSpace(text_[at_])) ++at_;
        return text_.substr(begin, at_ - begin);
    }
    // True when only blanks, not a line end, separate the position from the next word.
    bool moreOnThisLine() const {
        // Looks ahead without moving at_, so the following next() still returns the word found
        // here.
        for (std::size_t i = at_; i < text_.size(); ++i) {
            if (text_[i] == '\n') return false;
            if (!isSpace(text_[i])) return true;
        }
        return false;
    }
    // The one whitespace byte that ends a header; its offset after it.
    std::optional<std::size_t> afterOneSpace() const {
        // Takes exactly one byte. The binary values start right after it, and their first bytes
        // may themselves equal a blank or a line end, so skipping a run of blanks would eat data.
        if (at_ < text_.size() && isSpace(text_[at_])) return at_ + 1;
        return std::nullopt;
    }

  private:
    std::string_view text_;
    bool comments_;
    // Stands just after the last word returned, which is what moreOnThisLine and afterOneSpace
    // build on.
    std::size_t at_ = 0;
};

// How much of a file is searched for a text header. A header that runs past it is treated as
// damaged or cut short, so a binary file without line ends is not read whole.
constexpr std::size_t kHeaderLimit = 4096;

// A missing word arrives as an empty view and fails here too. Zero passes as a count;
// checkDeclaredSize refuses it later as an empty map.
std::int64_t declaredCount(const std::string& path, std::string_view word, const char* what) {
    const std::optional<std::int64_t> value = parseCount(word);
    if (!value) failFile(path, std::string("damaged header: the ") + what + " is not a count");
    return *value;
}

}  // namespace

LoadedMap readRawMap(const MapSource& source) {
    const FrameFile& file = source.file;
    // Dereferenced without a test: readMap turns away a raw map that comes without a size before
    // calling this.
    const auto [width, height] = *source.rawSize;
    checkExactPayload(file.path(), width, height, std::uint64_t(file.size()), "32-bit floats");
    // The whole file is values, taken as little-endian with the top row first.
    return {readFloats(file, 0, width, height, false), {}};
}

// Finds the type, the order, the shape and where the values start, but does not judge whether they
// suit a map; readNpyMap does that.
NpyLayout map_checks::readNpyLayout(const FrameFile& file) {
    const std::string& path = file.path();
    // Twelve bytes cover the longest fixed part: 6 of magic, 2 of version and 4 of header length.
    // Version 1 needs only 10, hence the two separate length checks.
    const std::string head = readPrefix(file, 12);
    if (head.size() < 10 || std::memcmp(head.data(), "\x93NUMPY", 6) != 0) {
        failFile(path, "not a NumPy array file");
    }
    const int major = static_cast<unsigned char>(head[6]);
    if (major < 1 || major > 3)
        failFile(path, "NumPy array file of unknown version " + std::to_string(major));
    // The length field is 2 bytes wide in version 1 and 4 afterwards, so the header text starts at
    // byte 10 or 12.
    const std::size_t lengthBytes = major == 1 ? 2 : 4;
    if (head.size() < 8 + lengthBytes) failFile(path, "truncated inside its header");
    std::uint64_t length = 0;
    // Built byte by byte, lowest first, so it works on any machine. The bytes 0x76 0x00 give 118,
    // and in version 1 the values then start at 10 + 118 = 128.
    for (std::size_t i = 0; i < lengthBytes; ++i) {
        length |= std::uint64_t(static_cast<unsigned char>(head[8 + i])) << (8 * i);
    }
    const std::uint64_t start = 8 + lengthBytes;
    // Bounds the length before a string of that size is allocated. It also keeps the end of the
    // header inside the file, so subtracting valuesAt from the file size cannot wrap.
    if (length > kHeaderLimit * 16 || start + length > std::uint64_t(file.size())) {
        failFile(path, "damaged NumPy header (" + std::to_string(length) +
                           " bytes long in a file of " + std::to_string(file.size()) + ")");
    }
    std::string header(std::size_t(length), '\0');
    if (file.readAt(header.data(), length, start) != std::int64_t(length)) {
        failFile(path, "truncated inside its header");
    }
    NpyLayout layout;
    // Each search passes npos on to the next, so the single test on descrClose covers all three.
    // The 8 steps over the key with its quotes and colon; "'descr': '<f4'" yields <f4.
    const std::size_t descrKey = header.find("'descr':");
    const std::size_t descrOpen =
        descrKey == std::string::npos ? descrKey : header.find('\'', descrKey + 8);
    const std::size_t descrClose =
        descrOpen == std::string::npos ? descrOpen : header.find('\'', descrOpen + 1);
    if (descrClose == std::string::npos) failFile(path, "damaged NumPy header: no descr");
    layout.descr = header.substr(descrOpen + 1, descrClose - descrOpen - 1);
    // Everything but this exact text counts as Fortran order. A missing or differently spaced
    // entry is therefore refused by readNpyMap, not read with its axes swapped.
    layout.fortranOrder = header.find("'fortran_order': False") == std::string::npos;
    // 'shape': (H, W) with any blanks and an optional trailing comma.
    const std::size_t shapeKey = header.find("'shape':");
    const std::size_t open = shapeKey == std::string::npos ? shapeKey : header.find('(', shapeKey);
    const std::size_t close = open == std::string::npos ? open : header.find(')', open);
    if (close == std::string::npos) failFile(path, "damaged NumPy header: no shape");
    std::string_view inside = std::string_view(header).substr(open + 1, close - open - 1);
    // Kept for the message, because inside shrinks as the items are taken off.
    const std::string shapeText(inside);
    while (!inside.empty()) {
        const std::size_t comma = inside.find(',');
        std::string_view item = inside.substr(0, comma);
        while (!item.empty() && isSpace(item.front())) item.remove_prefix(1);
        while (!item.empty() && isSpace(item.back())) item.remove_suffix(1);
        // An empty item is skipped, which allows the trailing comma: "480, 640" gives two
        // dimensions, "480," gives one, and an empty shape gives none.
        if (!item.empty()) {
            const std::optional<std::int64_t> value = parseCount(item);
            if (!value) failFile(path, "damaged NumPy header: shape (" + shapeText + ")");
            layout.shape.push_back(*value);
        }
        if (comma == std::string_view::npos) break;
        inside.remove_prefix(comma + 1);
    }
    layout.valuesAt = start + length;
    return layout;
}

// NumPy's array file, versions 1 to 3: a little-endian float32 2-D array in C order.
LoadedMap readNpyMap(const MapSource& source) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    const NpyLayout layout = readNpyLayout(file);
    if (layout.descr != "<f4" || layout.fortranOrder) {
        failFile(path, "not a little-endian float32 array in C order");
    }
    const std::vector<std::int64_t>& shape = layout.shape;
    if (shape.size() != 2) {
        failFile(path, "not a 2-D array (" + std::to_string(shape.size()) + " dimensions)");
    }
    const std::uint64_t valuesAt = layout.valuesAt;
    // NumPy lists rows before columns, so shape[1] is the width and shape[0] the height. In C
    // order the column runs fastest, as in the image, so the values need no rearranging.
    checkExactPayload(path, shape[1], shape[0], std::uint64_t(file.size()) - valuesAt,
                      "float32 values");
    return {readFloats(file, valuesAt, int(shape[1]), int(shape[0]), false), {}};
}

// CImg's own format, as tandrel and the image library write it: a line
// "1 float little_endian", a line "W H 1 1" (with " #N" when the values are
// N bytes of zlib data), then the values.
LoadedMap readCimgMap(const MapSource& source) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    const std::string head = readPrefix(file, kHeaderLimit);
    const std::size_t firstEnd = head.find('\n');
    const std::size_t secondEnd =
        firstEnd == std::string::npos ? firstEnd : head.find('\n', firstEnd + 1);
    // Without a line end the view is empty, no count is found, and the file is refused below.
    HeaderWords first(
        std::string_view(head).substr(0, firstEnd == std::string::npos ? 0 : firstEnd), false);
    const std::optional<std::int64_t> count = parseCount(first.next());
    if (secondEnd == std::string::npos || !count) failFile(path, "not a CImg file");
    if (*count != 1) failFile(path, "holds " + std::to_string(*count) + " images; a map is one");
    const std::string_view type = first.next();
    // The image library names 32-bit floats "float32" in the files it
    // compresses, "float" elsewhere.
    if (type != "float" && type != "float32") {
        failFile(path, "holds " + std::string(type) + " values; maps are float");
    }
    // The byte order may be absent, and the values are then taken as little-endian.
    const std::string_view order = first.next();
    if (!order.empty() && order != "little_endian" && order != "big_endian") {
        failFile(path, "damaged header: byte order " + std::string(order));
    }
    const bool bigEndian = order == "big_endian";

    // Comments stay off here because '#' introduces the compressed size, as in "640 480 1 1
    // #51234"; read as a comment, that word would vanish and the values would pass for plain
    // floats.
    HeaderWords second(std::string_view(head).substr(firstEnd + 1, secondEnd - firstEnd - 1),
                       false);
    std::int64_t dims[4];
    const char* names[4] = {"width", "height", "depth", "channel count"};
    for (int i = 0; i < 4; ++i) dims[i] = declaredCount(path, second.next(), names[i]);
    if (dims[2] != 1 || dims[3] != 1) {
        failFile(path, "not a single 2-D map (" + std::to_string(dims[0]) + "x" +
                           std::to_string(dims[1]) + "x" + std::to_string(dims[2]) + "x" +
                           std::to_string(dims[3]) + ")");
    }
    const std::string_view compressed = second.next();
    const std::uint64_t valuesAt = secondEnd + 1;
    // Cannot wrap: the second line end was found inside the file, so valuesAt is at most the
    // file's size.
    const std::uint64_t available = std::uint64_t(file.size()) - valuesAt;
    if (compressed.empty()) {
        checkExactPayload(path, dims[0], dims[1], available, "32-bit floats");
        return {readFloats(file, valuesAt, int(dims[0]), int(dims[1]), bigEndian), {}};
    }
    if (compressed.front() != '#') failFile(path, "damaged header: " + std::string(compressed));
    const std::int64_t stored = declaredCount(path, compressed.substr(1), "compressed size");
    // An exact match also ties stored to the real file size, which keeps the buffer below from
    // being sized by a false header.
    if (std::uint64_t(stored) != available) {
        failFile(path, "the header declares " + std::to_string(stored) +
                           " bytes of compressed values, the file holds " +
                           std::to_string(available));
    }
    // A deflate stream decodes at most 1032 bytes from each byte it stores.
    checkDeclaredSize(path, dims[0], dims[1], sizeof(float), available, 1032);
    std::vector<unsigned char> packed(std::size_t(stored), 0);
    if (file.readAt(packed.data(), packed.size(), valuesAt) != stored) {
        failFile(path, "truncated inside its values");
    }
    LoadedMap loaded;
    loaded.values.assign(unsigned(dims[0]), unsigned(dims[1]), 1, 1);
    // Goes in as the room in the buffer and comes back as the bytes written. A stream that decodes
    // to too little still returns Z_OK, so the count is compared as well; one that decodes to too
    // much is reported by zlib as an error.
    uLongf unpacked = uLongf(loaded.values.size() * sizeof(float));
    const uLongf expected = unpacked;
    const int result = ::uncompress(reinterpret_cast<Bytef*>(loaded.values.data()), &unpacked,
                                    packed.data(), uLong(packed.size()));
    if (result != Z_OK || unpacked != expected) {
        failFile(path, "damaged compressed values (they do not decode to " +
                           std::to_string(dims[0]) + "x" + std::to_string(dims[1]) + " floats)");
    }
    // The swap has to follow the decoding, since the compressed bytes are a stream and not floats.
    if (bigEndian != (std::endian::native == std::endian::big)) {
        cimg_library::cimg::invert_endianness(loaded.values.data(), loaded.values.size());
    }
    return loaded;
}

// Portable float map, grey: "Pf", width, height, scale (negative for
// little-endian values), one blank, then the rows from the bottom up.
LoadedMap readPfmMap(const MapSource& source) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    const std::string head = readPrefix(file, kHeaderLimit);
    HeaderWords words(head);
    const std::string_view magic = words.next();
    // Told apart from other unknown files so that the message can give the real reason.
    if (magic == "PF") failFile(path, "a colour PFM file; maps have one channel");
    if (magic != "Pf") failFile(path, "not a grey PFM file");
    const std::int64_t width = declaredCount(path, words.next(), "width");
    const std::int64_t height = declaredCount(path, words.next(), "height");
    const std::string_view scaleWord = words.next();
    double scale = 0;
    const auto [end, error] =
        std::from_chars(scaleWord.data(), scaleWord.data() + scaleWord.size(), scale);
    // from_chars also accepts "inf" and "nan", so those are refused separately. Zero is refused
    // because the sign of the scale gives the byte order.
    if (error != std::errc{} || end != scaleWord.data() + scaleWord.size() || scale == 0 ||
        !std::isfinite(scale)) {
        failFile(path, "damaged header: the scale is not a number other than 0");
    }
    const std::optional<std::size_t> valuesAt = words.afterOneSpace();
    if (!valuesAt) failFile(path, "truncated inside its header");
    checkExactPayload(path, width, height, std::uint64_t(file.size()) - *valuesAt, "32-bit floats");
    // Only the sign of the scale is used, not its size: -1.0 means little-endian, 1.0 big-endian,
    // and the values are not multiplied.
    LoadedMap loaded{readFloats(file, *valuesAt, int(width), int(height), scale > 0), {}};
    // The file starts with the bottom row and the map with the top one.
    loaded.values.mirror('y');
    return loaded;
}

// The image library's float PNM: "P9", width, height (and a depth of 1), the
// largest value, one blank, then the values in the machine's byte order.
LoadedMap readPnkMap(const MapSource& source) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    const std::string head = readPrefix(file, kHeaderLimit);
    HeaderWords words(head);
    if (words.next() != "P9") failFile(path, "not a float PNK file (P9)");
    const std::int64_t width = declaredCount(path, words.next(), "width");
    const std::int64_t height = declaredCount(path, words.next(), "height");
    // The depth is optional and told only by its place: "640 480 1" has one, while after "640 480"
    // and a line end the next word is already the largest value.
    if (words.moreOnThisLine()) {
        const std::int64_t depth = declaredCount(path, words.next(), "depth");
        if (depth != 1)
            failFile(path, "not a single 2-D map (depth " + std::to_string(depth) + ")");
    }
    const std::string_view top = words.next();
    double largest = 0;
    const auto [end, error] = std::from_chars(top.data(), top.data() + top.size(), largest);
    // The number is parsed only to prove the header sound and to find where it ends; the map does
    // not use it.
    if (top.empty() || error != std::errc{} || end != top.data() + top.size()) {
        failFile(path, "damaged header: the largest value is not a number");
    }
    const std::optional<std::size_t> valuesAt = words.afterOneSpace();
    if (!valuesAt) failFile(path, "truncated inside its header");
    checkExactPayload(path, width, height, std::uint64_t(file.size()) - *valuesAt, "32-bit floats");
    // Passing the machine's own order means that readFloats does not swap.
    return {readFloats(file, *valuesAt, int(width), int(height),
                       std::endian::native == std::endian::big),
            {}};
}

// INRIMAGE-4: a 256-byte header of KEY=value lines, then the values.
LoadedMap readInrMap(const MapSource& source) {
    const FrameFile& file = source.file;
    const std::string& path = file.path();
    constexpr std::size_t kHeaderBytes = 256;
    const std::string head = readPrefix(file, kHeaderBytes);
    // rfind from position 0 tests only the start of the text and does not search the rest.
    if (head.rfind("#INRIMAGE-4#{", 0) != 0) failFile(path, "not an INRIMAGE-4 file");
    if (head.size() < kHeaderBytes || head.compare(kHeaderBytes - 4, 4, "##}\n") != 0) {
        failFile(path, "damaged or truncated INRIMAGE header");
    }
    // -1 marks a side that was not declared, since both are required. Depth and channels default
    // to 1 and may be left out.
    std::int64_t dims[4] = {-1, -1, 1, 1};
    std::string type, pixelSize, cpu;
    std::string_view rest = std::string_view(head).substr(0, kHeaderBytes - 4);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // Without a line end the whole rest is consumed, which is what ends the loop on the last
        // line.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::size_t equals = line.find('=');
        // Skips the opening line and any padding, as neither has an equals sign.
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        const char* const keys[4] = {"XDIM", "YDIM", "ZDIM", "VDIM"};
        for (int i = 0; i < 4; ++i) {
            // The value is taken as it stands, so blanks around the number fail it. If a key is
            // repeated, the last one counts.
            if (key == keys[i]) dims[i] = declaredCount(path, value, keys[i]);
        }
        if (key == "TYPE") type = value;
        if (key == "PIXSIZE") pixelSize = value;
        if (key == "CPU") cpu = value;
    }
    if (dims[0] < 0 || dims[1] < 0) failFile(path, "damaged INRIMAGE header: no XDIM or YDIM");
    if (dims[2] != 1 || dims[3] != 1)
        failFile(path, "not a single 2-D map (ZDIM or VDIM is not 1)");
    if (type != "float" || pixelSize != "32 bits") {
        failFile(path, "holds " + (type.empty() ? std::string("untyped") : type) + " " + pixelSize +
                           " values; maps are 32-bit float");
    }
    bool bigEndian = false;
    // The processor name is the only sign of the byte order. An unknown or missing name is
    // refused, because a wrong guess would give plausible but false floats.
    if (cpu == "sun" || cpu == "sgi") {
        bigEndian = true;
    } else if (cpu != "decm" && cpu != "alpha" && cpu != "pc") {
        failFile(path, "damaged INRIMAGE header: unknown CPU \"" + cpu + "\"");
    }
    // The header check above has shown that at least 256 bytes exist, so the subtraction cannot
    // wrap.
    checkExactPayload(path, dims[0], dims[1], std::uint64_t(file.size()) - kHeaderBytes,
                      "32-bit floats");
    return {readFloats(file, kHeaderBytes, int(dims[0]), int(dims[1]), bigEndian), {}};
}

// Picks the reader by extension, opens the file and turns a refused allocation into a message with
// a size. Errors in how it was called are reported before the file is opened.
LoadedMap readMap(const std::string& path, std::optional<std::pair<int, int>> rawSize) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot counts only after the last slash: "runs.v2/depth" has no extension, while
    // "out/depth.PFM" gives "pfm".
    const std::string extension =
        (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            ? std::string()
            : lowerCase(std::string_view(path).substr(dot + 1));
    const MapFormat* format = extension.empty() ? nullptr : findMapFormat(extension);
    // A format may be known to the table and still have no reader, so both cases get the same
    // message.
    if (!format || !format->read) {
        failUsage(path, "cannot read maps of this format: use " + readableFormatList());
    }
    // readRawMap depends on this test, as it dereferences the size unchecked.
    if (format->read == readRawMap && !rawSize) {
        failUsage(path, "raw maps have no header: give their size with --size WxH");
    }
    const FrameFile file(path, "maps");
    // The variable outlives each call on its thread. Without the reset, an allocation refused
    // before the size check would be reported with the previous map's bytes.
    map_checks::declaredBytes = 0;
    try {
        return format->read(MapSource{file, rawSize});
    } catch (const Failure&) {
        // The readers' own failures already carry their message and go on unchanged.
        throw;
    } catch (const std::bad_alloc&) {
        // The file's size stands in when no map size was declared yet, or when it is the larger of
        // the two.
        failOutOfMemory(path, std::max<std::uint64_t>(map_checks::declaredBytes, file.size()));
    } catch (const cimg_library::CImgException&) {
        // CImg reports a failed allocation of its own with its own exception type, so it is
        // treated like bad_alloc.
        failOutOfMemory(path, std::max<std::uint64_t>(map_checks::declaredBytes, file.size()));
    }
}

}  // namespace tandrel
