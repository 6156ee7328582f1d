// Depfile text: the escapes that make and ninja undo, and the names that no reader
// can take back.

#include <gtest/gtest.h>

#include "pack/depfile.h"
#include "pack/pack_error.h"

namespace {

TEST(DepfileTest, EscapesWhatReadersWouldSplitOrExpand) {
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
        {"space, hash and dollar",
         {"a b", "c#d", "e$f"},
         "out: \\\n  a\\ b \\\n  c\\#d \\\n  e$$f\n\na\\ b:\n\nc\\#d:\n\ne$$f:\n"},
        {"characters read verbatim",
         {"x:y%z*;'\"&|"},
         "out: \\\n  x:y%z*;'\"&|\n\nx:y%z*;'\"&|:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(format_depfile("out", c.prerequisites), c.expected);
    }
    EXPECT_EQ(format_depfile("my out", {}), "my\\ out:\n");
}

TEST(DepfileTest, RefusesNamesNoReaderTakesBack) {
    for (const char* name : {"a\tb", "a\nb", "a\rb", "a\\b"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        try {
            format_depfile("out", {"tree", std::string("tree/") + name});
            ADD_FAILURE() << "accepted";
        } catch (const PackError& error) {
            EXPECT_EQ(error.file(), std::string("tree/") + name);
            EXPECT_NE(error.reason().find("cannot be named in a depfile"), std::string::npos);
        }
        EXPECT_THROW(format_depfile(std::string("out") + name, {}), PackError);
    }
}

} // namespace
