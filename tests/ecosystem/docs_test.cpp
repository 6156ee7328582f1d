// The manual page and the README against the CLI's own help: every command and option
// that `onefile --help` and the commands' help list is documented in both, and the
// manual page formats without a warning.

#include <algorithm>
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

// The options of a help text, a group for each line under "Options:" with the names
// that start it ("-h, --help" gives both).
std::vector<std::vector<std::string>> listed_option_groups(const std::string& help) {
    std::vector<std::vector<std::string>> groups;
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
            std::vector<std::string> group;
            for (std::sregex_iterator it(names.begin(), names.end(), option), end; it != end; ++it)
                group.push_back((*it)[2]);
            groups.push_back(group);
        }
    }
    return groups;
}

std::set<std::string> listed_options(const std::string& help) {
    std::set<std::string> options;
    for (const auto& group : listed_option_groups(help))
        options.insert(group.begin(), group.end());
    return options;
}

// A row of the README's table of commands: the command its usage names (empty for the
// row of the options that go with any command) and the options the usage shows.
struct ReadmeRow {
    std::string command;
    std::set<std::string> options;
};

// The rows of the table headed "| command | what it does |": the usages in backquotes
// in each row's first cell.
std::vector<ReadmeRow> readme_command_table(const std::string& readme) {
    std::vector<ReadmeRow> rows;
    bool in_table = false;
    const std::regex usage("`onefile ([^`]*)`");
    const std::regex option("(^|[ \\[])(--?[a-z][a-z-]*)");
    for (const std::string& line : split_lines(readme)) {
        if (line == "| command | what it does |") {
            in_table = true;
        } else if (in_table && !line.starts_with("|")) {
            break;
        } else if (in_table && !line.starts_with("|---")) {
            // The first cell ends at the first '|' that Markdown does not take as escaped.
            size_t cell_end = line.find('|', 1);
            while (cell_end != std::string::npos && line[cell_end - 1] == '\\')
                cell_end = line.find('|', cell_end + 1);
            std::string cell = line.substr(1, cell_end - 1);
            ReadmeRow row;
            for (std::sregex_iterator it(cell.begin(), cell.end(), usage), end; it != end; ++it) {
                std::string words = (*it)[1];
                std::smatch command;
                if (std::regex_search(words, command, std::regex("^([a-z]+)( |$)")))
                    row.command = command[1];
                for (std::sregex_iterator o(words.begin(), words.end(), option); o != end; ++o)
                    row.options.insert((*o)[2]);
            }
            rows.push_back(row);
        }
    }
    return rows;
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

// The README's table of commands and the help agree row by row: each command in the
// table is one that the help lists, each option of a command's usage is one that the
// command's help lists, and each option that a command's help lists is in its usage
// under one of its names; the help's own option is in the row of general options.
TEST(DocsTest, HelpListsTheCommandsAndOptionsOfTheReadmesTable) {
    std::vector<ReadmeRow> rows = readme_command_table(read_file(ONEFILE_SOURCE_DIR "/README.md"));
    RunResult main_help = run_onefile({"--help"});
    ASSERT_EQ(main_help.exit_code, 0);
    std::vector<std::string> table_commands;
    std::set<std::string> general_options;
    for (const ReadmeRow& row : rows) {
        if (row.command.empty())
            general_options.insert(row.options.begin(), row.options.end());
        else
            table_commands.push_back(row.command);
    }
    ASSERT_FALSE(general_options.empty()) << "no row of general options in the README";
    EXPECT_EQ(table_commands, listed_commands(main_help.out));
    std::set<std::string> main_options = listed_options(main_help.out);
    for (const std::string& option : general_options)
        EXPECT_EQ(main_options.count(option), 1u) << option << " is not in onefile --help";
    for (const auto& group : listed_option_groups(main_help.out)) {
        bool named = std::any_of(group.begin(), group.end(), [&](const std::string& name) {
            return general_options.count(name);
        });
        EXPECT_TRUE(named) << group.front() << " is not in the README's table";
    }

    for (const ReadmeRow& row : rows) {
        if (row.command.empty())
            continue;
        SCOPED_TRACE(row.command);
        RunResult help = run_onefile({row.command, "--help"});
        ASSERT_EQ(help.exit_code, 0);
        std::set<std::string> help_options = listed_options(help.out);
        for (const std::string& option : row.options)
            EXPECT_EQ(help_options.count(option), 1u) << option << " is not in the help";
        for (const auto& group : listed_option_groups(help.out)) {
            const std::set<std::string>& usage =
                std::find(group.begin(), group.end(), "--help") != group.end() ? general_options
                                                                               : row.options;
            bool named = std::any_of(group.begin(), group.end(),
                                     [&](const std::string& name) { return usage.count(name); });
            EXPECT_TRUE(named) << group.front() << " is not in the README's table";
        }
    }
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
