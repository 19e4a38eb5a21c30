/*
 * Assembles small malformed map files in memory and pairs each with part of the refusal a reader
 * is expected to give. The helpers in the unnamed namespace lay out text headers and TIFF, NumPy
 * and Inrimage bytes, while the EXR cases fill in a RawPart and hand it to exrBytes. badMaps()
 * gathers the results into one list, grouped by format. It touches no disk: the caller writes the
 * bytes under the given file name and compares the message with the reason.
 */
#include "map_bombs.hpp"

#include "exr_bytes.hpp"

#include <cstdint>
#include <cstring>

namespace tandrel::test {

namespace {

// The zeros stand in for the data section. Cases whose values are themselves text pass 0, since
// trailing NUL bytes would become part of that text.
std::vector<char> text(const std::string& header, std::size_t zeros = 16) {
    std::vector<char> bytes(header.begin(), header.end());
    bytes.resize(bytes.size() + zeros, '\0');
    return bytes;
}

// Appends the lowest `count` bytes of the value, least significant first, and silently drops
// higher bits. `count` must not exceed 8, or the shift leaves the 64-bit range. For example, 40000
// (0x9c40) in 4 bytes becomes 40 9c 00 00.
void put(std::vector<char>& bytes, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes.push_back(char((value >> (8 * i)) & 0xff));
}

// A classic little-endian TIFF whose one directory declares width x height
// 32-bit floats in one strip of 16 bytes.
std::vector<char> tiff(std::uint32_t width, std::uint32_t height, std::uint16_t compression,
                       std::uint32_t firstDirectory = 8) {
    std::vector<char> bytes = {'I', 'I'};
    put(bytes, 42, 2);
    put(bytes, firstDirectory, 4);
    // TIFF wants the tags of a directory in ascending order. Types 3 and 4 are 16-bit and 32-bit
    // integers. Tag 273, the strip's offset, is a placeholder here because the offset depends on
    // how many entries there are.
    const struct {
        std::uint16_t tag, type;
        std::uint32_t value;
    } entries[] = {{256, 4, width}, {257, 4, height}, {258, 3, 32}, {259, 3, compression},
                   {262, 3, 1},     {273, 4, 0},      {277, 3, 1},  {278, 4, height},
                   {279, 4, 16},    {339, 3, 3}};
    const std::uint32_t count = sizeof entries / sizeof entries[0];
    // Header 8, entry count 2, ten entries of 12 bytes and the next-directory offset 4 put the
    // strip at byte 134. The directory is written at byte 8 whatever firstDirectory claims, so
    // this sum holds for the misdirected file too.
    const std::uint32_t stripAt = 8 + 2 + count * 12 + 4;
    put(bytes, count, 2);
    for (const auto& entry : entries) {
        put(bytes, entry.tag, 2);
        put(bytes, entry.type, 2);
        put(bytes, 1, 4);
        // The field is always 4 bytes wide. Little-endian order puts a 16-bit value in its first
        // two bytes, which is where TIFF expects a short value to sit.
        put(bytes, entry.tag == 273 ? stripAt : entry.value, 4);
    }
    // A next-directory offset of 0 ends the chain.
    put(bytes, 0, 4);
    bytes.resize(bytes.size() + 16, '\0');
    return bytes;
}

// Format version 1.0, whose header length is a 2-byte field. A nonzero declaredLength replaces the
// true length, so a declared length of 0 cannot be asked for.
std::vector<char> npy(const std::string& dictionary, std::size_t declaredLength = 0) {
    std::vector<char> bytes = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
    put(bytes, declaredLength ? declaredLength : dictionary.size(), 2);
    bytes.insert(bytes.end(), dictionary.begin(), dictionary.end());
    bytes.resize(bytes.size() + 16, '\0');
    return bytes;
}

// Newlines pad the header to 252 bytes so that the 4-byte terminator completes a block of 256. The
// opening line takes 14 bytes, so the resize would cut off keys beyond 238 characters.
std::vector<char> inr(const std::string& keys) {
    std::string header = "#INRIMAGE-4#{\n" + keys;
    header.resize(252, '\n');
    header += "##}\n";
    return text(header);
}

}  // namespace

std::vector<BadMap> badMaps() {
    std::vector<BadMap> maps;
    constexpr const char* kCannotFit = "cannot fit";

    // The header bombs of frames, as maps: 8 x 2147483645 rows, and every
    // chunk listed for a wide map, by coding.
    const struct {
        std::uint8_t compression;
        const char* name;
    } codings[] = {{0, "none"}, {3, "zip"}, {4, "piz"}, {8, "dwaa"}, {9, "dwab"}};
    for (const auto& coding : codings) {
        RawPart rows;
        rows.compression = coding.compression;
        rows.channels = {"Y"};
        rows.maxX = 7;
        // The window is inclusive, so the height is 2 * 1073741822 + 1 = 2147483645, just below
        // the signed 32-bit limit.
        rows.minY = -1073741822;
        rows.maxY = 1073741822;
        maps.push_back({std::string("exr 8x2147483645 ") + coding.name,
                        "rows.exr",
                        exrBytes({rows}, 0, 0),
                        {},
                        kCannotFit});
        // Only the codings whose expansion bound a 2^22-pixel row exceeds
        // in a small file: DWA may legitimately hold such a row in 400 bytes.
        if (coding.compression > 4) continue;
        // The copy keeps the coding and the channel, so both y bounds have to be reset. One row of
        // 4194304 floats is 16 MiB; its single chunk is listed, yet only 64 bytes follow the
        // table.
        RawPart wide = rows;
        wide.minY = 0;
        wide.maxX = (1 << 22) - 1;
        wide.maxY = 0;
        maps.push_back({std::string("exr 2^22x1 listed ") + coding.name,
                        "wide.exr",
                        exrBytes({wide}, 1, 64),
                        {},
                        kCannotFit});
    }
    RawPart deep;
    deep.deep = true;
    deep.channels = {"Y"};
    deep.maxX = deep.maxY = 3;
    // Four uncompressed rows make four chunks, in agreement with the four offsets written below,
    // so the chunk count gives no cause for refusal.
    deep.chunkCount = 4;
    maps.push_back(
        {"exr deep", "deep.exr", exrBytes({deep}, 4, 64), {}, "deep image: maps are flat"});

    maps.push_back({"cimg 40000x40000",
                    "bomb.cimg",
                    text("1 float little_endian\n40000 40000 1 1\n"),
                    {},
                    kCannotFit});
    // The count of values, (2^32-1)^2, still fits in 64 unsigned bits, but four bytes for each of
    // them does not. The expected reason is the reading limit, not the file's size.
    maps.push_back({"cimg 2^32-1 square",
                    "huge.cimg",
                    text("1 float little_endian\n4294967295 4294967295 1 1\n"),
                    {},
                    "more than tandrel reads"});
    maps.push_back({"cimgz 40000x40000 in 16 bytes",
                    "bomb.cimgz",
                    text("1 float little_endian\n40000 40000 1 1 #16\n"),
                    {},
                    kCannotFit});
    // 2x2 floats need 16 bytes, so the declared size is plausible. Sixteen zero bytes are no zlib
    // stream, so the damage shows when they are decompressed.
    maps.push_back({"cimgz of garbage",
                    "junk.cimgz",
                    text("1 float little_endian\n2 2 1 1 #16\n"),
                    {},
                    "damaged compressed values"});
    maps.push_back({"cimg cut short",
                    "short.cimg",
                    text("1 float little_endian\n4 3 1 1\n", 8),
                    {},
                    "cannot fit in the 8 bytes"});
    // Here and in the next two cases the data is long enough (48 bytes for 4x3 floats, 8 for one
    // double, 32 for 2x2x2 floats), so the refusal has to come from what the header declares.
    maps.push_back({"cimg list of two",
                    "two.cimg",
                    text("2 float little_endian\n4 3 1 1\n", 48),
                    {},
                    "holds 2 images"});
    maps.push_back({"cimg of doubles",
                    "double.cimg",
                    text("1 double little_endian\n1 1 1 1\n", 8),
                    {},
                    "holds double values"});
    maps.push_back({"cimg volume",
                    "volume.cimg",
                    text("1 float little_endian\n2 2 2 1\n", 32),
                    {},
                    "not a single 2-D map"});

    maps.push_back({"raw 100000x100000 in 12 KB", "d_depth.raw", std::vector<char>(12288),
                    std::make_pair(40000, 40000), kCannotFit});
    // A raw file has no header, so its size travels in rawSize. 4x3 floats need 48 bytes, one
    // float more than the 44 given.
    maps.push_back({"raw one float short", "short.raw", std::vector<char>(44), std::make_pair(4, 3),
                    "cannot fit in the 44 bytes"});

    const std::string npyHead = "{'descr': '<f4', 'fortran_order': False, 'shape': ";
    maps.push_back(
        {"npy 40000x40000", "bomb.npy", npy(npyHead + "(40000, 40000), }\n"), {}, kCannotFit});
    maps.push_back({"npy 3-D", "cube.npy", npy(npyHead + "(2, 2, 1), }\n"), {}, "not a 2-D array"});
    maps.push_back({"npy float64",
                    "double.npy",
                    npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2), }\n"),
                    {},
                    "not a little-endian float32"});
    maps.push_back({"npy header past the end",
                    "long.npy",
                    npy(npyHead + "(1, 1), }\n", 60000),
                    {},
                    "damaged NumPy header"});
    // The first size exceeds 2^64 - 1 (about 1.8e19) and fits no 64-bit integer, so the header
    // counts as damaged rather than the map as too large.
    maps.push_back({"npy shape overflowing",
                    "overflow.npy",
                    npy(npyHead + "(99999999999999999999, 1), }\n"),
                    {},
                    "damaged NumPy header"});

    maps.push_back(
        {"tif 40000x40000 uncompressed", "bomb.tif", tiff(40000, 40000, 1), {}, kCannotFit});
    maps.push_back({"tif 2^30x2^30 deflated",
                    "bomb.tiff",
                    tiff(1u << 30, 1u << 30, 8),
                    {},
                    "more than tandrel reads"});
    maps.push_back(
        {"tif 40000x40000 deflated", "deflate.tif", tiff(40000, 40000, 8), {}, kCannotFit});
    // The file is 150 bytes long, and its header points to byte 2^30 instead of the directory at
    // byte 8.
    maps.push_back({"tif directory outside the file",
                    "lost.tif",
                    tiff(4, 3, 1, 1u << 30),
                    {},
                    "outside the file"});
    {
        // A classic directory's last entry, at the file's end, typed LONG8,
        // whose 8 bytes a classic entry's 4-byte field cannot hold.
        std::vector<char> bytes = {'I', 'I'};
        put(bytes, 42, 2);
        put(bytes, 8, 4);
        put(bytes, 1, 2);
        put(bytes, 256, 2);
        put(bytes, 16, 2);
        put(bytes, 1, 4);
        // The value field starts at byte 18 and the file ends at 22, without a next-directory
        // offset. Reading 8 bytes here would run 4 past the end.
        put(bytes, 7, 4);
        maps.push_back({"tif 8-byte value in a classic entry at the end",
                        "long8.tif",
                        std::move(bytes),
                        {},
                        "damaged TIFF file"});
    }
    maps.push_back({"tif JPEG coded", "jpeg.tif", tiff(2, 2, 7), {}, "compression 7 is not read"});

    maps.push_back(
        {"pfm 40000x40000", "bomb.pfm", text("Pf\n40000 40000\n-1.0\n"), {}, kCannotFit});
    // Three floats for each of 2x2 pixels fill the 48 bytes. "PF" marks a colour file, "Pf" a grey
    // one.
    maps.push_back({"pfm colour", "colour.pfm", text("PF\n2 2\n-1.0\n", 48), {}, "colour"});
    maps.push_back(
        {"pfm negative width", "negative.pfm", text("Pf\n-4 3\n-1.0\n"), {}, "not a count"});
    maps.push_back({"pnk 40000x40000", "bomb.pnk", text("P9\n40000 40000\n1\n"), {}, kCannotFit});
    maps.push_back(
        {"pnk depth 2", "volume.pnk", text("P9\n2 2 2\n1\n", 32), {}, "not a single 2-D map"});
    maps.push_back(
        {"inr 40000x40000",
         "bomb.inr",
         inr("XDIM=40000\nYDIM=40000\nZDIM=1\nVDIM=1\nTYPE=float\nPIXSIZE=32 bits\nCPU=decm\n"),
         {},
         kCannotFit});
    // Built with text() instead of inr(), so the header has neither padding nor the closing "##}".
    maps.push_back({"inr header cut",
                    "cut.inr",
                    text("#INRIMAGE-4#{\nXDIM=4\n", 0),
                    {},
                    "damaged or truncated"});

    maps.push_back(
        {"asc 40000x40000", "bomb.asc", text("40000 40000 1 1\n1 2 3\n", 0), {}, kCannotFit});
    maps.push_back({"asc short of values",
                    "short.asc",
                    text("2 2 1 1\n1 2 3\n", 0),
                    {},
                    "3 values where the header declares 2x2"});
    // Messages count from 1: "1 x" fails at value 2 and, among the CSV cases below, "1,,3" fails
    // at row 1, column 2.
    maps.push_back(
        {"asc word", "word.asc", text("2 1 1 1\n1 x\n", 0), {}, "value 2 is not a number"});
    maps.push_back(
        {"csv ragged", "ragged.csv", text("1,2,3\n1\n", 0), {}, "row 2 has 1 values, row 1 has 3"});
    maps.push_back(
        {"csv empty cell", "hole.csv", text("1,,3\n", 0), {}, "row 1, column 2: not a number"});
    maps.push_back({"csv empty", "empty.csv", {}, {}, "holds no values"});
    return maps;
}

}  // namespace tandrel::test
