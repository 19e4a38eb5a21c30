/*
 * Serialises RawPart descriptions straight into OpenEXR bytes, with no OpenEXR library involved.
 * Everything is appended in file order to a growing vector; lists and attribute payloads are built
 * in a vector of their own first, because their byte length has to precede them. The fields are
 * not checked against one another, so a contradictory part comes out exactly as described.
 */
#include "exr_bytes.hpp"

#include <cstring>

namespace tandrel::test {

namespace {

struct Writer {
    std::vector<char> bytes;

    void raw(const void* data, std::size_t size) {
        const char* begin = static_cast<const char*>(data);
        bytes.insert(bytes.end(), begin, begin + size);
    }
    // Little-endian on the wire and on the hosts this runs on.
    template <class Value>
    void value(Value v) {
        // Copies the object's own bytes, so the width in the file is the width of the argument's
        // type. Passing a plain int where a char belongs would shift everything after it.
        raw(&v, sizeof v);
    }
    // The extra byte is the terminating null, which is what ends a string in the header.
    void text(const std::string& s) { raw(s.c_str(), s.size() + 1); }

    void attribute(const std::string& name, const std::string& type,
                   const std::vector<char>& payload) {
        text(name);
        text(type);
        value(static_cast<std::int32_t>(payload.size()));
        raw(payload.data(), payload.size());
    }
};

template <class... Values>
std::vector<char> packed(Values... values) {
    Writer w;
    (w.value(values), ...);
    return w.bytes;
}

void header(Writer& out, const RawPart& part, bool multiPart) {
    Writer channels;
    for (const std::string& name : part.channels) {
        channels.text(name);
        channels.value(std::int32_t{2});  // FLOAT
        channels.value(std::int32_t{0});  // pLinear and reserved
        channels.value(std::int32_t{1});
        channels.value(std::int32_t{1});
    }
    // An empty name ends the channel list. With one channel "R" the payload is 2 + 16 + 1 = 19
    // bytes.
    channels.value(char{0});
    out.attribute("channels", "chlist", channels.bytes);
    if (part.onlyChannelsAndWindow) {
        out.attribute("dataWindow", "box2i", packed(part.minX, part.minY, part.maxX, part.maxY));
        out.value(char{0});
        return;
    }
    if (part.writeCompression)
        out.attribute("compression", "compression", {char(part.compression)});
    out.attribute("dataWindow", "box2i", packed(part.minX, part.minY, part.maxX, part.maxY));
    // A small display window, so that only the data window is in question.
    out.attribute("displayWindow", "box2i", packed(0, 0, 7, 5));
    out.attribute("lineOrder", "lineOrder", {char{0}});
    out.attribute("pixelAspectRatio", "float", packed(1.0f));
    out.attribute("screenWindowCenter", "v2f", packed(0.0f, 0.0f));
    out.attribute("screenWindowWidth", "float", packed(1.0f));
    if (part.tiled) {
        // The level mode sits in the low four bits and the rounding above it: Ripmap with Up gives
        // 2 | 1 << 4 = 0x12.
        const char mode = char(std::uint8_t(part.levels) | std::uint8_t(part.rounding) << 4);
        std::vector<char> tiles = packed(part.tileWidth, part.tileHeight);
        tiles.push_back(mode);
        out.attribute("tiles", "tiledesc", tiles);
    }
    if (multiPart || part.deep) {
        const std::string type = part.deep ? (part.tiled ? "deeptile" : "deepscanline")
                                           : (part.tiled ? "tiledimage" : "scanlineimage");
        // Stored without a terminating null, since the attribute's size already gives the length.
        out.attribute("type", "string", {type.begin(), type.end()});
        if (part.deep) out.attribute("version", "int", packed(std::int32_t{1}));
    }
    if (!part.name.empty()) out.attribute("name", "string", {part.name.begin(), part.name.end()});
    if (part.chunkCount >= 0) out.attribute("chunkCount", "int", packed(part.chunkCount));
    for (const RawAttribute& extra : part.extra) {
        out.text(extra.name);
        out.text(extra.type);
        // Written as given, whatever the payload holds; a reader that trusts it looks for the next
        // attribute at the wrong place.
        out.value(extra.declaredSize);
        out.raw(extra.payload.data(), extra.payload.size());
    }
    out.value(char{0});
}

}  // namespace

std::vector<char> exrBytes(const std::vector<RawPart>& parts, std::size_t offsets,
                           std::size_t padding) {
    const bool multiPart = parts.size() > 1;
    std::uint32_t version = 2;
    // The parts must not be empty, as parts[0] is read here. Only one flag is set: a deep tiled
    // part gets 0x800, and its tiling shows in the type attribute.
    if (multiPart)
        version |= 0x1000;
    else if (parts[0].deep)
        version |= 0x800;
    else if (parts[0].tiled)
        version |= 0x200;
    Writer out;
    out.value(std::uint32_t{20000630});
    out.value(version);
    for (const RawPart& part : parts) header(out, part, multiPart);
    if (multiPart) out.value(char{0});
    // Taken before the table is appended, so the table's own size is added: four offsets for one
    // part add 32 bytes.
    const std::uint64_t tableEnd = out.bytes.size() + 8 * offsets * parts.size();
    for (std::size_t i = 0; i < offsets * parts.size(); ++i) out.value(tableEnd);
    out.bytes.resize(out.bytes.size() + padding, 0);
    return out.bytes;
}

}  // namespace tandrel::test
