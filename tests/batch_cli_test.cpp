// tandrel-batch run as a user runs it, over real exposures in a temporary
// folder: results equal to direct tandrel runs, resume, failures that stay
// inside their item, interruption at any moment.
#include "support/exr_fixture.hpp"
#include "support/process.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel {
namespace {

using test::Environment;
using test::TempDir;
namespace fs = std::filesystem;

// One line of the run log, as captured text: line holds digits or the word null, and error keeps
// its JSON escapes undecoded, so comparisons on it see the raw form.
struct LogRecord {
    std::string line;
    std::string status;
    std::string error;
};

// A file that cannot be opened reads as an empty string, without an error. A missing log therefore
// gives readLog no records, and the caller's counts are what show it.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<LogRecord> readLog(const std::string& path) {
    // The pattern depends on the order of the keys: line opens the record, status comes before
    // error, and another key follows error. The error group steps over backslash pairs, so an
    // escaped quote inside the message does not end it.
    static const std::regex fields(
        R"re(^\{"line":(\d+|null),.*"status":"(\w+)",.*"error":"((?:[^"\\]|\\.)*)",)re");
    std::vector<LogRecord> records;
    std::istringstream lines(slurp(path));
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        // EXPECT, because ASSERT needs a function returning void. A line that does not match still
        // adds a record, of three empty strings, so the number of records stays the number of
        // lines.
        EXPECT_TRUE(std::regex_search(text, match, fields)) << text;
        records.push_back({match[1], match[2], match[3]});
    }
    return records;
}

// A status that never occurs has no entry, so comparing the whole map with an expected one also
// rules out other statuses. Indexing the returned map with an absent status gives 0.
std::map<std::string, int> statusCounts(const std::vector<LogRecord>& records) {
    std::map<std::string, int> counts;
    for (const LogRecord& record : records) ++counts[record.status];
    return counts;
}

// A new object, and so a new folder, serves each test. Programs run with that folder as their
// working directory, which is why arguments and manifest fields are relative while the test's own
// file access goes through dir.
struct BatchCli : ::testing::Test {
    TempDir dir;

    void makeExposure(const std::string& name, int seed, const std::string& size = "24x16") {
        const test::ProcessResult made = test::runProgram(
            SYNTH_FRAMES_BINARY,
            {"--size", size, "--noise", "0.01", "--seed", std::to_string(seed), "frames/" + name},
            dir.path());
        // A failed ASSERT in a helper leaves the helper alone: the test is marked failed but goes
        // on with the exposure missing.
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }

    // The same list is a manifest line and the argument list of a direct tandrel run, so both
    // convert with equal settings. Tests replace fields by position: index 4 is the output prefix
    // and the last one is the format.
    static std::vector<std::string> conversionFields(const std::string& name) {
        const std::string frames = "frames/" + name;
        return {frames + "_0.exr",
                frames + "_1.exr",
                frames + "_2.exr",
                frames + "_3.exr",
                "maps/" + name,
                "3e7",
                "raw"};
    }

    // One manifest line per name, after a comment line.
    void writeManifest(const std::vector<std::string>& names) {
        std::ofstream manifest(dir / "manifest.tsv");
        manifest << "# frames\tmaps\n";
        for (const std::string& name : names) {
            const std::vector<std::string> fields = conversionFields(name);
            for (std::size_t k = 0; k < fields.size(); ++k)
                manifest << (k ? "\t" : "") << fields[k];
            manifest << "\n";
        }
    }

    // Makes e0, e1 and so on with seeds 1, 2 and so on, and leaves a manifest of them in the same
    // order. Tests that need further lines append to that manifest afterwards.
    std::vector<std::string> makeExposures(int count, const std::string& size = "24x16") {
        fs::create_directories(dir / "frames");
        fs::create_directories(dir / "maps");
        std::vector<std::string> names;
        for (int k = 0; k < count; ++k) {
            names.push_back(std::string("e").append(std::to_string(k)));
            makeExposure(names.back(), k + 1, size);
        }
        writeManifest(names);
        return names;
    }

    // The maps of a direct tandrel run over the same frames.
    void expectMapsOfDirectRun(const std::string& name) {
        // A separate folder keeps the reference maps apart from the batch's, so neither run can
        // find or overwrite the other's output.
        fs::create_directories(dir / "direct");
        std::vector<std::string> fields = conversionFields(name);
        fields[4] = "direct/" + name;
        const test::ProcessResult direct = test::runProgram(TANDREL_BINARY, fields, dir.path());
        ASSERT_EQ(direct.exitStatus, 0) << direct.err;
        // The bare name gives file names without a folder, which are then looked up under both
        // maps/ and direct/. The comparison is byte for byte, with no tolerance. It covers the raw
        // format, so the batch must have written that.
        for (const std::string& map : test::mapFileNames(name, "raw")) {
            EXPECT_EQ(test::readBytes(dir / ("maps/" + map)),
                      test::readBytes(dir / ("direct/" + map)))
                << map;
        }
    }

    // Every set of maps complete or absent.
    void expectWholeSetsOrNone(const std::vector<std::string>& names) {
        // A raw conversion writes four maps. One to three of them present would mean that an item
        // was put in place only in part; whether an item should have its maps at all is for the
        // caller to check.
        for (const std::string& name : names) {
            int present = 0;
            for (const std::string& map : test::mapFileNames("maps/" + name, "raw")) {
                present += fs::exists(dir / map);
            }
            EXPECT_TRUE(present == 0 || present == 4) << name << ": " << present << " maps";
        }
    }

    // The dash in the prefix matters: the lock file, .tandrel.lock, stays in the folder after a
    // run and must not count as a leftover.
    std::vector<std::string> temporaries() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir / "maps")) {
            const std::string name = entry.path().filename();
            if (name.starts_with(".tandrel-")) found.push_back(name);
        }
        return found;
    }

    // Runs the batch to its end with extra environment variables, which the fault tests need.
    // Output goes to files, so no pipe can fill up while waitFor blocks; each call overwrites the
    // files of the one before.
    test::ProcessResult runBatch(const std::vector<std::string>& args,
                                 const Environment& environment = {}) {
        const std::string outPath = dir / "batch.out";
        const std::string errPath = dir / "batch.err";
        const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int status = test::waitFor(
            test::startProgram(TANDREL_BATCH_BINARY, args, dir.path(), environment, outFd, errFd));
        ::close(outFd);
        ::close(errFd);
        test::ProcessResult result;
        // waitFor hands back the raw wait status, not an exit code. One of the two fields is set
        // and the other keeps its default, so a batch ended by a signal shows in signal.
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        result.out = slurp(outPath);
        result.err = slurp(errPath);
        return result;
    }
};

