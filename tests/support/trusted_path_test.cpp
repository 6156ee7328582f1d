/*
 * Builds directory trees with chosen modes, owners and links and checks which of them the two
 * opening functions accept. open_trusted_directory must return a descriptor and write the path
 * with links resolved, or return -1 with a set errno. open_trusted_child works below a parent
 * descriptor that is already open. The table test gives directories to another user, which takes
 * root, so it is skipped for anyone else.
 */
#include "support/trusted_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "support/bounded.h"

namespace {

// Must differ from 0, the user the table test runs as, or the rows about foreign owners would
// build root's own trees.
constexpr uid_t OTHER_USER = 65534;

void make(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
    // mkdir applies the umask: under 022 a request for 0775 would give 0755, and the
    // group-writable row would lose its point. chmod sets the exact bits.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

// The target text is stored as given, so a relative one is resolved from the link's own directory.
void link_to(const std::string& target, const std::string& path, uid_t owner = 0) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    // lchown changes the link itself. chown would follow it, changing the target's owner instead
    // and failing on the link that loops.
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
}

// The shapes of a path that a cache may or may not be trusted below, each arranged below
// a fresh directory as root, whose own ancestors (the test's temporary directory) are
// root's.
TEST(TrustedPathTest, EveryDirectoryFromTheRootDownMustBeTheUsersOrRootsAlone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give directories to another user";
    struct Case {
        const char* name;
        std::function<void(const std::string& top)> arrange;
        const char* path;     // below top
        int error;            // 0 when the walk is to succeed
        const char* resolved; // below top, when it succeeds
    };
    const Case cases[] = {
        {"private directories", [](const std::string& top) { make(top + "/a", 0700); }, "a", 0,
         "a"},
        {"readable by all", [](const std::string& top) { make(top + "/a", 0755); }, "a", 0, "a"},
        {"a group-writable ancestor",
         [](const std::string& top) {
             // 0775 includes group write, 020. The private directory below doesn't help: whoever
             // can write to "a" could put another "b" in its place.
             make(top + "/a", 0775);
             make(top + "/a/b", 0700);
         },
         "a/b", EPERM, nullptr},
        {"an ancestor others may write to",
         [](const std::string& top) {
             make(top + "/a", 0757);
             make(top + "/a/b", 0700);
         },
         "a/b", EPERM, nullptr},
        {"the directory itself writable by others",
         [](const std::string& top) { make(top + "/a", 0777); }, "a", EPERM, nullptr},
        {"an ancestor owned by another user",
         [](const std::string& top) {
             make(top + "/a", 0755, OTHER_USER);
             make(top + "/a/b", 0700);
         },
         "a/b", EPERM, nullptr},
        {"a sticky ancestor with the user's next component",
         [](const std::string& top) {
             // In a sticky directory an entry can be renamed or removed just by its owner, the
             // directory's owner or root. "b" belongs to root, so other users can't swap it
             // although they may write to "a".
             make(top + "/a", 01777);
             make(top + "/a/b", 0700);
         },
         "a/b", 0, "a/b"},
        {"a sticky ancestor with a foreign next component",
         [](const std::string& top) {
             make(top + "/a", 01777);
             // The sticky bit doesn't restrain the owner of "b", who may replace anything inside
             // it, so the private "c" below is refused.
             make(top + "/a/b", 0755, OTHER_USER);
             make(top + "/a/b/c", 0700);
         },
         "a/b/c", EPERM, nullptr},
        {"a trusted link among the ancestors, relative",
         [](const std::string& top) {
             make(top + "/real", 0755);
             make(top + "/real/b", 0700);
             link_to("real", top + "/a");
         },
         "a/b", 0, "real/b"},
        {"a trusted link with '..' and an absolute one",
         [](const std::string& top) {
             make(top + "/x", 0755);
             make(top + "/x/real", 0700);
             // Followed from "a": the absolute link leads to top/x/up, whose ".." climbs from x to
             // top and then enters x/real. The "/./" at the end of the requested path drops out,
             // so the resolved text is "x/real".
             link_to("../x/real", top + "/x/up");
             link_to(top + "/x/up", top + "/a");
         },
         "a/./", 0, "x/real"},
        {"a link owned by another user",
         [](const std::string& top) {
             make(top + "/real", 0755);
             // The target alone would pass, being root's with mode 0755, so this EPERM comes from
             // the link's owner.
             link_to("real", top + "/a", OTHER_USER);
         },
         "a", EPERM, nullptr},
        {"a link into a directory others may write to",
         [](const std::string& top) {
             make(top + "/shared", 0777);
             make(top + "/shared/b", 0700);
             // No directory in the requested path is at fault; the refusal comes from "shared",
             // which is met just by following the link. The directories on a link's way need the
             // same checks as the others.
             link_to("shared/b", top + "/a");
         },
         "a", EPERM, nullptr},
        {"a link that loops", [](const std::string& top) { link_to("a", top + "/a"); }, "a", ELOOP,
         nullptr},
        {"a missing component", [](const std::string&) {}, "missing/b", ENOENT, nullptr},
        {"a file on the way",
         [](const std::string& top) {
             int fd = open((top + "/f").c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             close(fd);
         },
         "f/b", ENOTDIR, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        // An extra level whose mode and owner are set here, so the rows don't depend on how
        // TempDir creates its directory.
        std::string top = scratch.path() + "/top";
        make(top, 0755);
        c.arrange(top);
        char resolved[PATH_BUFFER_SIZE];
        errno = 0;
        int fd = open_trusted_directory((top + "/" + c.path).c_str(), resolved, sizeof resolved);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error) << strerror(errno);
            // Keeps an unexpected success from leaking a descriptor into the following rows.
            if (fd >= 0)
                close(fd);
            continue;
        }
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(std::string(resolved), top + "/" + c.resolved);
        struct stat opened, named;
        ASSERT_EQ(fstat(fd, &opened), 0);
        ASSERT_EQ(stat((top + "/" + c.resolved).c_str(), &named), 0);
        // Equal inode numbers tie the descriptor to the directory that the resolved text names.
        EXPECT_EQ(opened.st_ino, named.st_ino);
        close(fd);
    }
}

TEST(TrustedPathTest, TheRootAloneAndPathsThatDoNotFit) {
    char resolved[PATH_BUFFER_SIZE];
    int fd = open_trusted_directory("/", resolved, sizeof resolved);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(resolved, "/");
    close(fd);
    // "/proc" takes six bytes with its NUL and can't fit in four, so the call must fail rather
    // than cut the text short.
    char small[4];
    errno = 0;
    EXPECT_EQ(open_trusted_directory("/proc", small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    // A path without a leading slash is refused outright, not taken from the working directory.
    EXPECT_EQ(open_trusted_directory("relative", resolved, sizeof resolved), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A child is made only where it is missing, and refused when someone else's.
TEST(TrustedPathTest, ChildIsMadePrivateOrRefusedWhenForeign) {
    TempDir scratch;
    int parent = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    EXPECT_EQ(open_trusted_child(parent, "absent", false), -1);
    EXPECT_EQ(errno, ENOENT);
    int made = open_trusted_child(parent, "made", true);
    ASSERT_GE(made, 0);
    struct stat status;
    ASSERT_EQ(fstat(made, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    close(made);
    ASSERT_EQ(chmod((scratch.path() + "/made").c_str(), 0777), 0);
    // Asking for creation makes no difference once the directory exists: its present mode, 0777,
    // is judged, and it is neither repaired nor made anew.
    EXPECT_EQ(open_trusted_child(parent, "made", true), -1);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(symlink("made", (scratch.path() + "/link").c_str()), 0);
    EXPECT_EQ(open_trusted_child(parent, "link", true), -1);
    close(parent);
}

} // namespace
