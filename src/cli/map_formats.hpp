// The output formats of the maps, one writer per format, chosen from one table.
#pragma once

#include "tandrel/tandrel.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace tandrel {

struct MapFormat {
    std::string_view name;  // lower-case extension that selects it
    // Writes to a stream the caller opened and checks for errors.
    void (*writeStream)(const Image& map, std::FILE* out);
};

// The extension a format word selects: the text after its last '.', if any.
std::string_view formatExtension(std::string_view outputFormat);

// The writer for an extension, matched without regard to ASCII case; the empty
// extension selects cimg. Null when the format cannot be written in-process.
const MapFormat* findMapFormat(std::string_view extension);

// The extensions findMapFormat accepts, for messages.
std::string supportedFormatList();

// Appends one value as printf("%g") prints it in the C locale.
char* formatG(char* out, float value);

}  // namespace tandrel