TEST_F(BatchCli, ConvertsLikeDirectRunsThenSkipsWhatExists) {
    const std::vector<std::string> names = makeExposures(5);
    const test::ProcessResult first =
        runBatch({"--jobs", "2", "--log", "run.jsonl", "--progress", "manifest.tsv"});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_NE(first.err.find("tandrel-batch: 5/5: 5 done, 0 skipped, 0 failed"), std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find("5 items: 5 done, 0 skipped, 0 failed"), std::string::npos)
        << first.err;
    for (const std::string& name : names) expectMapsOfDirectRun(name);

    std::vector<LogRecord> records = readLog(dir / "run.jsonl");
    ASSERT_EQ(records.size(), 5u);
    // Two jobs may finish in either order, so the line numbers are compared as a set. The size
    // check above already ensures that there are five records, so a repeated line would leave the
    // set short.
    std::set<std::string> lines;
    for (const LogRecord& record : records) {
        EXPECT_EQ(record.status, "done");
        lines.insert(record.line);
    }
    EXPECT_EQ(lines, (std::set<std::string>{"2", "3", "4", "5", "6"}));  // line 1 is a comment

    const test::ProcessResult again = runBatch({"--log", "run.jsonl", "manifest.tsv"});
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    // The second run appends to the same log: the five done records remain and five skipped ones
    // join them, ten in all.
    records = readLog(dir / "run.jsonl");
    EXPECT_EQ(statusCounts(records), (std::map<std::string, int>{{"done", 5}, {"skipped", 5}}));

    // "-": the manifest on standard input.
    const test::ProcessResult forced =
        test::runProgram(TANDREL_BATCH_BINARY, {"--force", "--no-sync", "--log", "run.jsonl", "-"},
                         dir.path(), "exec <manifest.tsv");
    EXPECT_EQ(forced.exitStatus, 0) << forced.err;
    // --force converts items whose maps already exist, so the five done records become ten instead
    // of the skipped ones growing.
    EXPECT_EQ(statusCounts(readLog(dir / "run.jsonl"))["done"], 10);
}

