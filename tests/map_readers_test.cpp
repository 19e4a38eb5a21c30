// The map readers on files no writer of the family produces: bombs,
// damaged headers and ragged text, the text forms other tools write, and
// frequencies read as the exact decimal the user wrote.
#include "support/exr_fixture.hpp"
#include "support/map_bombs.hpp"
#include "support/process.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/family/options.hpp"
#include "tandrel/unwrap/unwrap.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The resident-memory cap of readCapped's children (and of this binary).
extern "C" const char* __asan_default_options() { return "hard_rss_limit_mb=1024"; }
#endif

namespace tandrel {
namespace {

std::vector<float> valuesOf(const Image& image) {
    return std::vector<float>(image.data(), image.data() + image.size());
}

// What reading a hostile map came to, in a child process with 1 GiB of
// address space (under AddressSanitizer, which reserves terabytes for
// itself, the resident-memory cap below) and 60 s: a bomb the readers
// failed to refuse ends the child, never the tests or the machine.
struct Outcome {
    bool refused = false;
    int exitStatus = 0;
    std::string subject;
    std::string reason;
    std::string ending;  // when it was not refused: how the child ended
};

Outcome readCapped(const std::string& path, std::optional<std::pair<int, int>> size = {}) {
    int ends[2];
    if (::pipe(ends) != 0) return {false, 0, "", "", "no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
#if !defined(__SANITIZE_ADDRESS__)
        const rlimit cap{1ul << 30, 1ul << 30};
        ::setrlimit(RLIMIT_AS, &cap);
#endif
        ::alarm(60);
        std::string report = "read";
        try {
            readMap(path, size);
        } catch (const Failure& failure) {
            report = std::to_string(failure.exitStatus()) + "\n" + failure.subject() + "\n" +
                     failure.reason();
        } catch (const std::exception& error) {
            report = std::string("other exception: ") + error.what();
        }
        const ssize_t written = ::write(ends[1], report.data(), report.size());
        ::_exit(written == ssize_t(report.size()) ? 0 : 1);
    }
    ::close(ends[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, std::size_t(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Outcome outcome;
    const std::size_t first = report.find('\n');
    const std::size_t second = first == std::string::npos ? first : report.find('\n', first + 1);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && second != std::string::npos) {
        outcome.refused = true;
        outcome.exitStatus = std::atoi(report.substr(0, first).c_str());
        outcome.subject = report.substr(first + 1, second - first - 1);
        outcome.reason = report.substr(second + 1);
    } else {
        outcome.ending =
            WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : report;
    }
    return outcome;
}

// Every case of the bomb generator, refused by the one entry point with
// status 2, the file named and the reason the table of readers promises.
TEST(MapReaders, EveryBadMapIsRefusedNamingIt) {
    test::TempDir dir;
    for (const test::BadMap& bad : test::badMaps()) {
        SCOPED_TRACE(bad.label);
        const std::string path = dir / bad.fileName;
        test::writeBytes(path, bad.bytes);
        const Outcome outcome = readCapped(path, bad.rawSize);
        ASSERT_TRUE(outcome.refused) << outcome.ending;
        EXPECT_EQ(outcome.subject, path);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_NE(outcome.reason.find(bad.reason), std::string::npos) << outcome.reason;
        EXPECT_EQ(outcome.reason.find('\n'), std::string::npos) << outcome.reason;
        std::filesystem::remove(path);
    }
}

// What the OpenEXR corpus's damaged files become when given as maps, and
// the map readers' own kept findings (regressions/maps, one map each).
TEST(MapReaders, DamagedOpenExrFilesAndKeptFindingsAreRefusedAsMaps) {
    test::TempDir dir;
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& entry : std::filesystem::directory_iterator(TANDREL_REGRESSIONS_DIR)) {
        if (entry.path().extension() == ".exr") entries.push_back(entry);
    }
    const std::filesystem::path kept = std::filesystem::path(TANDREL_REGRESSIONS_DIR) / "maps";
    for (const auto& entry : std::filesystem::directory_iterator(kept)) entries.push_back(entry);
    EXPECT_GT(entries.size(), 8u);
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.path().filename().string());
        const Outcome outcome = readCapped(entry.path().string());
        ASSERT_TRUE(outcome.refused) << outcome.ending;
        EXPECT_EQ(outcome.subject, entry.path().string());
        EXPECT_EQ(outcome.exitStatus, 2);
    }
}

// A folder, and a format word that is written but never read: named, with
// the words that are read, taken from the table.
TEST(MapReaders, NotAMapFileIsNamed) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "folder.npy");
    try {
        readMap(dir / "folder.npy");
        ADD_FAILURE() << "read";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.reason(), "not a regular file (a directory); maps are read from files");
    }
    try {
        readMap(dir / "m.png");
        ADD_FAILURE() << "read";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.exitStatus(), 1);
        EXPECT_EQ(failure.reason(), "cannot read maps of this format: use " + readableFormatList());
    }
    for (const MapFormat& format : mapFormats()) {
        EXPECT_EQ(readableFormatList().find(std::string(format.name) + ",") != std::string::npos ||
                      readableFormatList().ends_with(format.name),
                  format.exact())
            << format.name;
    }
}

