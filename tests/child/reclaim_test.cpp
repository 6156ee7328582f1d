/*
 * Checks which names count as unpack directories and which directories reclaim_dead_runs removes.
 * The fixture builds them under a temporary root in the state a run leaves behind; the tests then
 * compare the returned count with what is still on disk. A held flock plays the part of a run that
 * is still alive.
 */
#include "child/reclaim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/temp_dir.h"
#include "payload/unpack.h"

namespace {

namespace fs = std::filesystem;

// The accepted form is the prefix, a non-empty number, exactly six digits, and exactly eleven
// letters, digits, '-' or '_'. The third name has underscores inside its last part, so a check
// that split the name at every '_' would fail here.
TEST(UnpackDirectoryNameTest, OnlyTheTemplatesExactFormCounts) {
    struct Case {
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"onefile_1_000000_AAAAAAAAAAA", true},
        {"onefile_4194304_123456_aZ09-_xyzQW", true},
        {"onefile_12_123456_-__-__-__-_", true},
        {"onefile__123456_AAAAAAAAAAA", false},
        {"onefile_12_12345_AAAAAAAAAAA", false},
        {"onefile_12_1234567_AAAAAAAAAAA", false},
        {"onefile_12_123456_AAAAAAAAAA", false},
        {"onefile_12_123456_AAAAAAAAAAAA", false},
        {"onefile_12_123456_AAAAAAAAAA.", false},
        {"onefile_1a_123456_AAAAAAAAAAA", false},
        {"onefilex12_123456_AAAAAAAAAAA", false},
        {"Onefile_12_123456_AAAAAAAAAAA", false},
        {"onefile_12_123456_AAAAAAAAAAA/", false},
        {"onefile_12_123456", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_unpack_directory_name(c.name), c.matches);
    }
}

class ReclaimTest : public testing::Test {
  protected:
    // A directory as a run leaves it: marked, holding files and a subdirectory.
    fs::path make_run_directory(const std::string& name, bool marked = true) {
        fs::path path = root / name;
        fs::create_directories(path / "sub");
        std::ofstream(path / "sub" / "file") << "data";
        std::ofstream(path / "top") << "data";
        // An explicit chmod sets the exact mode, since the mode of a newly created directory
        // depends on the umask.
        chmod(path.c_str(), marked ? 0700 | LIVE_RUN_MARK : 0700);
        return path;
    }
    // Gives a different name of the accepted form for each small n: name(1) is
    // onefile_2_100001_AAAAAAAAAAA. Starting from 100000 keeps the middle number at six digits.
    static std::string name(int n) {
        std::string digits = std::to_string(100000 + n);
        return "onefile_" + std::to_string(n + 1) + "_" + digits + "_AAAAAAAAAAA";
    }

    TempDir scratch;
    // Must stay below scratch: members are initialised in declaration order, and root is built
    // from it.
    const fs::path root{scratch.path()};
};

TEST_F(ReclaimTest, RemovesDeadRunsAndNothingElse) {
    fs::path dead = make_run_directory(name(1));
    fs::path dead_too = make_run_directory(name(2));
    // An older launcher's directory: no mark, so no way to tell that its run is dead.
    fs::path unmarked = make_run_directory(name(3), false);
    fs::path live = make_run_directory(name(4));
    int live_fd = open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(live_fd, 0);
    // An flock belongs to the open file description, so it also conflicts with a lock tried
    // through another open in this same process. It holds until live_fd is closed.
    ASSERT_EQ(flock(live_fd, LOCK_EX), 0);
    fs::path own = make_run_directory(name(5));
    fs::path odd_name = make_run_directory("onefile_6_12345_AAAAAAAAAAA");
    fs::path target = make_run_directory("target");
    // The link's name has the accepted form while its target's does not; neither the link nor the
    // files behind it may go.
    fs::create_directory_symlink(target, root / name(7));
    std::ofstream(root / name(8)) << "a file of the form";
    chmod((root / name(8)).c_str(), 0600 | LIVE_RUN_MARK);

    // The two are dead and dead_too. The directory own is marked and unlocked as well, and is kept
    // because its name is passed in.
    EXPECT_EQ(reclaim_dead_runs(root.c_str(), name(5).c_str(), 100, nullptr), 2);

    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(dead_too));
    for (const fs::path& kept : {unmarked, live, own, odd_name, target}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(fs::exists(kept / "sub" / "file"));
    }
    EXPECT_TRUE(fs::is_symlink(root / name(7)));
    EXPECT_TRUE(fs::is_regular_file(root / name(8)));
    close(live_fd);
    // Its run gone, the live one is a dead one.
    EXPECT_EQ(reclaim_dead_runs(root.c_str(), name(5).c_str(), 100, nullptr), 1);
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(ReclaimTest, CapLimitsTheWorkOfOneCall) {
    for (int i = 0; i < 7; i++)
        make_run_directory(name(i));
    // Seven dead runs with a cap of 3 take three calls: 3, 3, then the last 1.
    EXPECT_EQ(reclaim_dead_runs(root.c_str(), nullptr, 3, nullptr), 3);
    EXPECT_EQ(reclaim_dead_runs(root.c_str(), nullptr, 3, nullptr), 3);
    EXPECT_EQ(reclaim_dead_runs(root.c_str(), nullptr, 3, nullptr), 1);
    EXPECT_TRUE(fs::is_empty(root));
}

// A stop leaves the directory marked, with what is left of it, for a later call.
TEST_F(ReclaimTest, StoppedRemovalIsFinishedLater) {
    fs::path dead = make_run_directory(name(1));
    static int asked;
    // The counter is static so that the lambda can use it without a capture; the reset keeps a
    // repeated run of the test in the same process from starting at the old count.
    asked = 0;
    // The callback lets four questions pass and answers true from the fifth on, which must come
    // before the directory is gone; a removal cut short counts as 0.
    EXPECT_EQ(reclaim_dead_runs(root.c_str(), nullptr, 10, [] { return ++asked > 4; }), 0);
    ASSERT_TRUE(fs::exists(dead));
    struct stat status;
    ASSERT_EQ(stat(dead.c_str(), &status), 0);
    EXPECT_NE(status.st_mode & LIVE_RUN_MARK, 0u);
    EXPECT_EQ(reclaim_dead_runs(root.c_str(), nullptr, 10, nullptr), 1);
    EXPECT_FALSE(fs::exists(dead));
}

TEST_F(ReclaimTest, AnotherUsersDirectoryAndAMountAreLeft) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's directory and a mount need root";
    fs::path foreign = make_run_directory(name(1));
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    fs::path mounted = make_run_directory(name(2));
    if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted: " << strerror(errno);
    // The mounted file system's root hides the directory below it and has a mode of its own, so
    // the mark has to be set again. Without it the directory would be kept for lacking the mark,
    // not for being a mount.
    chmod(mounted.c_str(), 0700 | LIVE_RUN_MARK);
    std::ofstream(mounted / "inside") << "data";

    EXPECT_EQ(reclaim_dead_runs(root.c_str(), nullptr, 10, nullptr), 0);

    EXPECT_TRUE(fs::exists(foreign / "sub" / "file"));
    EXPECT_TRUE(fs::exists(mounted / "inside"));
    // A mount point cannot be removed while something is mounted on it, so this comes before the
    // temporary directory is cleaned up.
    umount(mounted.c_str());
}

} // namespace