// An item that chooses its maps: the log's figures come from them (the
// flag shares from its flags map), and a second run finds them done.
TEST_F(BatchCli, ItemsWithChosenMapsReportTheirFlagsAndResume) {
    fs::create_directories(dir / "frames");
    fs::create_directories(dir / "maps");
    makeExposure("e0", 1);
    std::vector<std::string> fields = conversionFields("e0");
    fields.back() = "npy";  // a format the figures read back
    {
        std::ofstream manifest(dir / "manifest.tsv");
        manifest << "--maps\tdepth,flags\t--saturation\t0.6";
        for (const std::string& field : fields) manifest << "\t" << field;
        manifest << "\n";
    }

    const test::ProcessResult first = runBatch({"--log", "run.jsonl", "manifest.tsv"});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    // The item asked for depth and flags alone, so the int map must not appear.
    EXPECT_EQ(fs::exists(dir / "maps/e0_int.npy"), false);
    const LoadedMap flags = readMap(dir / "maps/e0_flags.npy");
    std::size_t saturated = 0;
    // The map stores its flags as floats; each is turned back into an integer to test the bit of
    // value 2. A pixel with value 3 counts, one with value 1 does not.
    for (const float value : flags.values) saturated += (std::uint32_t(value) & 2) ? 1 : 0;
    // The share has to lie strictly between 0 and 1, or a log that always reported one of the two
    // ends would pass the comparison below.
    ASSERT_GT(saturated, 0u);
    ASSERT_LT(saturated, flags.values.size());
    const std::string log = slurp(dir / "run.jsonl");
    std::smatch match;
    // ASSERT, since std::stod would throw on the empty capture of a failed search.
    ASSERT_TRUE(std::regex_search(log, match, std::regex(R"("saturated_share":([0-9.e-]+))")))
        << log;
    EXPECT_NEAR(std::stod(match[1]), double(saturated) / double(flags.values.size()), 1e-8);
    EXPECT_NE(log.find("\"flag_shares\":{\"invalid-sample\":0,\"saturated\":"), std::string::npos)
        << log;

    // Two maps are enough for a skip here: the item counts as complete by the maps it chose, not
    // by a full set.
    const test::ProcessResult again = runBatch({"--log", "run.jsonl", "manifest.tsv"});
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(statusCounts(readLog(dir / "run.jsonl")),
              (std::map<std::string, int>{{"done", 1}, {"skipped", 1}}));
}

