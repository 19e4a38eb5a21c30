// The all-or-nothing output set, in-process (failing disks and signals are
// tested through the binary in output_fault_test and interrupt_test).
#include "support/process.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/family/output_set.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace tandrel {
namespace {

// Drives OutputSet directly: add returns a stream for a final name, the test writes to it, and
// then the set is either committed or destroyed. The folder is read back to see which contents won
// and whether temporaries remain. Failures are expected from add when the folder is missing, and
// from commit when a final name cannot be made.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so the file is closed and complete when the statement ends.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(OutputSet, CommitReplacesEveryFileAndLeavesNoTemporary) {
    test::TempDir dir;
    writeFile(dir / "b", "old b");
    for (SyncMode sync : {SyncMode::None, SyncMode::Data}) {
        OutputSet set(sync);
        // The test never closes this stream; the set does that.
        std::fputs("new a", set.add(dir / "a"));
        std::fputs("new b", set.add(dir / "b"));
        // The second round starts with "new b" from the first, so only the first round shows that
        // the old text stays until commit.
        EXPECT_EQ(contentOf(dir / "b"), sync == SyncMode::None ? "old b" : "new b");
        set.commit();
        EXPECT_EQ(contentOf(dir / "a"), "new a");
        EXPECT_EQ(contentOf(dir / "b"), "new b");
        EXPECT_TRUE(dir.temporaries().empty());
    }
    // New files get the mode any created file would, not the temporary's 0600.
    struct stat info {};
    ASSERT_EQ(::stat((dir / "a").c_str(), &info), 0);
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives mode
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(OutputSet, WithoutCommitNothingChanges) {
    test::TempDir dir;
    writeFile(dir / "a", "old a");
    {
        // The inner block destroys the set before the folder is checked.
        OutputSet set;
        std::fputs("new a", set.add(dir / "a"));
        std::fputs("new b", set.add(dir / "b"));
        EXPECT_EQ(dir.temporaries().size(), 2u);
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"a"});
    EXPECT_EQ(contentOf(dir / "a"), "old a");
}

// A name that cannot be made is found before any file is replaced.
TEST(OutputSet, NoFileChangesWhenOneNameCannotBeMade) {
    test::TempDir dir;
    writeFile(dir / "x_int", "old int");
    std::filesystem::create_directory(dir / "x_depth");
    // 250 letters plus the 11 of "_phase.cimg" make 261, above the usual limit of 255 bytes.
    const std::string tooLong = dir / (std::string(250, 'n') + "_phase.cimg");
    const struct {
        std::string last;
        std::string reason;
    } cases[] = {{dir / "x_depth", "is a folder"}, {tooLong, "the name is longer than"}};
    for (const auto& c : cases) {
        OutputSet set;
        // The good name is added first, so a commit that checked and replaced one file at a time
        // would already have changed it.
        std::fputs("new int", set.add(dir / "x_int"));
        std::fputs("new", set.add(c.last));
        try {
            set.commit();
            ADD_FAILURE() << "committed";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.subject(), c.last);
            EXPECT_NE(failure.reason().find(c.reason), std::string::npos) << failure.reason();
        }
    }
    EXPECT_EQ(contentOf(dir / "x_int"), "old int");
    EXPECT_TRUE(dir.temporaries().empty());
}

// A folder that does not exist is made for the set, and a set that fails
// (here: is never committed) leaves none of the folders it made; a folder
// where nothing can be made fails at add, naming the file.
TEST(OutputSet, MissingFoldersAreMadeAndRemovedWhenTheSetFails) {
    test::TempDir dir;
    {
        OutputSet set;
        std::fputs("a", set.add(dir / "made/deeper/a"));
        EXPECT_TRUE(std::filesystem::is_directory(dir / "made/deeper"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "made"));
    {
        OutputSet set;
        std::fputs("a", set.add(dir / "made/deeper/a"));
        set.commit();
    }
    EXPECT_EQ(contentOf(dir / "made/deeper/a"), "a");
    std::ofstream(dir / "file") << "x";
    OutputSet set;
    try {
        set.add(dir / "file/a");
        ADD_FAILURE() << "added";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.exitStatus(), kExitFailure);
        EXPECT_EQ(failure.subject(), dir / "file/a");
        EXPECT_EQ(failure.reason(), "cannot create: Not a directory");
    }
}

}  // namespace
}  // namespace tandrel
