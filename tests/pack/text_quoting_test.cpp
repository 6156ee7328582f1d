// Names quoted for a terminal: the table holds what ls shows for each name, and where ls
// is at hand it is asked too, with real files of those names.

#include "pack/text_quoting.h"

#include <gtest/gtest.h>

#include "pack/pack_test_support.h"

namespace {

// One row of the table: a raw name, its form when quotes are added where needed, and its form when
// they are asked for regardless.
struct Case {
    const char* name;
    const char* quoted;
    const char* always_quoted;
};

// An apostrophe switches the quotes to double ones, as in "it's", unless the name also holds a
// character such as '$' or '{'; then a'b$ becomes 'a'\''b$', the apostrophe standing outside the
// single quotes. Bytes that cannot be shown go into $'...' pieces, so a name that starts with one
// gets an empty '' in front. A lone \xC3 is incomplete UTF-8 and comes out as \303, while the
// complete pair \xC3\xA9 stays as it is.
const Case CASES[] = {
    {"plain-name_1.2+x,y:z@w%v]u{t}", "plain-name_1.2+x,y:z@w%v]u{t}",
     "'plain-name_1.2+x,y:z@w%v]u{t}'"},
    {"a b", "'a b'", "'a b'"},
    {"a$b", "'a$b'", "'a$b'"},
    {"a=b", "'a=b'", "'a=b'"},
    {"a[b", "'a[b'", "'a[b'"},
    {"a\\b", "'a\\b'", "'a\\b'"},
    {"#a", "'#a'", "'#a'"},
    {"a#b", "a#b", "'a#b'"},
    {"~a", "'~a'", "'~a'"},
    {"a~b", "a~b", "'a~b'"},
    {"it's", "\"it's\"", "\"it's\""},
    {"a'b c", "\"a'b c\"", "\"a'b c\""},
    {"a'b@\xC3\xA9", "\"a'b@\xC3\xA9\"", "\"a'b@\xC3\xA9\""},
    {"a'b$", "'a'\\''b$'", "'a'\\''b$'"},
    {"a'b{", "'a'\\''b{'", "'a'\\''b{'"},
    {"a\nb", "'a'$'\\n''b'", "'a'$'\\n''b'"},
    {"a\tb\rc", "'a'$'\\t''b'$'\\r''c'", "'a'$'\\t''b'$'\\r''c'"},
    {"\x1b[31mred", "''$'\\033''[31mred'", "''$'\\033''[31mred'"},
    {"a\x7f", "'a'$'\\177'", "'a'$'\\177'"},
    {"\x01\x02z", "''$'\\001\\002''z'", "''$'\\001\\002''z'"},
    {"caf\xC3\xA9", "caf\xC3\xA9", "'caf\xC3\xA9'"},
    {"nbsp\xC2\xA0", "nbsp\xC2\xA0", "'nbsp\xC2\xA0'"},
    {"csi\xC2\x9B", "'csi'$'\\302\\233'", "'csi'$'\\302\\233'"},
    {"latin1 \xE9", "'latin1 '$'\\351'", "'latin1 '$'\\351'"},
    {"\xFF", "''$'\\377'", "''$'\\377'"},
    {"x\xC3", "'x'$'\\303'", "'x'$'\\303'"},
};

TEST(TextQuotingTest, NamesAreQuotedAsLsQuotesThemForATerminal) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quote_name(c.name), c.quoted);
        EXPECT_EQ(quote_name(c.name, true), c.always_quoted);
    }
}

TEST(TextQuotingTest, LsAgreesWithTheTable) {
    std::string ls = find_in_path("ls");
    if (ls.empty())
        GTEST_SKIP() << "ls is not installed";
    TempDir scratch;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        make_dirs(scratch / "one");
        // The directory holds this one file, so the output of ls is a single line that can be
        // compared whole.
        write_file(scratch / ("one/" + std::string(c.name)), "");
        for (bool always : {false, true}) {
            // The style is named outright because ls by default quotes only for a terminal, and
            // its output is collected here. The UTF-8 locale lets it show \xC3\xA9 as a letter
            // instead of octal escapes.
            RunResult result = run_program(
                ls,
                {"ls",
                 always ? "--quoting-style=shell-escape-always" : "--quoting-style=shell-escape",
                 scratch / "one"},
                RunOptions().set_env("LC_ALL", "C.UTF-8"));
            // The skip leaves the whole test, not just this row.
            if (result.exit_code != 0)
                GTEST_SKIP() << "this ls has no shell-escape quoting: " << result.err;
            EXPECT_EQ(result.out, std::string(always ? c.always_quoted : c.quoted) + "\n");
        }
        // Without this the next row's listing would still hold this name.
        std::filesystem::remove_all(scratch / "one");
    }
}

} // namespace