// An "unwrap" line runs tandrel-unwrap's conversion, with its own options.
TEST_F(BatchCli, UnwrapLinesRunLikeTandrelUnwrap) {
    makeExposures(1);
    const test::ProcessResult made = test::runProgram(
        SYNTH_FRAMES_BINARY, {"--size", "24x16", "--frequencies", "80e6,100e6", "frames/scene"},
        dir.path());
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    std::vector<std::string> arguments{"--format", "npy", "--keep-frequencies"};
    // Each frequency is followed by its own four frames. The frame names spell it in plain digits,
    // so 80e6 given above becomes frames/scene_f80000000_0.exr and onwards.
    for (const char* hertz : {"80000000", "100000000"}) {
        arguments.push_back(hertz);
        for (char k = '0'; k <= '3'; ++k) {
            arguments.push_back(std::string("frames/scene_f") + hertz + "_" + k + ".exr");
        }
    }
    // The output prefix goes last so that the direct run can replace it through arguments.back()
    // and keep the rest identical.
    arguments.push_back("maps/scene");
    std::ofstream manifest(dir / "manifest.tsv", std::ios::app);
    manifest << "unwrap";
    for (const std::string& argument : arguments) manifest << "\t" << argument;
    manifest << "\n";
    // The stream lives until the end of the test, so without this close the line could still sit
    // in its buffer when the batch opens the manifest.
    manifest.close();

    const test::ProcessResult result = runBatch({"manifest.tsv"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // Checks the plain item beside the unwrap line, and also creates the direct/ folder that the
    // unwrap run below writes into.
    expectMapsOfDirectRun("e0");
    arguments.back() = "direct/scene";
    const test::ProcessResult direct =
        test::runProgram(TANDREL_UNWRAP_BINARY, arguments, dir.path());
    ASSERT_EQ(direct.exitStatus, 0) << direct.err;
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir / "direct")) {
        const std::string name = entry.path().filename();
        // The folder also holds the reference maps of e0, which were compared above.
        if (!name.starts_with("scene")) continue;
        written.push_back(name);
        EXPECT_EQ(test::readBytes(dir / ("maps/" + name)), test::readBytes(entry.path())) << name;
    }
    // The unwrapped maps, four per frequency.
    EXPECT_EQ(written.size(), std::size(tandrel::kUnwrapMaps) + 8);
    // A new log holds this run's records alone, so both items being skipped reads as exactly 2.
    EXPECT_EQ(runBatch({"--log", "again.jsonl", "manifest.tsv"}).exitStatus, 0);
    EXPECT_EQ(statusCounts(readLog(dir / "again.jsonl"))["skipped"], 2);
}

TEST_F(BatchCli, MalformedManifestReportsEveryBadLineAndRunsNothing) {
    makeExposures(2);
    std::ofstream(dir / "manifest.tsv", std::ios::app)
        << "frames/e0_0.exr\tframes/e0_1.exr\tmaps/x\n"  // line 4
        << "frames/e0_0.exr\tframes/e0_1.exr\tframes/e0_2.exr\tframes/e0_3.exr\tmaps/y\t0\n"  // 5
        << "\n"
        << "frames/e1_0.exr\tframes/e1_1.exr\tframes/e1_2.exr\tframes/e1_3.exr\tmaps/e0\t3e7\traw\n";  // 7
    const test::ProcessResult result = runBatch({"--log", "run.jsonl", "manifest.tsv"});
    // Status 1 means the manifest was refused before any work; a batch that ran with failed items
    // ends with 2.
    EXPECT_EQ(result.exitStatus, 1);
    for (const char* where : {"manifest.tsv:4: ", "manifest.tsv:5: ", "manifest.tsv:7: "}) {
        EXPECT_NE(result.err.find(std::string("tandrel-batch: ") + where), std::string::npos)
            << where << "\n"
            << result.err;
    }
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3) << result.err;
    // The two good items were not converted either. The folder is wholly empty, so not even a lock
    // file was made.
    EXPECT_TRUE(fs::is_empty(dir / "maps"));
    EXPECT_FALSE(fs::exists(dir / "run.jsonl"));
}

