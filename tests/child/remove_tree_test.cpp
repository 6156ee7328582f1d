#include "child/remove_tree.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(root / "outside");
        std::ofstream(root / "outside" / "keep") << "precious";
    }
    void expect_outside_intact() {
        std::ifstream in(root / "outside" / "keep");
        std::string text;
        in >> text;
        EXPECT_EQ(text, "precious");
    }

    TempDir scratch;
    const fs::path root{scratch.path()};
};

TEST_F(RemoveTreeTest, RemovesEverythingButFollowsNoLink) {
    fs::path tree = root / "tree";
    fs::create_directories(tree / "a" / "b" / "c");
    for (const char* name : {".x", "...", "a/..y", "a/b/c/deep", "plain"})
        std::ofstream(tree / name) << name;
    fs::create_directory_symlink(root / "outside", tree / "to_outside");
    fs::create_directory_symlink(root / "outside", tree / "a" / "b" / "nested_link");
    fs::create_symlink("does/not/exist", tree / "dangling");
    ASSERT_EQ(mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(remove_tree(tree.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    expect_outside_intact();
}

TEST_F(RemoveTreeTest, MissingDirectoryIsAFailureThatTouchesNothing) {
    EXPECT_EQ(remove_tree((root / "never_made").c_str()), -1);
    expect_outside_intact();
}

// A directory swapped for a link to another directory is removed as a link, not
// entered.
TEST_F(RemoveTreeTest, TopLevelLinkToADirectoryIsRemovedAsALink) {
    fs::create_directory_symlink(root / "outside", root / "swapped");
    EXPECT_EQ(remove_tree((root / "swapped").c_str()), 0);
    expect_outside_intact();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "swapped")));
}

// What is mounted inside the tree is another file system's: it is neither entered nor
// removed, while everything beside it goes.
TEST_F(RemoveTreeTest, MountInsideTheTreeIsLeftWithItsParents) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::path tree = root / "tree";
    fs::create_directories(tree / "a" / "mounted");
    std::ofstream(tree / "a" / "beside") << "x";
    std::ofstream(tree / "after") << "x";
    if (mount("tmpfs", (tree / "a" / "mounted").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    std::ofstream(tree / "a" / "mounted" / "kept") << "kept";

    int result = remove_tree(tree.c_str());
    std::vector<std::string> left;
    for (auto& entry : fs::recursive_directory_iterator(tree))
        left.push_back(entry.path().lexically_relative(tree).string());
    ASSERT_EQ(umount((tree / "a" / "mounted").c_str()), 0);

    EXPECT_EQ(result, 0);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a", "a/mounted", "a/mounted/kept"}));
}

// An entry that cannot be removed ends the walk: the rest stays, without a message.
TEST_F(RemoveTreeTest, EntryThatCannotBeRemovedStopsTheWalk) {
    fs::path tree = root / "tree";
    fs::create_directories(tree / "locked");
    std::ofstream(tree / "locked" / "stuck") << "x";
    std::ofstream(tree / "locked" / "other") << "x";
    fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec);

    if (geteuid() == 0) {
        // Root may unlink anywhere: take the test to an unprivileged user.
        for (auto& entry : fs::recursive_directory_iterator(root))
            ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
        EXPECT_EXIT(
            {
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(3);
                _exit(remove_tree(tree.c_str()) == -1 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "^$");
    } else {
        EXPECT_EQ(remove_tree(tree.c_str()), -1);
    }
    EXPECT_TRUE(fs::exists(tree / "locked" / "stuck"));
    EXPECT_TRUE(fs::exists(tree / "locked" / "other"));
    EXPECT_TRUE(fs::exists(tree));
}

} // namespace
