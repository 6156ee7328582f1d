#include "child/remove_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/confined_child.h"
#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What a confined child reports of a removal.
constexpr int REMOVED = 0;
constexpr int STOPPED = 1;
constexpr int NOT_SET_UP = 2;

// Lowers the open-file limit of the (confined) process to limit descriptors.
bool lower_open_files(rlim_t limit) {
    const rlimit lowered = {limit, limit};
    return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

int removal_code(int result) {
    return result == 0 ? REMOVED : STOPPED;
}

bool make_file(int directory_fd, const char* name) {
    int fd = openat(directory_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = write(fd, "x", 1) == 1;
    return close(fd) == 0 && written;
}

// Makes a chain of depth directories below the directory open at parent_fd, level i
// (from 1) named name(i), each holding a file "f" and what extra(i, its descriptor)
// adds. Works through descriptors, so the chain's path may pass PATH_MAX. Returns false
// when a step fails.
bool make_chain(int parent_fd, int depth, const std::function<std::string(int)>& name,
                const std::function<bool(int, int)>& extra = nullptr) {
    int fd = dup(parent_fd);
    for (int level = 1; fd >= 0 && level <= depth; level++) {
        std::string step = name(level);
        int next = -1;
        if (mkdirat(fd, step.c_str(), 0700) == 0)
            next = openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        if (fd >= 0 && (!make_file(fd, "f") || (extra && !extra(level, fd)))) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// True when the directories named by components lie below root, each opened without
// following a link.
bool chain_exists(const std::string& root, const std::vector<std::string>& components) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const std::string& component : components) {
        if (fd < 0)
            return false;
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool is_gone(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Every remover under test runs in a child that has given up root for a user owning
// nothing but this test's scratch directory (common/confined_child.h): a remover that
// climbed out of its tree could remove nothing else, and the files of outside, beside
// the tree, show whether it climbed.
class RemoveTreeTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string why = why_not_confinable();
        if (!why.empty())
            GTEST_SKIP() << "the remover runs only confined: " << why;
        fs::create_directory(root / "outside");
        std::ofstream(root / "outside" / "keep") << "precious";
        fs::create_directory(root / "outside" / "nested");
        std::ofstream(root / "outside" / "nested" / "keep") << "precious";
        root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_fd, 0);
    }
    void TearDown() override {
        if (root_fd >= 0)
            close(root_fd);
        // A tree left deeper than PATH_MAX by a failing test is more than the scratch
        // directory's own clean-up can walk.
        if (fs::exists(root))
            remove_leftovers(root.string());
    }
    void expect_outside_intact() {
        for (const char* name : {"keep", "nested/keep"}) {
            std::ifstream in(root / "outside" / name);
            std::string text;
            in >> text;
            EXPECT_EQ(text, "precious") << "outside/" << name;
        }
    }
    // Runs body confined and returns what it returned, failing the test when it did not
    // end by returning.
    int run(const std::function<int()>& body) {
        ConfinedRun child = run_confined(root.string(), body);
        EXPECT_GE(child.code, 0) << child.trouble;
        EXPECT_NE(child.code, NOT_SET_UP) << child.trouble;
        return child.code;
    }

    // Removes what a case left below the scratch directory, as root, by rm.
    void remove_leftovers(const std::string& path) {
        std::string command = "rm -rf --one-file-system -- '" + path + "'";
        EXPECT_EQ(system(command.c_str()), 0) << command;
    }

    TempDir scratch;
    const fs::path root{scratch.path()};
    const std::string tree = (root / "tree").string();
    const std::string outside = (root / "outside").string();
    int root_fd = -1;
};

TEST_F(RemoveTreeTest, RemovesEverythingButFollowsNoLink) {
    fs::create_directories(tree + "/a/b/c");
    for (const char* name : {".x", "...", "a/..y", "a/b/c/deep", "plain"})
        std::ofstream(tree + "/" + name) << name;
    fs::create_directory_symlink(outside, tree + "/to_outside");
    fs::create_directory_symlink(outside, tree + "/a/b/nested_link");
    fs::create_symlink("does/not/exist", tree + "/dangling");
    ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0600), 0);

    EXPECT_EQ(run([&] { return removal_code(remove_tree(tree.c_str())); }), REMOVED);
    EXPECT_TRUE(is_gone(tree));
    expect_outside_intact();
}

TEST_F(RemoveTreeTest, MissingDirectoryIsAFailureThatTouchesNothing) {
    std::string missing = (root / "never_made").string();
    EXPECT_EQ(run([&] { return removal_code(remove_tree(missing.c_str())); }), STOPPED);
    expect_outside_intact();
}