// Names the system would cut at a NUL byte: refused in the manifest (its
// line, status 1, nothing run) and in a log read back, never one file
// written under a shorter name and logged done.
TEST_F(BatchCli, NulBytesInNamesAreRefusedWhereverTheyAreRead) {
    makeExposures(1);
    std::vector<std::string> fields = conversionFields("e0");
    // The explicit length of 9 is needed: seven characters of maps/e0, the NUL and the x. Built
    // from the literal alone, the string would stop at the NUL and be an ordinary name.
    fields[4] = std::string("maps/e0\0x", 9);
    std::string line;
    for (std::size_t k = 0; k < fields.size(); ++k) line += (k ? "\t" : "") + fields[k];
    std::ofstream(dir / "manifest.tsv", std::ios::app) << line << "\n";  // line 3
    const test::ProcessResult result = runBatch({"--log", "run.jsonl", "manifest.tsv"});
    EXPECT_EQ(result.exitStatus, 1);
    // The message counts fields from 1, so index 4 is reported as field 5.
    EXPECT_EQ(result.err, "tandrel-batch: manifest.tsv:3: field 5 holds a NUL byte\n");
    EXPECT_TRUE(fs::is_empty(dir / "maps"));
    EXPECT_FALSE(fs::exists(dir / "run.jsonl"));

    // Rewrites the manifest from scratch, dropping the refused line, to get a valid log to alter.
    writeManifest({"e0"});
    ASSERT_EQ(runBatch({"--log", "run.jsonl", "manifest.tsv"}).exitStatus, 0);
    // The doubled backslash puts the six characters of a JSON escape into the log, not the byte
    // itself. The first decodes to NUL; the second is half of a surrogate pair standing alone, and
    // is refused with the same message.
    for (const char* escape : {"\\u0000", "\\udc00"}) {
        SCOPED_TRACE(escape);
        std::string log = slurp(dir / "run.jsonl");
        const std::size_t at = log.find("maps/e0");
        ASSERT_NE(at, std::string::npos) << log;
        // 7 is the length of maps/e0, so the escape lands directly behind the name. Each pass
        // starts again from the untouched run.jsonl.
        log.insert(at + 7, escape);
        std::ofstream(dir / "bad.jsonl") << log;
        const test::ProcessResult summary = runBatch({"--summary", "bad.jsonl"});
        EXPECT_EQ(summary.exitStatus, 2);
        // rfind with position 0 can match at the start alone, so a result of 0 means the text
        // begins with this message.
        EXPECT_EQ(summary.err.rfind("tandrel-batch: bad.jsonl:1: not a JSON record: a NUL byte", 0),
                  0u)
            << summary.err;
        EXPECT_EQ(std::count(summary.err.begin(), summary.err.end(), '\n'), 1) << summary.err;
    }
}

// The lock file in an output folder is opened without following a link and
// only used when it is a regular file: a dangling link planted at its name
// makes no file at the link's target, a folder or a fifo there is named.
TEST_F(BatchCli, ALockThatIsNotARegularFileIsRefused) {
    const std::vector<std::string> names = makeExposures(1);
    const std::string lock = "maps/.tandrel.lock";
    // Each entry puts something other than a regular file at the lock's name; the link points at a
    // file that does not exist.
    const std::vector<std::function<void()>> plants = {
        [&] { fs::create_symlink(dir / "outside.txt", dir / lock); },
        [&] { fs::create_directory(dir / lock); },
        [&] { ASSERT_EQ(::mkfifo((dir / lock).c_str(), 0644), 0); },
    };
    for (std::size_t k = 0; k < plants.size(); ++k) {
        SCOPED_TRACE(k);
        plants[k]();
        const test::ProcessResult result = runBatch({"--log", "run.jsonl", "manifest.tsv"});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_NE(result.err.find("tandrel-batch: " + (dir / lock) +
                                  ": the batch's lock is not a regular file"),
                  std::string::npos)
            << result.err;
        EXPECT_FALSE(fs::exists(dir / "outside.txt"));
        EXPECT_EQ(statusCounts(readLog(dir / "run.jsonl"))["failed"], 1);
        // The lambda lists the folder, and its own names hides the outer one. Only the planted
        // entry may be left: no map and no temporary.
        const std::vector<std::string> left = [&] {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(dir / "maps"))
                names.push_back(entry.path().filename());
            return names;
        }();
        EXPECT_EQ(left, std::vector<std::string>{".tandrel.lock"});
        // Removes the link itself rather than its target, or the empty folder, or the fifo. The
        // log goes too, since it is appended to and the next pass would otherwise count two
        // failures.
        fs::remove(dir / lock);
        fs::remove(dir / "run.jsonl");
    }
    ASSERT_EQ(runBatch({"manifest.tsv"}).exitStatus, 0);
    EXPECT_TRUE(fs::is_regular_file(dir / lock));
    expectMapsOfDirectRun(names[0]);
}