// Text and headers as other tools write them: blanks, CRLF, comments,
// either byte order.
TEST(MapReaders, OtherWritersSpellingsRead) {
    test::TempDir dir;
    const std::vector<float> expected = {1.5f, -2.0f, 0.25f, 3.0f, 1e-30f, -0.0f};
    const auto bytes = [](const std::string& text, std::vector<unsigned char> tail = {}) {
        std::vector<char> all(text.begin(), text.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // 1.5 -2 0.25 / 3 1e-30 -0, as 32-bit floats big-endian.
    std::vector<unsigned char> big;
    for (float value : expected) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 24; shift >= 0; shift -= 8) big.push_back((bits >> shift) & 0xff);
    }
    std::vector<unsigned char> bottomUpBig(big.begin() + 12, big.end());
    bottomUpBig.insert(bottomUpBig.end(), big.begin(), big.begin() + 12);
    const struct {
        std::string name;
        std::vector<char> bytes;
    } cases[] = {
        {"crlf.csv", bytes("1.5, -2 ,0.25\r\n3,1e-30,-0\r\n")},
        {"plus.csv", bytes("+1.5,-2,0.25\n3,1e-30,-0")},
        {"lines.asc", bytes("3 2 1 1\n1.5\n-2\n0.25\n3 1e-30 -0\n")},
        {"big.cimg", bytes("1 float big_endian\n3 2 1 1\n", big)},
        {"comment.pfm", bytes("Pf\n# made elsewhere\n3 2\n1.0\n", bottomUpBig)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeBytes(dir / c.name, c.bytes);
        const LoadedMap map = readMap(dir / c.name);
        ASSERT_EQ(map.values.width(), 3);
        ASSERT_EQ(map.values.height(), 2);
        const std::vector<float> values = valuesOf(map.values);
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(values[i]),
                      std::bit_cast<std::uint32_t>(expected[i]))
                << "pixel " << i;
        }
    }
}

// The manual's table of readers: one row per readable format word (the
// table's words, each once), and each reader has its cases among the bad
// maps (a bomb for every format whose header declares a size).
TEST(MapReaders, TheManualsTableListsEveryReaderAndEachIsTested) {
    std::ifstream manual(TANDREL_ROBUSTNESS_PAGE);
    ASSERT_TRUE(manual) << TANDREL_ROBUSTNESS_PAGE;
    std::set<std::string> listed;
    bool inTable = false;
    for (std::string line; std::getline(manual, line);) {
        if (line.find("What each reader checks:") != std::string::npos) inTable = true;
        if (!inTable) continue;
        const std::size_t bar = line.find("| `");
        if (bar == std::string::npos) {
            if (!listed.empty() && line.find('|') == std::string::npos) break;
            continue;
        }
        const std::string first = line.substr(bar + 2, line.find('|', bar + 1) - bar - 2);
        for (std::size_t at = first.find('`'); at != std::string::npos;) {
            const std::size_t end = first.find('`', at + 1);
            EXPECT_TRUE(listed.insert(first.substr(at + 1, end - at - 1)).second) << first;
            at = first.find('`', end + 1);
        }
    }
    std::set<std::string> readable;
    for (const MapFormat& format : mapFormats()) {
        if (format.read) readable.insert(std::string(format.name));
    }
    EXPECT_EQ(listed, readable);
    for (const std::string& word : listed) {
        bool tested = false;
        bool bomb = false;
        for (const test::BadMap& bad : test::badMaps()) {
            if (!bad.fileName.ends_with("." + word)) continue;
            tested = true;
            bomb = bomb || bad.reason == "cannot fit" || bad.reason == "more than tandrel reads";
        }
        EXPECT_TRUE(tested) << word << " has no case among the bad maps";
        // A comma-separated map declares no size: it is read whole.
        EXPECT_TRUE(bomb || word == "csv") << word << " has no bomb among the bad maps";
    }
}

// Whole hertz on the text: never through a float, whose 24 bits turn
// 80000001 into 80000000.
TEST(WholeHertz, ReadsTheDecimalAsWritten) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> hertz;
    } cases[] = {
        {"80e6", 80000000},
        {"80000001", 80000001},
        {"8.0000001e7", 80000001},
        {"80000000.000", 80000000},
        {" +5 ", 5},
        {"10e-1", 1},
        {".5e1", 5},
        {"18446744073709551615", 18446744073709551615u},
        {"80000000.5", std::nullopt},
        {"1e-1", std::nullopt},
        {"0", std::nullopt},
        {"0.0e9", std::nullopt},
        {"-5", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"2e19", std::nullopt},
        {"1e99999999999", std::nullopt},
        {"0x10", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"5e", std::nullopt},
        {"", std::nullopt},
        {"e5", std::nullopt},
        {"5 Hz", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseWholeHertz(c.text), c.hertz);
    }
    try {
        wholeHertzOption("argument 1", "80000000.5");
        ADD_FAILURE() << "accepted";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.exitStatus(), 1);
        EXPECT_EQ(failure.subject(), "argument 1");
        EXPECT_EQ(
            failure.reason().rfind("frequency '80000000.5' is not a whole number of hertz", 0), 0u)
            << failure.reason();
    }
    // 80000001 and 100000000 share 1 Hz: a ratio of 10^8, refused; as
    // floats they were 80 and 100 MHz.
    const std::vector<std::uint64_t> close = {80000001, 100000000};
    EXPECT_NE(
        checkFrequencies(std::span<const std::uint64_t>(close)).problem.find("common divisor 1 Hz"),
        std::string::npos);
    const std::vector<std::uint64_t> apart = {80000001, 80000000};
    const std::string problem = checkFrequencies(std::span<const std::uint64_t>(apart)).problem;
    EXPECT_EQ(problem.find("given twice"), std::string::npos) << problem;
    EXPECT_NE(problem.find("common divisor 1 Hz"), std::string::npos) << problem;
}

}  // namespace
}  // namespace tandrel
