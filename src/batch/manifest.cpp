// Items of a batch: from manifest text or from a glob over frame names.
#include "tandrel/batch/batch.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/maps/frame_formats.hpp"
#include "tandrel/maps/map_names.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <glob.h>
#include <sched.h>

namespace tandrel {

namespace {

// Builds the list of items a batch will run, either from the lines of a manifest or from a glob
// over frame names. Both ways collect a program and its arguments, let the program's prepare()
// turn them into outputs and a run function, and store the result in a ManifestReading, where a
// refusal becomes a problem beside the good items. reportSharedOutputs comes last in both, because
// it compares the outputs of all items and sorts the problems. It relies on each item's index
// being its position in the list. Creating folders, parsing a shard and counting processors are
// separate helpers.
constexpr std::string_view kFirstFrameSuffix = "_0.exr";
// Stands in a --pattern glob for the digits of the frequency; its presence alone makes
// itemsFromPattern choose multiFrequencyItems.
constexpr std::string_view kHertzField = "{hz}";

// Empty fields are kept, so n tabs give n + 1 fields: "a", tab, tab, "b" gives "a", "" and "b".
// The result has at least one field, which readManifest relies on when it takes the first.
std::vector<std::string> splitFields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.emplace_back(
            line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

// Carriage return is not in the set; readManifest has removed the one at the end of a line before
// it asks.
bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t\f\v") == std::string_view::npos;
}

// Parses the item's arguments as its program would; a refusal becomes a
// problem of the line.
void addItem(ManifestReading& reading, BatchItem item) {
    try {
        // If this throws, nothing has been moved out of the item yet, so the handler can still
        // read its program and arguments.
        PreparedItem prepared = item.program->prepare(item.arguments);
        item.outputs = std::move(prepared.outputs);
        item.run = std::move(prepared.run);
        // The index is the position the item is about to take. Refused items get none, so the
        // indexes have no gaps.
        item.index = reading.items.size();
        reading.items.push_back(std::move(item));
    } catch (const Failure& failure) {
        std::string reason = std::string(item.program->name) + ": ";
        if (!failure.subject().empty()) reason += failure.subject() + ": ";
        reason += failure.reason();
        // An item with a line number is identified by it; one from a pattern has line number 0 and
        // is named by its first frame instead.
        reading.problems.push_back(
            {item.lineNumber, item.lineNumber > 0 ? "" : patternSubject(item), std::move(reason)});
    }
}

// A first field of lower-case letters, digits and hyphens names a program:
// frames and options never look like that.
bool isProgramWord(std::string_view field) {
    // An empty first field is no program word either, so such a line goes to the conversion
    // program.
    if (field.empty() || field.front() < 'a' || field.front() > 'z') return false;
    return std::all_of(field.begin(), field.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Output names as one file system entry: absolute, without "." and "..".
std::string outputKey(const std::string& path) {
    // Works on the text of the path alone, so the file need not exist yet and links are not
    // followed. In the folder /w, "out/../a.exr" becomes "/w/a.exr".
    return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

}  // namespace

// A bad line becomes a problem and reading goes on, so one pass reports the faults of the whole
// manifest.
ManifestReading readManifest(std::string_view text) {
    ManifestReading reading;
    long lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // Lines may end in CR LF; left in place, the carriage return would become part of the last
        // argument.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A comment needs its '#' in the very first column. front() can be called because an empty
        // line already counts as blank.
        if (isBlank(line) || line.front() == '#') continue;

        if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
            // Every system call would cut the name at it: a different file.
            const auto field = std::count(line.begin(), line.begin() + long(nul), '\t') + 1;
            reading.problems.push_back(
                {lineNumber, "", "field " + std::to_string(field) + " holds a NUL byte"});
            continue;
        }
        BatchItem item;
        item.lineNumber = lineNumber;
        item.fields = splitFields(line);
        // A reference into item.fields, so it must not be used once the item has been moved into
        // addItem.
        const std::string& first = item.fields.front();
        if (!isProgramWord(first)) {
            item.program = &conversionProgram();
            // Without a program word the first field is itself an argument, so all of them are
            // passed on.
            item.arguments = item.fields;
        } else if ((item.program = findItemProgram(first))) {
            // The word only selects the program; item.fields still keeps it.
            item.arguments.assign(item.fields.begin() + 1, item.fields.end());
        } else {
            reading.problems.push_back({lineNumber, "",
                                        "'" + first + "' is not a program word (" +
                                            itemProgramWords() + ", or tandrel's arguments)"});
            continue;
        }
        addItem(reading, std::move(item));
    }
    reportSharedOutputs(reading);
    return reading;
}

namespace {

// glob is what is matched and shown is what the user typed; they differ once {hz} has been
// replaced. No match gives an empty list, for which the callers have their own message.
std::vector<std::string> globMatches(const std::string& glob, const std::string& shown) {
    glob_t matches{};
    const int found = ::glob(glob.c_str(), GLOB_NOSORT, nullptr, &matches);
    std::vector<std::string> paths;
    for (std::size_t k = 0; found == 0 && k < matches.gl_pathc; ++k) {
        paths.emplace_back(matches.gl_pathv[k]);
    }
    ::globfree(&matches);
    if (found == GLOB_ABORTED) failFile(shown, "a folder of the pattern cannot be read");
    // std::string compares as unsigned bytes: the same order in every locale.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Empty text is refused, so a name that ends in "_f" has no frequency.
bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<name>_f<hertz>" split at the last "_f" followed by digits only, the
// multi-frequency naming scheme; nothing when `base` does not fit it.
std::optional<std::pair<std::string, std::string>> splitHertz(const std::string& base) {
    // Only the last marker is tried: "a_f20_f40" splits into "a_f20" and "40", while "x_f20_far"
    // does not split, as "ar" is no number.
    const std::size_t marker = base.rfind("_f");
    if (marker == std::string::npos || !allDigits(std::string_view(base).substr(marker + 2))) {
        return std::nullopt;
    }
    return std::pair{base.substr(0, marker), base.substr(marker + 2)};
}

// The overload with an error code answers false where the other would throw, so a path that cannot
// be looked at counts as missing.
bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// "_0.exr", or "_0.<ext>" where the glob ends so with another frame format's extension.
std::string firstFrameSuffix(const std::string& glob) {
    const std::size_t dot = glob.rfind('.');
    // The test for dot < 2 keeps dot - 2 from wrapping below zero for a short glob such as
    // "*.exr".
    if (dot == std::string::npos || dot < 2 || glob.compare(dot - 2, 2, "_0") != 0)
        return std::string(kFirstFrameSuffix);
    const std::string extension = glob.substr(dot + 1);
    // allOpenExr judges file names, so the bare extension is given a made-up name in front.
    const std::string sample = "frame." + extension;
    // An extension with a wildcard or a slash in it is not a literal ending that a match could be
    // compared with.
    if (extension.find_first_of("/*?[{") != std::string::npos || allOpenExr({&sample, 1}))
        return std::string(kFirstFrameSuffix);
    return "_0." + extension;
}

// Frame k of <base>, with the first frame's suffix's extension.
std::string frameName(const std::string& base, std::size_t k, const std::string& suffix) {
    // The suffix begins with "_0"; dropping these two characters leaves the extension. Base "a", k
    // = 3 and "_0.exr" give "a_3.exr".
    return base + "_" + std::to_string(k) + suffix.substr(2);
}

// The pattern item's own arguments, and the cloud stage after it when asked.
// --maps for an item of a program whose map choices are `choices`: the
// words it has, depth when it has none of them.
void addMapsOption(std::vector<std::string>& arguments, const std::string& maps,
                   std::span<const MapName> choices) {
    // No request adds no option, which leaves the choice of maps to the program.
    if (maps.empty()) return;
    std::string kept;
    // start may equal the size, for an empty last word; the step past the end then finishes the
    // loop.
    for (std::size_t start = 0; start <= maps.size();) {
        std::size_t end = maps.find(',', start);
        if (end == std::string::npos) end = maps.size();
        const std::string word = maps.substr(start, end - start);
        // A suffix is the map's word with one separator in front, which is cut off for the
        // comparison.
        const bool offered = std::any_of(choices.begin(), choices.end(), [&](const MapName& map) {
            return map.suffix.substr(1) == word;
        });
        // The order asked for is kept: "a,b,c" for a program without b becomes "a,c".
        if (offered) kept += (kept.empty() ? "" : ",") + word;
        start = end + 1;
    }
    arguments.push_back("--maps");
    arguments.push_back(kept.empty() ? std::string(kDepthMap.suffix.substr(1)) : kept);
}

// tandrel-cloud's arguments for the cloud stage of the exposure whose maps
// are "<outputBase>_<map>".
std::vector<std::string> cloudStageArguments(const PatternRequest& request,
                                             const std::string& outputBase) {
    // The user's options come first, then the z map with its format, and last the two positional
    // arguments: the depth map to read and the cloud to write.
    std::vector<std::string> arguments = request.cloudOptions;
    if (!request.zMapFormat.empty()) {
        arguments.push_back("--z-map");
        arguments.push_back(mapFileName(outputBase, kZDepthMap, request.zMapFormat));
        arguments.push_back("--format");
        arguments.push_back(request.zMapFormat);
    }
    // The name has to be the one the maps stage writes, so it is built from the same output base
    // and format.
    arguments.push_back(mapFileName(outputBase, kDepthMap, request.format));
    arguments.push_back(outputBase + "." + request.cloudFormat);
    return arguments;
}

// Without a cloud this is addItem with the fields filled in. With one, two programs are prepared
// and joined into a single item that has the outputs of both.
void addPatternItem(ManifestReading& reading, const PatternRequest& request,
                    const ItemProgram& program, std::vector<std::string> arguments,
                    const std::string& outputBase) {
    BatchItem item;
    item.program = &program;
    item.arguments = std::move(arguments);
    item.fields = item.arguments;
    // A program with a word gets it as first field, the form in which readManifest recognises it;
    // one without is recognised by its arguments.
    if (program.word.size() > 0) item.fields.insert(item.fields.begin(), std::string(program.word));
    if (request.cloudFormat.empty()) {
        addItem(reading, std::move(item));
        return;
    }
    // Maps and cloud in one worker, one after the other: the cloud reads the
    // depth map the first stage wrote. The fields stay the first stage's: a
    // manifest line that makes the maps again.
    const std::vector<std::string> cloudArguments = cloudStageArguments(request, outputBase);
    // Both stages are prepared before the item is added, so a refusal by either leaves no half
    // item in the list.
    try {
        PreparedItem maps = program.prepare(item.arguments);
        PreparedItem cloud = cloudProgram().prepare(cloudArguments);
        // The maps' own zdepth map and --z-map-format's would be one file.
        for (const std::string& output : cloud.outputs) {
            // A clash within one item has to be found here, because reportSharedOutputs passes
            // over outputs that belong to the same item.
            for (const std::string& written : maps.outputs) {
                if (outputKey(output) == outputKey(written)) {
                    failUsage("", "output " + output +
                                      " is written by both the maps and the cloud stage: give "
                                      "the zdepth map or --z-map-format, not both");
                }
            }
        }
        item.outputs = std::move(maps.outputs);
        item.outputs.insert(item.outputs.end(), cloud.outputs.begin(), cloud.outputs.end());
        // The run functions are moved into the closure, so the item owns both stages and depends
        // on nothing local to this call.
        item.run = [first = std::move(maps.run), second = std::move(cloud.run)](SyncMode sync,
                                                                                std::ostream& err) {
            // The cloud stage starts only after the maps returned 0; any other status ends the
            // item and is its result.
            const int status = first(sync, err);
            return status == 0 ? second(sync, err) : status;
        };
        item.index = reading.items.size();
        reading.items.push_back(std::move(item));
    } catch (const Failure& failure) {
        // Only outputs and run may have been moved by now; the arguments that patternSubject reads
        // are still in place.
        reading.problems.push_back({0, patternSubject(item), failure.reason()});
    }
}

// Unlike a problem, this is a full entry of the list, with an index and a reason in refusal. It
// gets neither outputs nor a run function.
void addRefusedItem(ManifestReading& reading, const std::string& frame, std::string reason) {
    BatchItem item;
    item.program = &conversionProgram();
    item.arguments = {frame};
    item.fields = item.arguments;
    item.refusal = std::move(reason);
    item.index = reading.items.size();
    reading.items.push_back(std::move(item));
}

// One unwrap item per name of `groups` (base: the hertz of its matches);
// a lone frequency or a missing frame is one refused item naming it.
void addFrequencyGroups(ManifestReading& reading, const PatternRequest& request,
                        std::map<std::string, std::vector<std::string>>& groups,
                        const std::string& suffix) {
    // The map goes through the names in sorted order, so the items come out the same whatever
    // order the matches had.
    for (auto& [base, hertzList] : groups) {
        // Shorter first, then by text, orders digit strings without leading zeros by value: 9, 20,
        // 100. Comparing text alone would give 100, 20, 9.
        std::sort(hertzList.begin(), hertzList.end(),
                  [](const std::string& a, const std::string& b) {
                      return a.size() != b.size() ? a.size() < b.size() : a < b;
                  });
        // Names the group in a refusal. front() is there because a group comes into being with its
        // first frequency.
        const std::string firstFrame = frameName(base + "_f" + hertzList.front(), 0, suffix);
        if (hertzList.size() < 2) {
            addRefusedItem(reading, firstFrame,
                           "one frequency only (" + hertzList.front() +
                               " Hz): a multi-frequency exposure needs 2 or 3");
            continue;
        }
        std::vector<std::string> arguments;
        std::string missing;
        // Each frequency is followed by its own frames: hertz, frame 0, frame 1 and so on, then
        // the next hertz.
        for (const std::string& hertz : hertzList) {
            arguments.push_back(hertz);
            for (std::size_t k = 0; k < request.frameCount; ++k) {
                arguments.push_back(frameName(base + "_f" + hertz, k, suffix));
                // Only the first missing frame is remembered; one is enough to refuse the group.
                if (missing.empty() && !exists(arguments.back())) missing = arguments.back();
            }
        }
        if (!missing.empty()) {
            addRefusedItem(reading, firstFrame, "frame " + missing + " of the group is missing");
            continue;
        }
        // Only the last part of the path is kept: "shots/a" is written as "a" in the output
        // folder. Two exposures of the same name from different folders therefore meet in one
        // output, which reportSharedOutputs reports.
        const std::string name = std::filesystem::path(base).filename().string();
        const std::string outputBase =
            (std::filesystem::path(request.outputFolder) / name).string();
        // Inserting at the front runs backwards: the options go in afterwards and end up before
        // --format. The final order is options, --maps, --format, the frequencies with their
        // frames, output base.
        arguments.insert(arguments.begin(), {"--format", request.format});
        std::vector<std::string> options = request.unwrapOptions;
        addMapsOption(options, request.maps, kUnwrapMapChoices);
        arguments.insert(arguments.begin(), options.begin(), options.end());
        arguments.push_back(outputBase);
        addPatternItem(reading, request, unwrapProgram(), std::move(arguments), outputBase);
    }
}

void singleExposureItems(ManifestReading& reading, const PatternRequest& request) {
    const std::string suffix = firstFrameSuffix(request.glob);
    std::vector<std::string> firstFrames;
    for (std::string& path : globMatches(request.glob, request.glob)) {
        // The glob may match every frame of an exposure; only frame 0 stands for it, and the names
        // of the others are built from its base.
        if (path.ends_with(suffix)) firstFrames.push_back(std::move(path));
    }
    if (firstFrames.empty()) {
        failUsage("--pattern", "'" + request.glob + "' matches no frame named <name>" + suffix);
    }
    // A match named as one frequency of several joins its name's group:
    // one unwrap item per exposure, after the single exposures.
    std::map<std::string, std::vector<std::string>> groups;  // base: its hertz
    for (const std::string& first : firstFrames) {
        // The base keeps its folder, so the frame names made from it can be opened as they are.
        const std::string base = first.substr(0, first.size() - suffix.size());
        if (const auto split = splitHertz(base)) {
            groups[split->first].push_back(split->second);
            continue;
        }
        const std::string name = std::filesystem::path(base).filename().string();
        const std::string outputBase =
            (std::filesystem::path(request.outputFolder) / name).string();
        std::vector<std::string> arguments = request.singleOptions;
        addMapsOption(arguments, request.maps, kConversionMapChoices);
        // Positional arguments follow the options: the frames from 0 upward, output base,
        // frequency, format.
        for (std::size_t k = 0; k < request.frameCount; ++k)
            arguments.push_back(frameName(base, k, suffix));
        arguments.push_back(outputBase);
        arguments.push_back(request.frequency);
        arguments.push_back(request.format);
        addPatternItem(reading, request, conversionProgram(), std::move(arguments), outputBase);
    }
    // With no split names the groups are empty and this adds nothing.
    addFrequencyGroups(reading, request, groups, suffix);
}

// Called only when the glob holds {hz}, so field is a real position.
void multiFrequencyItems(ManifestReading& reading, const PatternRequest& request) {
    const std::size_t field = request.glob.find(kHertzField);
    const std::string suffix = firstFrameSuffix(request.glob);
    // Three conditions: a single {hz}, the first frame's suffix at the end, and "_f" directly
    // before the placeholder. splitHertz needs the last, and the second guarantees that a match
    // ends in the suffix cut off below.
    if (request.glob.find(kHertzField, field + 1) != std::string::npos ||
        !request.glob.substr(field + kHertzField.size()).ends_with(suffix) ||
        !std::string_view(request.glob).substr(0, field).ends_with("_f")) {
        failUsage("--pattern",
                  "'" + request.glob + "': {hz} stands once for the hertz of <name>_f{hz}_0.exr");
    }
    std::string glob = request.glob;
    glob.replace(field, kHertzField.size(), "[0-9]*");
    // One group per name, frequencies in the order of their hertz.
    std::map<std::string, std::vector<std::string>> groups;  // base: its hertz
    for (const std::string& path : globMatches(glob, request.glob)) {
        const auto split = splitHertz(path.substr(0, path.size() - suffix.size()));
        if (split) groups[split->first].push_back(split->second);
    }
    if (groups.empty()) {
        failUsage("--pattern",
                  "'" + request.glob + "' matches no frame named <name>_f<hertz>_0.exr");
    }
    addFrequencyGroups(reading, request, groups, suffix);
}

}  // namespace

std::string patternSubject(const BatchItem& item) {
    // The first frame: "<name>_0.<extension>" (of the first frequency).
    for (const std::string& argument : item.arguments) {
        // The first frame is sought by its ending because options may stand before it in the
        // arguments.
        if (std::filesystem::path(argument).stem().string().ends_with("_0")) return argument;
    }
    return item.arguments.empty() ? std::string() : item.arguments[0];
}

ManifestReading itemsFromPattern(const PatternRequest& request) {
    // The cloud stage's options hold for every exposure: refused once.
    if (!request.cloudFormat.empty()) {
        try {
            // A trial run with a made-up exposure name, whose result is thrown away. It makes a
            // bad cloud option one usage error instead of a problem for each exposure.
            cloudProgram().prepare(cloudStageArguments(
                request, (std::filesystem::path(request.outputFolder) / "exposure").string()));
        } catch (const Failure& failure) {
            failUsage("--cloud", failure.reason());
        }
    }
    ManifestReading reading;
    if (request.glob.find(kHertzField) == std::string::npos)
        singleExposureItems(reading, request);
    else
        multiFrequencyItems(reading, request);
    reportSharedOutputs(reading);
    return reading;
}

// Short form for the plain case: the settings not given here keep the defaults of PatternRequest.
ManifestReading itemsFromPattern(const std::string& glob, const std::string& outputFolder,
                                 const std::string& frequency, const std::string& format) {
    PatternRequest request;
    request.glob = glob;
    request.outputFolder = outputFolder;
    request.frequency = frequency;
    request.format = format;
    return itemsFromPattern(request);
}

void createOutputFolders(const std::vector<const BatchItem*>& items,
                         const std::optional<std::string>& logPath) {
    const auto create = [](const std::string& folder) {
        // A file name without a folder has an empty parent and goes into the current folder, so
        // there is nothing to create.
        if (folder.empty()) return;
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) failFile(folder, "cannot create the folder: " + error.message());
        // Asked separately so that a path which exists as something other than a folder is refused
        // by name.
        if (!std::filesystem::is_directory(folder, error)) failFile(folder, "is not a folder");
    };
    // The log's first: a run refused there has made no output folder.
    if (logPath) create(std::filesystem::path(*logPath).parent_path().string());
    // A set, so a folder shared by many items is created and checked once.
    std::set<std::string> folders;
    for (const BatchItem* item : items) {
        for (const std::string& output : item->outputs) {
            folders.insert(std::filesystem::path(output).parent_path().string());
        }
    }
    for (const std::string& folder : folders) create(folder);
}

void reportSharedOutputs(ManifestReading& reading) {
    // A hash per output file, sorted, instead of a map of every name: a
    // manifest of millions of items stays small; equal hashes are compared
    // by name.
    struct Output {
        std::size_t hash;
        // The position of the item in reading.items, followed by that of the output in the item's
        // own list; keyOf rebuilds the name from the two.
        std::size_t item;
        std::size_t output;
    };
    const auto keyOf = [&](const Output& output) {
        return outputKey(reading.items[output.item].outputs[output.output]);
    };
    std::vector<Output> outputs;
    for (const BatchItem& item : reading.items) {
        for (std::size_t k = 0; k < item.outputs.size(); ++k) {
            outputs.push_back(
                {std::hash<std::string>{}(outputKey(item.outputs[k])), item.index, k});
        }
    }
    // Sorting by hash brings outputs of the same file together. Within equal hashes the item order
    // decides, so the item added first counts as the writer and a later one gets the problem.
    std::sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.item < b.item;
    });
    std::set<std::size_t> reported;  // one problem per item
    // Each pass takes one run of equal hashes, from first up to but not including end. Most likely
    // it holds a single output, and the inner loops do nothing.
    for (std::size_t first = 0; first < outputs.size();) {
        std::size_t end = first + 1;
        while (end < outputs.size() && outputs[end].hash == outputs[first].hash) ++end;
        for (std::size_t later = first + 1; later < end; ++later) {
            const std::string key = keyOf(outputs[later]);
            for (std::size_t earlier = first; earlier < later; ++earlier) {
                // Passed over are two outputs of one item and different names that happen to share
                // a hash.
                if (outputs[earlier].item == outputs[later].item ||
                    keyOf(outputs[earlier]) != key) {
                    continue;
                }
                const BatchItem& item = reading.items[outputs[later].item];
                const BatchItem& writer = reading.items[outputs[earlier].item];
                // An item already reported, for this or another output, is not reported again. If
                // items 0, 2 and 5 write one file, 2 and 5 each get a problem that names item 0.
                if (!reported.insert(item.index).second) break;
                const std::string where = writer.lineNumber > 0
                                              ? "line " + std::to_string(writer.lineNumber)
                                              : "frames " + patternSubject(writer);
                reading.problems.push_back({item.lineNumber,
                                            item.lineNumber > 0 ? "" : patternSubject(item),
                                            "output " + item.outputs[outputs[later].output] +
                                                " is also written by " + where});
                break;
            }
        }
        first = end;
    }
    std::stable_sort(reading.problems.begin(), reading.problems.end(),
                     [](const ManifestProblem& a, const ManifestProblem& b) {
                         return a.lineNumber < b.lineNumber;
                     });
}

Shard parseShard(std::string_view text) {
    const std::size_t slash = text.find('/');
    Shard shard;
    const auto number = [](std::string_view digits, long& value) {
        // from_chars takes no leading space or plus sign and reports a number too large for a long
        // as an error.
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole text has to be consumed: "1x" stops at the 'x' and is refused, and so is the
        // "2/3" left of "1/2/3".
        return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
    };
    // The missing slash is tested first because both substr calls depend on its position. Shards
    // count from 0, so 3/4 is the last of four and 4/4 is refused.
    if (slash == std::string_view::npos || !number(text.substr(0, slash), shard.index) ||
        !number(text.substr(slash + 1), shard.count) || shard.count < 1 || shard.index < 0 ||
        shard.index >= shard.count) {
        failUsage("--shard", "'" + std::string(text) +
                                 "' is not I/N with whole numbers 0 <= I < N, such as 0/4");
    }
    return shard;
}

unsigned availableProcessors() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Asks for the processors this thread may run on, which can be fewer than the machine has.
    // When the call fails the answer is 1, so the result is at least 1 in every case.
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    const int count = CPU_COUNT(&cpus);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace tandrel