// A library that crashes or hangs on one input takes only that item down.
TEST_F(BatchCli, CrashingAndHangingItemsFailAloneAndLeaveNothing) {
    // The fault operation, the options the batch needs to survive it, and the reason it must give.
    // A hanging worker never ends by itself, so that case depends on the one-second limit; signal
    // 6 is SIGABRT.
    const struct {
        const char* operation;
        std::vector<std::string> options;
        const char* reason;
    } cases[] = {
        {"abort", {}, "the worker ended by signal 6"},
        {"hang", {"--timeout", "1"}, "stopped after the time limit of 1 s"},
    };
    const std::vector<std::string> names = makeExposures(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // Maps from the previous case would make the batch skip the items, and its log would add
        // to the counts, so both are cleared.
        for (const std::string& name : names) {
            for (const std::string& map : test::mapFileNames("maps/" + name, "raw"))
                fs::remove(dir / map);
        }
        fs::remove(dir / "run.jsonl");
        std::vector<std::string> args = c.options;
        // --no-sync: the shim's streams have no descriptor to flush.
        args.insert(args.end(), {"--jobs", "2", "--no-sync", "--log", "run.jsonl", "manifest.tsv"});
        // The preloaded library takes its orders from the environment, aimed here at one frame of
        // e2. The sanitizer option matters in instrumented builds, whose runtime otherwise stops
        // the program when another library is loaded before it.
        const test::ProcessResult result =
            runBatch(args, {{"LD_PRELOAD", TANDREL_FAULT_SHIM},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                            {"TANDREL_FAULT_OP", c.operation},
                            {"TANDREL_FAULT_PATH", "frames/e2_1.exr"}});
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        const std::vector<LogRecord> records = readLog(dir / "run.jsonl");
        EXPECT_EQ(statusCounts(records), (std::map<std::string, int>{{"done", 3}, {"failed", 1}}));
        for (const LogRecord& record : records) {
            if (record.status != "failed") continue;
            EXPECT_EQ(record.line, "4");
            EXPECT_EQ(record.error.rfind("tandrel-batch: manifest.tsv:4: ", 0), 0u) << record.error;
            EXPECT_NE(record.error.find(c.reason), std::string::npos) << record.error;
        }
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_TRUE(temporaries().empty());
        expectWholeSetsOrNone(names);
        // e2 is left out because its conversion failed, so there is nothing to compare with a
        // direct run.
        for (const char* name : {"e0", "e1", "e3"}) expectMapsOfDirectRun(name);
    }
}

// One job converts the items in manifest order, which makes the point of failure predictable:
// writes 1 to 8 complete e0 and e1, e2 fails at its second map, and e3 to e5 fail after it.
TEST_F(BatchCli, DiskFullMidBatchIsLoggedAndARerunCompletes) {
    const std::vector<std::string> names = makeExposures(6);
    // Each item writes four maps of one block each: the 10th write fails, in
    // the third item, and every write after it.
    const test::ProcessResult full =
        runBatch({"--jobs", "1", "--no-sync", "--log", "run.jsonl", "manifest.tsv"},
                 {{"LD_PRELOAD", TANDREL_FAULT_SHIM},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                  {"TANDREL_FAULT_OP", "full"},
                  {"TANDREL_FAULT_N", "10"},
                  {"TANDREL_FAULT_PATH", "/maps/"},
                  {"TANDREL_FAULT_COUNTER", dir / "writes"}});
    EXPECT_EQ(full.exitStatus, 2) << full.err;
    std::vector<LogRecord> records = readLog(dir / "run.jsonl");
    EXPECT_EQ(statusCounts(records), (std::map<std::string, int>{{"done", 2}, {"failed", 4}}));
    for (const LogRecord& record : records) {
        if (record.status == "failed") {
            EXPECT_NE(record.error.find("No space left on device"), std::string::npos)
                << record.error;
        }
    }
    EXPECT_TRUE(temporaries().empty());
    expectWholeSetsOrNone(names);

    const test::ProcessResult rerun = runBatch({"--log", "run.jsonl", "manifest.tsv"});
    EXPECT_EQ(rerun.exitStatus, 0) << rerun.err;
    records = readLog(dir / "run.jsonl");
    // The log now covers both runs: 2 + 4 done, the 4 old failures still recorded, and e0 and e1
    // skipped.
    EXPECT_EQ(statusCounts(records),
              (std::map<std::string, int>{{"done", 6}, {"failed", 4}, {"skipped", 2}}));
    for (const std::string& name : names) expectMapsOfDirectRun(name);
}

