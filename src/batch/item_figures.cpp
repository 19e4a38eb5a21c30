// Figures of an item from its maps. Pure but for reading the maps back; the
// batch computes them in the item's worker, after the item's own work.
#include "tandrel/batch/item_figures.hpp"

#include "tandrel/batch/batch.hpp"
#include "tandrel/family/statistics.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/quality/quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <iterator>

namespace tandrel {

ItemFigures figuresOfMaps(const float* depth, const float* amplitude, std::size_t count,
                          const float* validMap) {
    ItemFigures figures;
    // Returning before the divisions below keeps an empty map from giving 0/0; the figures stay at
    // their defaults.
    if (count == 0) return figures;
    std::size_t valid = 0, usable = 0;
    for (std::size_t k = 0; k < count; ++k) {
        // NaN and infinity both mark a pixel without depth. For depths {1, NaN, 2, 3} with
        // amplitudes {5, 5, 0, 5} and no valid map, three pixels are valid (0.75) but two are
        // usable (0.5), as the third has no amplitude. A null amplitude or valid map drops its
        // condition.
        const bool finite = std::isfinite(depth[k]);
        valid += finite ? 1 : 0;
        // Frames read as zeros (a channel they lack) give finite depths of
        // amplitude 0: nothing measured.
        usable +=
            finite && (!amplitude || amplitude[k] != 0) && (!validMap || validMap[k] != 0) ? 1 : 0;
    }
    figures.validShare = double(valid) / double(count);
    figures.usableShare = double(usable) / double(count);
    // The depth map goes in without a mask, so a pixel that is finite but not usable still weighs
    // on these quantiles. Results are taken in the order of the list.
    const auto depths = finiteQuantiles(depth, count, {0.01, 0.5, 0.99});
    figures.depthP01 = depths[0];
    figures.depthP50 = depths[1];
    figures.depthP99 = depths[2];
    if (amplitude) figures.amplitudeMedian = finiteQuantile(amplitude, count, 0.5);
    return figures;
}

// Each share is taken over the whole map, including pixels whose value is skipped. A pixel with
// two bits set counts under both, so the shares may add up to more than 1.
void addFlagShares(ItemFigures& figures, const float* flags, std::size_t count) {
    if (count == 0) return;
    std::vector<std::size_t> set(std::size(kFlagBits), 0);
    for (std::size_t p = 0; p < count; ++p) {
        // A flags map holds whole numbers; anything else counts for no reason.
        const float value = flags[p];
        // Written as a negated range so that NaN, which fails both comparisons, is skipped too.
        // The bounds also protect the cast below, which is undefined for values an unsigned
        // integer cannot hold.
        if (!(value >= 0 && value <= float(kAllFlags))) continue;
        const auto bits = static_cast<std::uint32_t>(value);
        for (std::size_t k = 0; k < set.size(); ++k) set[k] += (bits & kFlagBits[k].bit) ? 1 : 0;
    }
    // Clearing first makes a second call replace the shares instead of appending to them.
    figures.flagShares.clear();
    for (std::size_t k = 0; k < set.size(); ++k) {
        const double share = double(set[k]) / double(count);
        figures.flagShares.emplace_back(std::string(kFlagBits[k].word), share);
        // Matched by bit, not by position, so the table can be reordered without touching this.
        if (kFlagBits[k].bit == kSaturatedFlag.bit) figures.saturatedShare = share;
    }
}

namespace {

// The result points into the caller's vector and lasts only as long as that vector is unchanged.
// The first match wins, and the suffix is compared with the file name less its last extension.
const std::string* outputWithSuffix(const std::vector<std::string>& outputs,
                                    std::string_view suffix) {
    for (const std::string& output : outputs) {
        if (std::filesystem::path(output).stem().string().ends_with(suffix)) return &output;
    }
    return nullptr;
}

bool readable(const std::string& path) {
    // raw says nothing of its size; pictures hold rounded values.
    const std::string extension = std::filesystem::path(path).extension().string();
    // Formats are looked up without the dot. The empty case is handled apart because substr(1) on
    // an empty string throws.
    const MapFormat* format = findMapFormat(extension.empty() ? "" : extension.substr(1));
    return format && format->exact() && extension != ".raw";
}

std::string number(const std::optional<double>& value) {
    // JSON has no NaN or infinity, so both are written as null, like a missing value.
    if (!value || !std::isfinite(*value)) return "null";
    char text[32];
    // Nine significant digits are enough to tell any two floats apart, and the longest such text
    // fits the buffer with room to spare.
    std::snprintf(text, sizeof text, "%.9g", *value);
    return text;
}

ItemFigures figuresOfKept(const KeptMaps& kept) {
    const std::size_t count = kept.depth.size();
    // The depth map sets the size. A map of another size, such as one left empty, becomes null and
    // is treated as absent, so no index runs past its end.
    const auto sized = [&](const std::vector<float>& map) {
        return map.size() == count ? map.data() : nullptr;
    };
    ItemFigures figures =
        figuresOfMaps(kept.depth.data(), sized(kept.amplitude), count, sized(kept.valid));
    figures.depthUnit = kept.depthUnit;
    if (sized(kept.flags)) addFlagShares(figures, kept.flags.data(), count);
    return figures;
}

}  // namespace

bool readsFiguresBack(const std::vector<std::string>& outputs) {
    // Decided from the names alone, without opening a file, and by the same test figuresOfOutputs
    // uses to choose between the files and the kept maps.
    const std::string* depthPath = outputWithSuffix(outputs, kDepthMap.suffix);
    return depthPath && readable(*depthPath);
}

ItemFigures figuresOfOutputs(const std::vector<std::string>& outputs, const KeptMaps* kept) {
    const std::string* depthPath = outputWithSuffix(outputs, kDepthMap.suffix);
    // Without a depth output there is nothing to measure against, so even kept maps are ignored.
    if (!depthPath) return {};
    if (!readable(*depthPath))
        return kept && !kept->depth.empty() ? figuresOfKept(*kept) : ItemFigures{};
    // An exception while reading any of the maps discards all figures and returns defaults, so it
    // does not reach the caller.
    try {
        const LoadedMap depth = readMap(*depthPath);
        LoadedMap amplitude;
        const std::string* amplitudePath = outputWithSuffix(outputs, kAmplitudeMap.suffix);
        if (amplitudePath && readable(*amplitudePath)) amplitude = readMap(*amplitudePath);
        // An amplitude map that was not read has size 0 and so differs from any non-empty depth
        // map; one comparison covers both a missing and a mismatched map.
        const bool sameSize = amplitude.values.size() == depth.values.size();
        LoadedMap valid;
        const std::string* validPath = outputWithSuffix(outputs, kValidMap.suffix);
        if (validPath && readable(*validPath)) valid = readMap(*validPath);
        ItemFigures figures = figuresOfMaps(
            depth.values.data(), sameSize ? amplitude.values.data() : nullptr, depth.values.size(),
            valid.values.size() == depth.values.size() ? valid.values.data() : nullptr);
        figures.depthUnit = depth.info.unit;
        const std::string* flagsPath = outputWithSuffix(outputs, kFlagsMap.suffix);
        if (flagsPath && readable(*flagsPath)) {
            const LoadedMap flags = readMap(*flagsPath);
            if (flags.values.size() == depth.values.size()) {
                addFlagShares(figures, flags.values.data(), flags.values.size());
            }
        }
        return figures;
    } catch (const std::exception&) {
        return {};
    }
}

// Gives the members without enclosing braces, so the caller has to place them inside an object.
// Keys stay the same for every item: a missing figure is written as null, not left out.
std::string figuresJson(const ItemFigures& figures) {
    std::string text = "\"valid_share\":" + number(figures.validShare);
    text += ",\"usable_share\":" + number(figures.usableShare);
    text += ",\"depth_p01\":" + number(figures.depthP01);
    text += ",\"depth_p50\":" + number(figures.depthP50);
    text += ",\"depth_p99\":" + number(figures.depthP99);
    text += ",\"depth_unit\":";
    text += figures.depthUnit.empty() ? "null" : jsonString(figures.depthUnit);
    text += ",\"amplitude_median\":" + number(figures.amplitudeMedian);
    text += ",\"saturated_share\":" + number(figures.saturatedShare);
    text += ",\"flag_shares\":{";
    for (std::size_t k = 0; k < figures.flagShares.size(); ++k) {
        if (k) text += ',';
        text +=
            jsonString(figures.flagShares[k].first) + ":" + number(figures.flagShares[k].second);
    }
    return text + "}";
}

}  // namespace tandrel
