// The manual page and the README against the CLI's own help: every command and option
// that `onefile --help` and the commands' help list is documented in both, and the
// manual page formats without a warning.

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "pack/pack_test_support.h"

namespace {

const std::string MAN_PAGE = ONEFILE_SOURCE_DIR "/doc/onefile.1";

// The commands of the main help: the first word of each line under "Commands:".
std::vector<std::string> listed_commands(const std::string& help) {
    std::vector<std::string> commands;
    bool in_commands = false;
    for (const std::string& line : split_lines(help)) {
        if (line == "Commands:") {
            in_commands = true;
        } else if (line.empty()) {
            in_commands = false;
        } else if (in_commands) {
            std::smatch word;
            if (std::regex_search(line, word, std::regex("^  ([a-z]+) ")))
                commands.push_back(word[1]);
        }
    }
    return commands;
}

// The options of a help text: the option names that start the lines under "Options:",
// "-h, --help" giving both.
std::set<std::string> listed_options(const std::string& help) {
    std::set<std::string> options;
    bool in_options = false;
    const std::regex option("(^|, )(--?[a-z][a-z-]*)");
    for (const std::string& line : split_lines(help)) {
        if (line == "Options:") {
            in_options = true;
        } else if (line.empty()) {
            in_options = false;
        } else if (in_options) {
            // The names end where two blanks start the description.
            std::string names = line.substr(0, line.find("  ", 2));
            names = names.substr(names.find_first_not_of(' '));
            for (std::sregex_iterator it(names.begin(), names.end(), option), end; it != end; ++it)
                options.insert((*it)[2]);
        }
    }
    return options;
}

// True when name stands in text as a word of its own: not inside a longer option.
bool mentions(const std::string& text, const std::string& name) {
    const std::regex word("(^|[^-a-z])" + name + "([^-a-z]|$)");
    return std::regex_search(text, word);
}

struct Documented {
    std::vector<std::string> commands;
    std::set<std::string> options;
};

Documented help_of_the_cli() {
    Documented documented;
    RunResult main_help = run_onefile({"--help"});
    EXPECT_EQ(main_help.exit_code, 0);
    documented.commands = listed_commands(main_help.out);
    documented.options = listed_options(main_help.out);
    for (const std::string& command : documented.commands) {
        RunResult help = run_onefile({command, "--help"});
        EXPECT_EQ(help.exit_code, 0) << command;
        for (const std::string& option : listed_options(help.out))
            documented.options.insert(option);
    }
    return documented;
}

TEST(DocsTest, HelpListsTheCommandsAndOptionsItShouldList) {
    Documented help = help_of_the_cli();
    EXPECT_EQ(help.commands, (std::vector<std::string>{"pack", "blob", "build", "list", "stamp"}));
    for (const char* option :
         {"--main", "-o", "--output", "--depfile", "--json", "-h", "--help", "--version"})
        EXPECT_EQ(help.options.count(option), 1u) << option;
}

TEST(DocsTest, ManualAndReadmeDocumentEveryCommandAndOption) {
    std::string groff = find_in_path("groff");
    if (groff.empty())
        GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    RunResult lint = run_program(groff, {groff, "-mandoc", "-ww", "-z", MAN_PAGE});
    EXPECT_EQ(lint.exit_code, 0);
    EXPECT_EQ(lint.err, "") << "the manual page has formatting warnings";
    RunResult man = run_program(groff, {groff, "-mandoc", "-Tascii", "-P-cbou", MAN_PAGE});
    ASSERT_EQ(man.exit_code, 0) << man.err;
    std::string readme = read_file(ONEFILE_SOURCE_DIR "/README.md");
    ASSERT_FALSE(readme.empty());

    Documented help = help_of_the_cli();
    struct Case {
        const char* what;
        const std::string& text;
    };
    const Case cases[] = {{"manual page", man.out}, {"README.md", readme}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& command : help.commands)
            EXPECT_TRUE(mentions(c.text, "onefile " + command)) << command;
        for (const std::string& option : help.options)
            EXPECT_TRUE(mentions(c.text, option)) << option;
    }
}

} // namespace