// A directory swapped for a link to another directory is removed as a link, not
// entered.
TEST_F(RemoveTreeTest, TopLevelLinkToADirectoryIsRemovedAsALink) {
    std::string swapped = (root / "swapped").string();
    fs::create_directory_symlink(outside, swapped);
    EXPECT_EQ(run([&] { return removal_code(remove_tree(swapped.c_str())); }), REMOVED);
    expect_outside_intact();
    EXPECT_TRUE(is_gone(swapped));
}

// An entry that cannot be removed ends the walk: the rest stays, without a message.
TEST_F(RemoveTreeTest, EntryThatCannotBeRemovedStopsTheWalk) {
    fs::create_directories(tree + "/locked");
    std::ofstream(tree + "/locked/stuck") << "x";
    std::ofstream(tree + "/locked/other") << "x";
    fs::permissions(tree + "/locked", fs::perms::owner_read | fs::perms::owner_exec);

    EXPECT_EQ(run([&] { return removal_code(remove_tree(tree.c_str())); }), STOPPED);
    EXPECT_TRUE(fs::exists(tree + "/locked/stuck"));
    EXPECT_TRUE(fs::exists(tree + "/locked/other"));
    EXPECT_TRUE(fs::exists(tree));
}

// The deep shape of the tests below: a chain of "d", a file in each level, and every
// 25th level a side chain of 20 levels and a link to outside, which must not be followed.
bool make_deep_tree(int parent_fd, const char* top, int depth, const std::string& outside) {
    if (mkdirat(parent_fd, top, 0700) != 0)
        return false;
    int top_fd = openat(parent_fd, top, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool made = top_fd >= 0 && make_chain(
                                   top_fd, depth, [](int) { return "d"; },
                                   [&](int level, int fd) {
                                       if (level % 25 != 0)
                                           return true;
                                       return symlinkat(outside.c_str(), fd, "out") == 0 &&
                                              make_chain(fd, 20, [](int side) {
                                                  return "s" + std::to_string(side);
                                              });
                                   });
    if (top_fd >= 0)
        close(top_fd);
    return made;
}

// Depth costs no descriptors: a tree much deeper than the open-file limit goes whole.
TEST_F(RemoveTreeTest, RemovesTreesDeeperThanTheOpenFileLimit) {
    ASSERT_TRUE(make_deep_tree(root_fd, "tree", 400, outside));
    EXPECT_EQ(run([&] {
                  if (!lower_open_files(32))
                      return NOT_SET_UP;
                  return removal_code(remove_tree(tree.c_str()));
              }),
              REMOVED);
    EXPECT_TRUE(is_gone(tree));
    expect_outside_intact();
}

// The walk never builds a path: names whose joined path passes PATH_MAX are removed.
TEST_F(RemoveTreeTest, RemovesPathsLongerThanPathMax) {
    ASSERT_EQ(mkdirat(root_fd, "tree", 0700), 0);
    int tree_fd = openat(root_fd, "tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(tree_fd, 0);
    const int levels = 2 * PATH_MAX / 200;
    bool made =
        make_chain(tree_fd, levels, [](int level) { return std::string(200, 'a' + level % 26); });
    close(tree_fd);
    ASSERT_TRUE(made);

    EXPECT_EQ(run([&] { return removal_code(remove_tree(tree.c_str())); }), REMOVED);
    EXPECT_TRUE(is_gone(tree));
    expect_outside_intact();
}

// The reclaiming thread and the launcher's own may remove trees at the same moment; each
// walk keeps its own state.
TEST_F(RemoveTreeTest, TwoThreadsRemoveDeepTreesAtOnce) {
    ASSERT_TRUE(make_deep_tree(root_fd, "first", 300, outside));
    ASSERT_TRUE(make_deep_tree(root_fd, "second", 300, outside));
    std::string first = (root / "first").string();
    std::string second = (root / "second").string();
    EXPECT_EQ(run([&] {
                  if (!lower_open_files(64))
                      return NOT_SET_UP;
                  int results[2] = {-2, -2};
                  std::thread other([&] { results[1] = remove_tree(second.c_str()); });
                  results[0] = remove_tree(first.c_str());
                  other.join();
                  return results[0] == 0 && results[1] == 0 ? REMOVED : STOPPED;
              }),
              REMOVED);
    EXPECT_TRUE(is_gone(first));
    EXPECT_TRUE(is_gone(second));
    expect_outside_intact();
}

// What is mounted inside the tree is another file system's: it is neither entered nor
// removed, its parents stay, and everything beside them goes; also when the mount lies
// deeper than the levels that the walk holds open.
TEST_F(RemoveTreeTest, MountInsideTheTreeIsLeftWithItsParents) {
    struct Case {
        int depth; // of the mount point's parent
        rlim_t open_files;
    };
    const Case cases[] = {{1, 1024}, {40, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        ASSERT_EQ(mkdirat(root_fd, "tree", 0700), 0);
        int tree_fd = openat(root_fd, "tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(tree_fd, 0);
        // Beside the way down, each level holds a side chain, which goes.
        bool made = make_chain(
            tree_fd, c.depth, [](int) { return "a"; },
            [&](int level, int fd) {
                return make_chain(fd, 3, [](int) { return "side"; }) &&
                       (level != c.depth || mkdirat(fd, "mounted", 0700) == 0);
            });
        close(tree_fd);
        ASSERT_TRUE(made);
        std::vector<std::string> expected;
        std::string below;
        for (int level = 0; level < c.depth; level++) {
            below += level == 0 ? "a" : "/a";
            expected.push_back(below);
        }
        expected.push_back(below + "/mounted");
        expected.push_back(below + "/mounted/kept");
        std::string mounted = tree + "/" + below + "/mounted";
        if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        std::ofstream(mounted + "/kept") << "kept";

        int code = run([&] {
            if (!lower_open_files(c.open_files))
                return NOT_SET_UP;
            return removal_code(remove_tree(tree.c_str()));
        });
        std::vector<std::string> left;
        for (auto& entry : fs::recursive_directory_iterator(tree))
            left.push_back(entry.path().lexically_relative(tree).string());
        ASSERT_EQ(umount(mounted.c_str()), 0);

        EXPECT_EQ(code, REMOVED);
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        expect_outside_intact();
        remove_leftovers(tree);
    }
}

// The stop question of a walk whose subtree is moved while the walk is deep inside it:
// asked before each entry, it moves the subtree once the walk has removed the mark
// (so at a known step), with nothing else running.
std::string moved_mark;
std::function<bool()> move_subtree;

bool move_once_marked() {
    struct stat status;
    if (move_subtree && lstat(moved_mark.c_str(), &status) != 0) {
        if (!move_subtree())
            _exit(NOT_SET_UP);
        move_subtree = nullptr;
    }
    return false;
}

// The walk climbs out of a subtree only through the levels it left: a subtree moved away
// while the walk was deep in it is not followed where it went, neither out of the tree
// nor to another place in the tree at the same depth, and the walk stops.
TEST_F(RemoveTreeTest, SubtreeMovedAwayMidWalkIsNotFollowed) {
    struct Case {
        const char* what;
        const char* parents; // made below root as the walk reaches the mark
        const char* to;      // the moved subtree's new path below root
    };
    const Case cases[] = {
        {"out of the tree", "", "outside/away"},
        {"elsewhere in the tree at the same depth", "tree/other/n/n/n/n/n/n/n/n",
         "tree/other/n/n/n/n/n/n/n/n/moved"},
    };
    // The tree's tenth level moves while the walk is at the 150th, holding at most 32
    // descriptors: the tenth cannot be open then.
    std::string from = tree;
    for (int level = 1; level <= 10; level++)
        from += "/d";
    std::string mark = from;
    for (int level = 11; level <= 150; level++)
        mark += "/d";
    mark += "/mark";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(make_deep_tree(root_fd, "tree", 200, outside));
        int mark_fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(mark_fd, 0);
        close(mark_fd);
        std::string to = (root / c.to).string();
        std::string parents = c.parents[0] == '\0' ? "" : (root / c.parents).string();

        int code = run([&] {
            if (!lower_open_files(32))
                return NOT_SET_UP;
            moved_mark = mark;
            move_subtree = [&] {
                std::error_code error;
                if (!parents.empty() && !fs::create_directories(parents, error))
                    return false;
                return rename(from.c_str(), to.c_str()) == 0;
            };
            return removal_code(remove_tree_until(tree.c_str(), move_once_marked));
        });

        EXPECT_EQ(code, STOPPED);
        // The moved subtree's next level stays where it went: the walk did not climb
        // through it.
        EXPECT_TRUE(chain_exists(to, {"d"}));
        EXPECT_TRUE(fs::exists(tree));
        expect_outside_intact();
        remove_leftovers(tree);
        remove_leftovers(to);
    }
}

} // namespace
