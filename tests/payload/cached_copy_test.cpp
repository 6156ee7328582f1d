/*
 * Checks how a cached copy of a payload is judged before it is used again. Each case unpacks the
 * same small payload into a fresh directory, changes one thing in it through ordinary file calls,
 * and then has the copy compared with the payload's entries. The comparison needs a summary that
 * check_payload fills in first, so the two calls go in that order.
 */
#include "payload/cached_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/blob_builder.h"
#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The cursors made from this string point into it, so it lives for the whole run.
const std::string BLOB = small_payload();

// Reading moves a cursor forward, so unpacking, summarising and checking each get a new one that
// stands at the first entry.
EntryCursor entries() {
    return entries_of(BLOB);
}

// The copy is checked through its directory's descriptor, as the launcher checks it.
CopyCheck check(const fs::path& copy) {
    PayloadSummary summary;
    EXPECT_EQ(check_payload(entries(), copy.string().size(), summary), PayloadCheck::fits);
    int fd = open(copy.c_str(), O_RDONLY | O_DIRECTORY);
    // An EXPECT and not an ASSERT, because an ASSERT can be used only in a function that returns
    // void.
    EXPECT_GE(fd, 0);
    CopyCheck result = check_copy(fd, entries(), summary);
    close(fd);
    return result;
}

// A copy as a first run leaves it, then damaged in one way: whole only while every entry
// is there as the payload has it, and the user's alone.
TEST(CachedCopyTest, CopyIsWholeOnlyWhileEveryEntryIsThereAndTheUsersAlone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        // Set for the cases that give a file or link to another user, which an ordinary user may
        // not do.
        bool needs_root;
        CopyCheck expected;
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&) {}, false, CopyCheck::whole},
        {"a file missing", [](const fs::path& c) { fs::remove(c / "d/data"); }, false,
         CopyCheck::damaged},
        {"a file of another size", [](const fs::path& c) { fs::resize_file(c / "d/data", 3); },
         false, CopyCheck::damaged},
        {"the program without its execute bit",
         [](const fs::path& c) { chmod((c / "main").c_str(), 0644); }, false, CopyCheck::damaged},
        {"a link to a target of another length",
         [](const fs::path& c) {
             // The replacement is again a link at the same place, so a check of the type alone
             // would accept it; its target has to be compared too.
             fs::remove(c / "d/link");
             fs::create_symlink("dat", c / "d/link");
         },
         false, CopyCheck::damaged},
        {"a file in place of the link",
         [](const fs::path& c) {
             fs::remove(c / "d/link");
             // Mode 0600 keeps the new file private to the user, so the permission rules do not
             // object to it. What is wrong is that a file stands where the payload has a link.
             int fd = open((c / "d/link").c_str(), O_CREAT | O_WRONLY, 0600);
             close(fd);
         },
         false, CopyCheck::damaged},
        {"a directory replaced by a link",
         [](const fs::path& c) {
             // The moved directory is still reachable through the link, so d/data opens with the
             // right content. Only a check that does not follow links on the way notices the
             // change.
             fs::rename(c / "d", c / "moved");
             fs::create_symlink("moved", c / "d");
         },
         false, CopyCheck::damaged},
        {"a file writable by its group",
         [](const fs::path& c) { chmod((c / "d/data").c_str(), 0664); }, false, CopyCheck::damaged},
        {"a directory writable by others",
         [](const fs::path& c) { chmod((c / "d").c_str(), 0707); }, false, CopyCheck::damaged},
        {"a file owned by another user",
         [](const fs::path& c) { ASSERT_EQ(chown((c / "d/data").c_str(), 65534, 65534), 0); }, true,
         CopyCheck::damaged},
        {"a link owned by another user",
         [](const fs::path& c) { ASSERT_EQ(lchown((c / "d/link").c_str(), 65534, 65534), 0); },
         true, CopyCheck::damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Skips this case alone; GTEST_SKIP would leave the whole test and drop the cases after
        // it.
        if (c.needs_root && geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.what << ": needs root to give a file away\n";
            continue;
        }
        // A new directory per case keeps one damage from adding to the next.
        TempDir scratch;
        fs::path copy = scratch.path() + "/copy";
        fs::create_directory(copy);
        int fd = open(copy.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(unpack_payload({copy.c_str(), fd, true, nullptr}, entries(), nullptr),
                  UnpackResult::unpacked);
        // The descriptor used for unpacking is closed before the damage, and check opens its own,
        // as a later run would.
        close(fd);
        c.damage(copy);
        EXPECT_EQ(check(copy), c.expected);
    }
}

} // namespace
