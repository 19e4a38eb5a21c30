// Map files no writer would produce: headers that declare far more values
// than the file holds (bombs), and damaged or ragged maps, one set per exact
// format. Tests and the memory checks feed them to every program that reads
// maps.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::test {

struct BadMap {
    std::string label;
    std::string fileName;  // its extension picks the reader
    std::vector<char> bytes;
    std::optional<std::pair<int, int>> rawSize;  // raw maps: the size given with --size
    std::string reason;                          // what the refusal says, in part
};

// Every case, each exact format at least once as a bomb.
std::vector<BadMap> badMaps();

}  // namespace tandrel::test
