// Depfile text: the one escape that every reader undoes, and the names that some reader
// would not take back as they are (the readers themselves are run in
// tests/ecosystem/depfile_readers_test.cpp).

#include <gtest/gtest.h>

#include "pack/depfile.h"
#include "pack/pack_error.h"

namespace {

// Prerequisites go on continued lines, and each then gets a rule with no recipe, which lets make
// carry on when a file named there has since been deleted.
TEST(DepfileTest, EscapesSpacesAndNamesEveryPrerequisiteWithAnEmptyRule) {
    struct Case {
        const char* what;
        std::vector<std::string> prerequisites;
        const char* expected;
    };
    const Case cases[] = {
        {"no prerequisites", {}, "out:\n"},
        {"plain names",
         {"tree", "tree/bin/app"},
         "out: \\\n  tree \\\n  tree/bin/app\n\ntree:\n\ntree/bin/app:\n"},
        {"spaces", {"a b", "c  d"}, "out: \\\n  a\\ b \\\n  c\\ \\ d\n\na\\ b:\n\nc\\ \\ d:\n"},
        {"characters read verbatim",
         {"x_y.z-+,@!~(){}][\xC3\xA9\xFF"},
         "out: \\\n  x_y.z-+,@!~(){}][\xC3\xA9\xFF\n\nx_y.z-+,@!~(){}][\xC3\xA9\xFF:\n"},
        {"'[' and ')' without their partners",
         {"a]b[c", "d)e(f"},
         "out: \\\n  a]b[c \\\n  d)e(f\n\na]b[c:\n\nd)e(f:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(format_depfile("out", c.prerequisites), c.expected);
    }
    EXPECT_EQ(format_depfile("my out", {}), "my\\ out:\n");
}

TEST(DepfileTest, RefusesNamesSomeReaderWouldNotTakeBack) {
    struct Case {
        std::string name;
        const char* reason;
    };
    std::vector<Case> cases;
    // The character stands between two letters, so it is refused for itself and not for its place
    // at an end of the name.
    for (char c : std::string(":;|&%=#$*?'\"^`<>\\\t\n\r\x01\x7f"))
        cases.push_back({std::string("a") + c + "b", "would not read"});
    // These three are refused for their form: the test above accepts '~' inside a name, ']' before
    // '[', and "()" that does not end the name.
    cases.push_back({"~user/tree", "a leading '~'"});
    cases.push_back({"x[ab]", "a wildcard pattern"});
    cases.push_back({"lib(member)", "a member of an archive"});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        // The target and the prerequisites must be held to the same rules.
        for (bool as_target : {false, true}) {
            SCOPED_TRACE(as_target ? "as the target" : "as a prerequisite");
            try {
                if (as_target)
                    format_depfile(c.name, {"tree"});
                else
                    format_depfile("out", {"tree", c.name});
                ADD_FAILURE() << "accepted";
            } catch (const PackError& error) {
                EXPECT_EQ(error.file(), c.name);
                // rfind from position 0 can match only at the start, so this checks a prefix.
                EXPECT_EQ(error.reason().rfind("cannot be named in a depfile: ", 0), 0u);
                EXPECT_NE(error.reason().find(c.reason), std::string::npos) << error.reason();
            }
        }
    }
}

} // namespace
