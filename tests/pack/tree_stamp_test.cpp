// The stamp of a tree: its digest changes with every change that a pack could see, and
// with nothing else.

#include "pack/tree_stamp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "pack/pack_error.h"
#include "pack/pack_test_support.h"

namespace {

// A change gets the tree's path and a path next to it, so a row can also touch something that the
// digest must not cover.
TEST(TreeStampTest, DigestChangesWithEveryChangeToTheTreeAndNothingElse) {
    using Change = std::function<void(const std::string& tree, const std::string& beside)>;
    struct Case {
        const char* what;
        Change change;
        bool changes;
    };
    // The rewritten file keeps its three bytes, "one" to "ONE", so a digest built on names and
    // sizes alone would miss it.
    const Case cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}, false},
        {"a file beside the tree written",
         [](const std::string&, const std::string& beside) { write_file(beside, "x"); }, false},
        {"a file rewritten, same size",
         [](const std::string& tree, const std::string&) { write_file(tree + "/a/one", "ONE"); },
         true},
        {"a file made executable",
         [](const std::string& tree, const std::string&) {
             // A failed ASSERT inside a lambda returns from the lambda only; the failure is
             // recorded and the row's comparison still runs.
             ASSERT_EQ(chmod((tree + "/a/one").c_str(), 0755), 0);
         },
         true},
        {"a file added deep down",
         [](const std::string& tree, const std::string&) { write_file(tree + "/a/b/c/new", ""); },
         true},
        {"a file removed",
         [](const std::string& tree, const std::string&) { unlink((tree + "/top").c_str()); },
         true},
        {"a file renamed",
         [](const std::string& tree, const std::string&) {
             ASSERT_EQ(rename((tree + "/a/b/two").c_str(), (tree + "/a/b/deux").c_str()), 0);
         },
         true},
        {"a link made to lead elsewhere",
         [](const std::string& tree, const std::string&) {
             // The old link goes first, since symlink does not replace a name that exists.
             unlink((tree + "/link").c_str());
             make_link("a/b/two", tree + "/link");
         },
         true},
        {"an empty directory added",
         [](const std::string& tree, const std::string&) { make_dirs(tree + "/a/empty"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each row keeps one row's change out of the next row's starting digest.
        TempDir scratch;
        const std::string tree = scratch / "tree";
        write_file(tree + "/top", "top");
        write_file(tree + "/a/one", "one");
        write_file(tree + "/a/b/two", "two");
        make_link("a/one", tree + "/link");
        const std::string before = tree_digest({tree});
        EXPECT_EQ(before.size(), 32u);
        // A digest that varied between two looks at an untouched tree would make the rows that
        // expect a change pass for no reason.
        EXPECT_EQ(tree_digest({tree}), before) << "the same tree, looked at again";
        c.change(tree, scratch / "beside");
        // Comparing the inequality with the flag checks both directions: a change that was missed
        // and a difference that should not be there.
        EXPECT_EQ(tree_digest({tree}) != before, c.changes);
    }
}

TEST(TreeStampTest, DigestNamesWhatCannotBeRead) {
    TempDir scratch;
    try {
        tree_digest({scratch / "missing"});
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // below and fails the test through googletest.
        ADD_FAILURE() << "a missing tree gave a digest";
    } catch (const PackError& error) {
        // The error has to carry the path exactly as it was given and the system's text for
        // ENOENT, as these are what a user would be shown.
        EXPECT_EQ(error.file(), scratch / "missing");
        EXPECT_EQ(error.reason(), error_text(ENOENT));
    }
}

} // namespace
