// Items of a batch: from manifest text or from a glob over frame names.
#include "tandrel/batch.hpp"
#include "tandrel/failure.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <set>

#include <glob.h>
#include <sched.h>

namespace tandrel {

namespace {

constexpr std::string_view kUnwrapWord = "unwrap";
constexpr std::string_view kFirstFrameSuffix = "_0.exr";

std::vector<std::string> splitFields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t\f\v") == std::string_view::npos;
}

// Parses the item's arguments as its program would; a refusal becomes a
// problem of the line.
void addItem(ManifestReading& reading, BatchItem item) {
    try {
        item.outputs = item.program->outputsOf(item.arguments);
        item.index = reading.items.size();
        reading.items.push_back(std::move(item));
    } catch (const Failure& failure) {
        std::string reason = std::string(item.program->name) + ": ";
        if (!failure.subject().empty()) reason += failure.subject() + ": ";
        reason += failure.reason();
        reading.problems.push_back(
            {item.lineNumber, item.lineNumber > 0 ? "" : item.arguments[0], std::move(reason)});
    }
}

// Output names as one file system entry: absolute, without "." and "..".
std::string outputKey(const std::string& path) {
    return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

}  // namespace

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
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (isBlank(line) || line.front() == '#') continue;

        BatchItem item;
        item.lineNumber = lineNumber;
        item.fields = splitFields(line);
        if (item.fields.front() == kUnwrapWord) {
            item.program = &unwrapProgram();
            item.arguments.assign(item.fields.begin() + 1, item.fields.end());
        } else {
            item.program = &conversionProgram();
            item.arguments = item.fields;
        }
        addItem(reading, std::move(item));
    }
    reportSharedOutputs(reading);
    return reading;
}

ManifestReading itemsFromPattern(const std::string& pattern, const std::string& outputFolder,
                                 const std::string& frequency, const std::string& format) {
    glob_t matches{};
    const int found = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches);
    std::vector<std::string> firstFrames;
    for (std::size_t k = 0; found == 0 && k < matches.gl_pathc; ++k) {
        const std::string_view path = matches.gl_pathv[k];
        if (path.ends_with(kFirstFrameSuffix)) firstFrames.emplace_back(path);
    }
    ::globfree(&matches);
    if (found == GLOB_ABORTED) failFile(pattern, "a folder of the pattern cannot be read");
    if (firstFrames.empty()) {
        failUsage("--pattern", "'" + pattern + "' matches no frame named <name>_0.exr");
    }
    // std::string compares as unsigned bytes: the same order in every locale.
    std::sort(firstFrames.begin(), firstFrames.end());

    ManifestReading reading;
    for (const std::string& first : firstFrames) {
        const std::string base = first.substr(0, first.size() - kFirstFrameSuffix.size());
        const std::string name = std::filesystem::path(base).filename().string();
        BatchItem item;
        item.program = &conversionProgram();
        for (char k = '0'; k <= '3'; ++k) item.arguments.push_back(base + "_" + k + ".exr");
        item.arguments.push_back((std::filesystem::path(outputFolder) / name).string());
        item.arguments.push_back(frequency);
        item.arguments.push_back(format);
        item.fields = item.arguments;
        addItem(reading, std::move(item));
    }
    reportSharedOutputs(reading);
    return reading;
}

void reportSharedOutputs(ManifestReading& reading) {
    // A hash per output file, sorted, instead of a map of every name: a
    // manifest of millions of items stays small; equal hashes are compared
    // by name.
    struct Output {
        std::size_t hash;
        std::size_t item;
        std::size_t output;
    };
    const auto keyOf = [&](const Output& output) {
        return outputKey(reading.items[output.item].outputs[output.output]);
    };
    std::vector<Output> outputs;
    for (const BatchItem& item : reading.items) {
        for (std::size_t k = 0; k < item.outputs.size(); ++k) {
            outputs.push_back({std::hash<std::string>{}(outputKey(item.outputs[k])), item.index, k});
        }
    }
    std::sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.item < b.item;
    });
    std::set<std::size_t> reported;  // one problem per item
    for (std::size_t first = 0; first < outputs.size();) {
        std::size_t end = first + 1;
        while (end < outputs.size() && outputs[end].hash == outputs[first].hash) ++end;
        for (std::size_t later = first + 1; later < end; ++later) {
            const std::string key = keyOf(outputs[later]);
            for (std::size_t earlier = first; earlier < later; ++earlier) {
                if (outputs[earlier].item == outputs[later].item || keyOf(outputs[earlier]) != key) {
                    continue;
                }
                const BatchItem& item = reading.items[outputs[later].item];
                const BatchItem& writer = reading.items[outputs[earlier].item];
                if (!reported.insert(item.index).second) break;
                const std::string where = writer.lineNumber > 0
                                              ? "line " + std::to_string(writer.lineNumber)
                                              : "frames " + writer.arguments[0];
                reading.problems.push_back(
                    {item.lineNumber, item.lineNumber > 0 ? "" : item.arguments[0],
                     "output " + item.outputs[outputs[later].output] + " is also written by " +
                         where});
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
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
    };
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
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    const int count = CPU_COUNT(&cpus);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace tandrel