// The batch stopped at moments drawn from a fixed seed, by a signal it
// handles or by SIGKILL: every set whole or absent, and the next run
// completes them all, equal to direct runs.
TEST_F(BatchCli, ResumesAfterBeingStoppedAtAnyMoment) {
    const std::vector<std::string> names = makeExposures(10, "160x120");
    // The fixed seed repeats the same delays with the same standard library. What the batch is
    // doing at that moment still depends on the machine, so the checks below must hold wherever
    // the signal lands.
    std::mt19937 moments(20261215);
    std::uniform_int_distribution<int> milliseconds(0, 400);
    for (const int signalNumber : {SIGKILL, SIGTERM, SIGKILL, SIGINT, SIGKILL, SIGHUP}) {
        const int delay = milliseconds(moments);
        SCOPED_TRACE("signal " + std::to_string(signalNumber) + " after " + std::to_string(delay) +
                     " ms");
        // Each round starts with no maps and no log; otherwise the earlier round's finished items
        // would be skipped and there would be little to interrupt.
        fs::remove_all(dir / "maps");
        fs::create_directories(dir / "maps");
        fs::remove(dir / "run.jsonl");
        const pid_t batch =
            test::startProgram(TANDREL_BATCH_BINARY,
                               {"--jobs", "2", "--log", "run.jsonl", "manifest.tsv"}, dir.path());
        // The batch may end during this sleep. It is not reaped until waitFor, so its process id
        // cannot pass to another process and the signal cannot hit a stranger.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ::kill(batch, signalNumber);
        const int status = test::waitFor(batch);
        // Before its workers start the batch has nothing to clean up: the
        // signal's default action ends it.
        const bool endedBySignal = WIFSIGNALED(status) && WTERMSIG(status) == signalNumber;
        if (signalNumber == SIGKILL) {
            // SIGKILL cannot be handled, so the batch either died of it or had already finished
            // with status 0.
            EXPECT_TRUE(endedBySignal || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
            // Orphaned workers get SIGTERM and remove their temporaries.
            for (int k = 0; k < 100 && !temporaries().empty(); ++k) {
                // Up to 100 waits of 50 ms, about five seconds, since the workers outlive the
                // killed batch and clean up in their own time.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } else {
            // A handled signal ends the batch with 128 plus its number, 143 for SIGTERM. Status 0
            // means it finished first.
            EXPECT_TRUE(endedBySignal ||
                        (WIFEXITED(status) &&
                         (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + signalNumber)))
                << status;
            const std::vector<LogRecord> records = readLog(dir / "run.jsonl");
            // An interrupted item must not be logged as failed: it has no record, and the next run
            // takes it up. A batch stopped before it made a log gives no records, which passes
            // too.
            for (const LogRecord& record : records) EXPECT_EQ(record.status, "done");
            // Every set in place has its record: a worker the signal reached
            // after its renames counts as done.
            for (std::size_t k = 0; k < names.size(); ++k) {
                // One map stands for the set here; expectWholeSetsOrNone below checks that its
                // other maps are there as well.
                if (!fs::exists(dir / ("maps/" + names[k] + "_depth.raw"))) continue;
                const std::string line = std::to_string(k + 2);  // after the comment line
                EXPECT_TRUE(
                    std::any_of(records.begin(), records.end(),
                                [&](const LogRecord& record) { return record.line == line; }))
                    << names[k] << " has its maps but no record";
            }
        }
        EXPECT_TRUE(temporaries().empty());
        expectWholeSetsOrNone(names);

        const test::ProcessResult rerun = runBatch({"--log", "run.jsonl", "manifest.tsv"});
        EXPECT_EQ(rerun.exitStatus, 0) << rerun.err;
        EXPECT_EQ(statusCounts(readLog(dir / "run.jsonl"))["failed"], 0);
    }
    // Every round empties maps/, so this compares what the last round and its rerun left.
    for (const std::string& name : names) expectMapsOfDirectRun(name);
}

// Two batches started together over one manifest: each item is converted
// once between them (the other records it as skipped), and every map is
// tandrel's.
TEST_F(BatchCli, BatchesOverTheSameOutputsShareTheWork) {
    const std::vector<std::string> names = makeExposures(8, "96x64");
    // Both batches are started before either is waited for, so they can compete for the same
    // items.
    const pid_t first = test::startProgram(
        TANDREL_BATCH_BINARY, {"--jobs", "1", "--no-sync", "--log", "a.jsonl", "manifest.tsv"},
        dir.path());
    const pid_t second = test::startProgram(
        TANDREL_BATCH_BINARY, {"--jobs", "1", "--no-sync", "--log", "b.jsonl", "manifest.tsv"},
        dir.path());
    // This is the raw wait status, and 0 means a normal exit with status 0: losing an item to the
    // other batch is not a failure.
    EXPECT_EQ(test::waitFor(first), 0);
    EXPECT_EQ(test::waitFor(second), 0);
    std::map<std::string, int> counts = statusCounts(readLog(dir / "a.jsonl"));
    // The two logs are added up: 8 items in 2 batches give 16 records, 8 done and 8 skipped,
    // however the work was split.
    for (const auto& [status, count] : statusCounts(readLog(dir / "b.jsonl")))
        counts[status] += count;
    EXPECT_EQ(counts["done"], 8);
    EXPECT_EQ(counts["skipped"], 8);
    EXPECT_EQ(counts["failed"], 0);
    for (const std::string& name : names) expectMapsOfDirectRun(name);
}

TEST_F(BatchCli, AFolderOrAByteOrderMarkInTheManifestIsSaid) {
    const std::vector<std::string> names = makeExposures(1);
    fs::create_directories(dir / "folder.tsv");
    const test::ProcessResult folder = runBatch({"folder.tsv"});
    // A manifest that cannot be read as a file ends with 2, unlike bad lines inside one, which end
    // with 1.
    EXPECT_EQ(folder.exitStatus, 2);
    EXPECT_EQ(
        folder.err,
        "tandrel-batch: folder.tsv: not a regular file (a directory); a manifest is a file of items\n");

    const std::string text = slurp(dir / "manifest.tsv");
    // The comment line is cut off so that the mark stands directly before the first item. If it
    // were not dropped in reading, it would become part of the name of the first frame.
    std::ofstream(dir / "marked.tsv") << "\xEF\xBB\xBF" << text.substr(text.find('\n') + 1);
    const test::ProcessResult marked = runBatch({"marked.tsv"});
    EXPECT_EQ(marked.exitStatus, 0) << marked.err;
    EXPECT_EQ(
        marked.err.rfind("tandrel-batch: warning: marked.tsv: begins with a UTF-8 byte order mark, "
                         "ignored\n",
                         0),
        0u)
        << marked.err;
    // Matching maps show that the item behind the mark was read with its proper names.
    expectMapsOfDirectRun(names[0]);
}

}  // namespace
}  // namespace tandrel
