/*
 * Turns the quality options of a command line into a QualitySettings and rejects requests the
 * frames can't meet. Map lists go from text to pointers into a caller's table of MapName, and
 * mapWordsText turns such a table back into text for help and error messages. parseQualityOptions
 * checks each value by itself; checkShiftQuality then needs both the settings and the phase
 * shifts, so it comes after parsing.
 */
#include "tandrel/quality/quality_options.hpp"

#include "tandrel/quality/denoise.hpp"
#include "tandrel/family/failure.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tandrel {

namespace {

// Drops the suffix's first character; the suffix must not be empty, or substr throws.
std::string_view mapWord(const MapName& map) { return map.suffix.substr(1); }

}  // namespace

// The result follows the order of `choices`, without duplicates: with choices a, b, c the text
// "c,a,c" gives a, c. It points into `choices`, which must outlive it.
std::vector<const MapName*> parseMapWords(std::string_view words, std::span<const MapName> choices,
                                          std::string_view subject) {
    std::vector<bool> chosen(choices.size(), false);
    while (true) {
        const std::size_t comma = words.find(',');
        const std::string_view word = words.substr(0, comma);
        bool known = false;
        for (std::size_t i = 0; i < choices.size(); ++i) {
            if (word == mapWord(choices[i])) {
                chosen[i] = true;
                known = true;
            }
        }
        if (!known) {
            failUsage(std::string(subject), "unknown map '" + std::string(word) +
                                                "'; the maps are " + mapWordsText(choices));
        }
        // Leave before the step past the comma: npos + 1 wraps to 0, which would remove nothing
        // and repeat the last word forever. A trailing comma leaves an empty word for one more
        // round.
        if (comma == std::string_view::npos) break;
        words.remove_prefix(comma + 1);
    }
    std::vector<const MapName*> maps;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (chosen[i]) maps.push_back(&choices[i]);
    }
    return maps;
}

// Comma-joined in table order, the form parseMapWords reads.
std::string mapWordsText(std::span<const MapName> choices) {
    std::string text;
    for (const MapName& map : choices) {
        if (!text.empty()) text += ',';
        text += mapWord(map);
    }
    return text;
}

MapsOptionText::MapsOptionText(std::span<const MapName> choices, std::span<const MapName> defaults)
    : defaultText(mapWordsText(defaults)), help("the maps to write, of " + mapWordsText(choices)) {}

// Looks at the explicit choice alone: with an empty list it is false even for a default map.
bool wants(const QualitySettings& settings, const MapName& map) {
    return std::any_of(settings.maps.begin(), settings.maps.end(),
                       [&](const MapName* chosen) { return chosen->word == map.word; });
}

// An explicit list replaces the defaults entirely; otherwise the pointers refer into `defaults`,
// which must outlive them.
std::vector<const MapName*> mapsWritten(const QualitySettings& settings,
                                        std::span<const MapName> defaults) {
    if (!settings.maps.empty()) return settings.maps;
    std::vector<const MapName*> maps;
    for (const MapName& map : defaults) maps.push_back(&map);
    return maps;
}

QualitySettings parseQualityOptions(const ParsedCommandLine& line,
                                    std::span<const MapName> choices) {
    QualitySettings settings;
    // Each option is asked for only if this command line offers it; one not offered or not given
    // keeps the setting's initial value.
    if (line.offers("maps")) {
        if (const auto words = line.value("maps")) settings.maps = parseMapWords(*words, choices);
    }
    if (line.offers(kInvalidIfOption.name)) {
        if (const auto words = line.value(kInvalidIfOption.name)) {
            const FlagWordsParse parse = parseFlagWords(*words);
            if (!parse.problem.empty()) failUsage("--invalid-if", parse.problem);
            settings.invalidIf = parse.mask;
        }
    }
    if (line.offers(kNoiseModelOption.name)) {
        if (const auto text = line.value(kNoiseModelOption.name)) {
            const NoiseModelParse parse = parseNoiseModel(*text);
            if (!parse.problem.empty()) failUsage("--noise-model", parse.problem);
            settings.noiseModel = parse.model;
        }
    }
    if (line.offers(kMinConfidenceOption.name)) {
        if (const auto text = line.value(kMinConfidenceOption.name)) {
            const double value = numberOption("--min-confidence", *text);
            // Written as a negated range so that NaN, which fails both comparisons, is rejected
            // too.
            if (!(value >= 0.0 && value <= 1.0)) {
                failUsage("--min-confidence", "'" + *text + "' is not a probability from 0 to 1");
            }
            settings.minConfidence = value;
        }
    }
    if (line.offers(kDenoiseOption.name)) {
        if (const auto text = line.value(kDenoiseOption.name)) {
            settings.denoiseRadius = int(integerOption("--denoise", *text, 0, kMostDenoiseRadius));
        }
    }
    return settings;
}

void checkShiftQuality(const PhaseShifts& shifts, const QualitySettings& quality) {
    // Without a model, three phases fail here if sigma or confidence was listed, while four pass.
    if (!shiftNoiseKnown(shifts, quality.noiseModel)) {
        for (const MapName* map : quality.maps) {
            if (map->word == kSigmaMap.word || map->word == kConfidenceMap.word) {
                failUsage("--maps", "the " + std::string(map->word) + " map of " +
                                        std::to_string(shifts.count()) +
                                        " phases needs --noise-model: three samples leave "
                                        "nothing to estimate the noise from");
            }
        }
    }
    // Radius 0 is accepted with any shifts.
    if (quality.denoiseRadius != 0 && !shifts.fourPhase) {
        failUsage("--denoise", "works on frames at 0, 90, 180 and 270 degrees");
    }
}

}  // namespace tandrel
