/*
 * Checks how path templates expand: placeholder scanning, buffer limits, slash removal, and values
 * taken from the environment, clock, random device and executable. Most checks are table rows that
 * set the environment, expand into a guarded buffer and compare success, text and guards.
 * Generated values are published in environment variables and read back by later expansions, so
 * the fixture clears and restores that shared state around each test. Outcomes that abort, change
 * the user id or depend on the executable's name are observed in child processes.
 */
#include "paths/path_template.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "paths/random_token.h"
#include "paths/system_fakes.h"
#include "support/bounded.h"

// POSIX leaves this declaration to the program; it is used to build the environment of the renamed
// copy.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These are cleared before a test and put back after it. A variable that expansion starts to read
// or publish belongs here and in set_case_variables, or values would carry over between tests and
// rows.
const char* const VARIABLES[] = {
    "TMPDIR",
    "HOME",
    "XDG_CACHE_HOME",
    "VORLAN_ONEFILE_PARENT",
    "VORLAN_ONEFILE_RANDOM",
    "VORLAN_ONEFILE_TIME_US",
    "VORLAN_ONEFILE_START",
};

// Set by the test that re-runs this executable under other names: the copy writes what
// the program placeholders give there into the named file.
const char* const REPORT_VARIABLE = "ONEFILE_PATHS_TEST_REPORT";

// A null value unsets the variable, whereas "" sets it to empty. The tables depend on the
// difference: an empty HOME is a usable value, an unset one is not.
void set_variable(const char* name, const char* value) {
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Returns nullopt for an unset variable and an empty string for one that is set to nothing, so
// tests can tell "not published" from "published empty".
std::optional<std::string> variable(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return value;
}

struct Result {
    // False reports a failed expansion; the text written up to that point is still in out and is
    // compared too.
    bool ok;
    std::string out;
    bool guards_intact;
};

// Expands into a buffer of exactly size bytes between guard bytes of '/': a write past
// the end changes the guard behind it, and a slash removal that looks before the start
// would take the guard in front of it.
// Expands text into a buffer of size bytes between guards; with if_it_fits by the
// expansion that fails for a value that does not fit.
Result expand(const std::string& text, size_t size, bool if_it_fits = false) {
    constexpr size_t GUARD = 16;
    // For size 5 the buffer is bytes 16 to 20 of the storage, with guards in bytes 0 to 15 and 21
    // to 36.
    std::vector<char> storage(size + 2 * GUARD, '/');
    char* out = storage.data() + GUARD;
    bool ok = if_it_fits ? expand_path_template_if_it_fits(out, text.c_str(), size)
                         : expand_path_template(out, text.c_str(), size);
    bool guards_intact = true;
    for (size_t i = 0; i < GUARD; i++)
        if (storage[i] != '/' || storage[GUARD + size + i] != '/')
            guards_intact = false;
    // The search for the terminating NUL is bounded by size, so an unterminated result does not
    // make it run into the guard. Such a result has length equal to size and is reported as a
    // broken guard.
    size_t length = strnlen(out, size);
    if (length == size)
        guards_intact = false;
    return {ok, std::string(out, length), guards_intact};
}

// The kernel's link gives the running executable's own path, whatever argument 0 says.
std::string program_path() {
    return fs::read_symlink("/proc/self/exe").string();
}

class PathTemplateTest : public testing::Test {
  protected:
    // Each value is saved before it is unset. With HOME and TMPDIR gone, a test sees only what it
    // sets itself and not the settings of the machine.
    void SetUp() override {
        for (const char* name : VARIABLES) {
            saved_.emplace_back(name, variable(name));
            unsetenv(name);
        }
        system_fakes::reset();
    }

    // Expansion publishes values with setenv, so they would outlive the test. Variables that were
    // unset before are unset again rather than left empty.
    void TearDown() override {
        for (const auto& [name, value] : saved_)
            set_variable(name, value ? value->c_str() : nullptr);
        system_fakes::reset();
    }

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// googletest runs suites whose names end in DeathTest before the others, which suits tests that
// fork.
class PathTemplateDeathTest : public PathTemplateTest {};

// A row of the table tests; a variable given as nullptr is unset for the row.
struct Case {
    // The defaults describe the common row: success, a full-size buffer and no variables set.
    // Designated initializers must follow the order of these fields, so a new field's place
    // matters to the rows.
    const char* text;
    const char* expected;
    bool ok = true;
    size_t size = PATH_BUFFER_SIZE;
    const char* tmpdir = nullptr;
    const char* home = nullptr;
    const char* xdg = nullptr;
    const char* parent = nullptr;
    const char* random = nullptr;
    const char* time_us = nullptr;
    const char* start = nullptr;
};

// Sets or unsets the same seven variables that the fixture clears. That also wipes what an earlier
// row published: a token generated for {RANDOM} would otherwise be reused by the next row.
void set_case_variables(const Case& c) {
    set_variable("TMPDIR", c.tmpdir);
    set_variable("HOME", c.home);
    set_variable("XDG_CACHE_HOME", c.xdg);
    set_variable("VORLAN_ONEFILE_PARENT", c.parent);
    set_variable("VORLAN_ONEFILE_RANDOM", c.random);
    set_variable("VORLAN_ONEFILE_TIME_US", c.time_us);
    set_variable("VORLAN_ONEFILE_START", c.start);
}

// Sets up the variables before each expansion and compares the output for failing rows as well,
// since the text before the point of failure is part of the expected behaviour. EXPECT checks let
// later rows run after a mismatch.
void run_cases(std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "template '" << c.text << "' size " << c.size);
        set_case_variables(c);
        Result result = expand(c.text, c.size);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.out, c.expected);
        EXPECT_TRUE(result.guards_intact);
    }
}

TEST_F(PathTemplateTest, ExpandsTheUnpackTemplateAndPublishesItsValues) {
    setenv("VORLAN_ONEFILE_PARENT", "4242", 1);
    system_fakes::use_fake_clock(1700000000, 7301);
    // The eight bytes 0 to 7 become the 11 base64 characters AAECAwQFBgc, without padding: 00 01
    // 02 gives AAEC, 03 04 05 gives AwQF and 06 07 gives Bgc.
    system_fakes::use_fake_device({0, 1, 2, 3, 4, 5, 6, 7}, 8);

    Result result = expand(UNPACK_TEMPLATE, PATH_BUFFER_SIZE);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, "/tmp/onefile_4242_007301_AAECAwQFBgc");
    EXPECT_EQ(variable("VORLAN_ONEFILE_PARENT"), "4242");
    EXPECT_EQ(variable("VORLAN_ONEFILE_TIME_US"), "007301");
    EXPECT_EQ(variable("VORLAN_ONEFILE_RANDOM"), "AAECAwQFBgc");
    // The template holds no {TIME}, and a value that was not asked for is not published.
    EXPECT_EQ(variable("VORLAN_ONEFILE_START"), std::nullopt);
    EXPECT_EQ(system_fakes::clock_readings(), 1);
    EXPECT_EQ(system_fakes::device_opens(), 1);

    // A later expansion, such as the child program's, arrives at the same path from the
    // published values alone.
    system_fakes::use_fake_clock(1800000000, 42);
    // Clock and device now hold other values, so a second reading would show up in the path as
    // well as in the counts, which must stay at 1.
    system_fakes::use_fake_device({9, 9, 9, 9, 9, 9, 9, 9}, 8);
    Result again = expand(UNPACK_TEMPLATE, PATH_BUFFER_SIZE);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.out, result.out);
    EXPECT_EQ(system_fakes::clock_readings(), 1);
    EXPECT_EQ(system_fakes::device_opens(), 1);
}

TEST_F(PathTemplateTest, GeneratedValuesAreReadBackWithoutClockOrDevice) {
    // Each clock reading is one microsecond later, so TIME shows its reading of its own.
    system_fakes::use_fake_clock(1700000000, 7301, 1);
    system_fakes::use_fake_device({0, 1, 2, 3, 4, 5, 6, 7}, 8);
    const char* text = "{TIME_US}|{TIME}|{RANDOM}|{time_us}|{Time}|{random}";
    const char* expected = "007301|1700000000_7302|AAECAwQFBgc|007301|1700000000_7302|AAECAwQFBgc";

    Result first = expand(text, PATH_BUFFER_SIZE);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.out, expected);
    EXPECT_EQ(variable("VORLAN_ONEFILE_START"), "1700000000_7302");
    EXPECT_EQ(system_fakes::clock_readings(), 2);
    EXPECT_EQ(system_fakes::device_opens(), 1);

    // Nothing is unset in between, so even the first placeholders of this pass come from the
    // environment and the counts do not move.
    Result second = expand(text, PATH_BUFFER_SIZE);
    EXPECT_EQ(second.out, expected);
    EXPECT_EQ(system_fakes::clock_readings(), 2);
    EXPECT_EQ(system_fakes::device_opens(), 1);
}

TEST_F(PathTemplateTest, FormatsClockReadings) {
    struct ClockCase {
        long seconds;
        long microseconds;
        const char* time_us;
        const char* time;
    };
    // TIME_US is padded to six digits, but the microseconds in TIME are not: 60 gives 000060 in
    // one and 5_60 in the other.
    const ClockCase cases[] = {
        {1700000000, 7301, "007301", "1700000000_7301"},
        {1700000000, 0, "000000", "1700000000_0"},
        {1700000000, 999999, "999999", "1700000000_999999"},
        {5, 60, "000060", "5_60"},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.time);
        // Without these two calls the second row would get the values published by the first and
        // never see its own clock.
        unsetenv("VORLAN_ONEFILE_TIME_US");
        unsetenv("VORLAN_ONEFILE_START");
        system_fakes::use_fake_clock(c.seconds, c.microseconds);
        Result result = expand("{TIME_US} {TIME}", PATH_BUFFER_SIZE);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.out, std::string(c.time_us) + " " + c.time);
        EXPECT_EQ(variable("VORLAN_ONEFILE_TIME_US"), c.time_us);
        EXPECT_EQ(variable("VORLAN_ONEFILE_START"), c.time);
    }
}

TEST_F(PathTemplateTest, ScansBracesAndNames) {
    // A '{' inside an unfinished name drops that name and starts a new one, so {AB{TEMP} gives
    // just /t. A name still open at the end of the text is dropped without failing. A closed name
    // must match a known one in full, apart from case, and spaces count as part of it. An unknown
    // name ends the expansion: ab{NOPE}{TEMP} leaves ab and never reaches TEMP.
    const Case cases[] = {
        {.text = "", .expected = ""},
        {.text = "/plain/text_1.x", .expected = "/plain/text_1.x"},
        {.text = "{TEMP}", .expected = "/t", .tmpdir = "/t"},
        {.text = "{temp}", .expected = "/t", .tmpdir = "/t"},
        {.text = "{Temp}", .expected = "/t", .tmpdir = "/t"},
        {.text = "{tEmP}-{TEMP}", .expected = "/t-/t", .tmpdir = "/t"},
        {.text = "{TEMP}", .expected = "/tmp"},
        {.text = "{AB{TEMP}", .expected = "/t", .tmpdir = "/t"},
        {.text = "x{TEMP", .expected = "x", .tmpdir = "/t"},
        {.text = "/a{TEMP", .expected = "/a", .tmpdir = "/t"},
        {.text = "{}", .expected = "", .ok = false},
        {.text = "{NOPE}", .expected = "", .ok = false},
        {.text = "{ TEMP}", .expected = "", .ok = false, .tmpdir = "/t"},
        {.text = "{TEMP }", .expected = "", .ok = false, .tmpdir = "/t"},
        {.text = "{PROGRAM_BAS}", .expected = "", .ok = false},
        {.text = "{TEMPDIR}", .expected = "", .ok = false},
        {.text = "ab{NOPE}{TEMP}", .expected = "ab", .ok = false, .tmpdir = "/t"},
        // A '}' that closes nothing is plain text.
        {.text = "}", .expected = "}"},
        {.text = "a}b", .expected = "a}b"},
        {.text = "{TEMP}}", .expected = "/t}", .tmpdir = "/t"},
        // Values are never scanned for placeholders.
        {.text = "{TEMP}", .expected = "{HOME}", .tmpdir = "{HOME}"},
    };
    run_cases(cases);
}

TEST_F(PathTemplateTest, KeepsToTheBudget) {
    // The size includes the terminating NUL, so 5 bytes hold four characters. Literal text that
    // does not fit is cut and gives false, while a value that does not fit aborts, as the death
    // tests show. In the row with ab//, the value fills all four places, shrinks to ab and so
    // leaves room for cd.
    const Case cases[] = {
        {.text = "abcd", .expected = "abcd", .size = 5},
        {.text = "abcde", .expected = "abcd", .ok = false, .size = 5},
        {.text = "abcd}", .expected = "abcd", .ok = false, .size = 5},
        {.text = "{TEMP}", .expected = "abcd", .size = 5, .tmpdir = "abcd"},
        {.text = "{TEMP}e", .expected = "abcd", .ok = false, .size = 5, .tmpdir = "abcd"},
        {.text = "ab{TEMP}", .expected = "ab", .size = 5, .tmpdir = "/"},
        // Removed slashes give their bytes back to the budget.
        {.text = "{TEMP}cd", .expected = "abcd", .size = 5, .tmpdir = "ab//"},
        {.text = "a", .expected = "", .ok = false, .size = 1},
        {.text = "}", .expected = "", .ok = false, .size = 1},
        {.text = "{HOME}", .expected = "", .size = 1, .home = ""},
        {.text = "{HOME}{RANDOM}", .expected = "", .size = 1, .home = "", .random = ""},
        {.text = "{NOPE}", .expected = "", .ok = false, .size = 1},
        {.text = "{RANDOM}", .expected = "abc", .size = 4, .random = "abc"},
        // The literal part of {HOME}/.cache is literal text: no room for it is false.
        {.text = "{CACHE_DIR}", .expected = "/h/.", .ok = false, .size = 5, .home = "/h"},
    };
    run_cases(cases);
}

TEST_F(PathTemplateTest, RemovesTrailingSlashesAfterDirectoryValues) {
    // After a directory value, slashes are removed from the end of the whole output, not just from
    // the value: a//{HOME} with HOME set to / becomes a/// and then a. This can empty the output
    // altogether. Slashes that come after the value stay, and so do those around {RANDOM} and
    // {PID}, which are not directories.
    const Case cases[] = {
        {.text = "/x/{HOME}", .expected = "/x", .home = ""},
        {.text = "{TEMP}/a", .expected = "/var/tmp/a", .tmpdir = "/var/tmp//"},
        {.text = "{TEMP}/a", .expected = "/a", .tmpdir = "/"},
        // An empty TMPDIR counts as unset.
        {.text = "{TEMP}/a", .expected = "/tmp/a", .tmpdir = ""},
        {.text = "{TEMP}", .expected = "", .tmpdir = "///"},
        {.text = "///{HOME}", .expected = "", .home = ""},
        {.text = "a//{HOME}", .expected = "a", .home = "/"},
        {.text = "{HOME}", .expected = "/home/u", .home = "/home/u/"},
        {.text = "{HOME}/x", .expected = "/x", .home = ""},
        {.text = "{TEMP}x/", .expected = "/tx/", .tmpdir = "/t"},
        {.text = "a/{RANDOM}", .expected = "a/", .random = ""},
        {.text = "{RANDOM}", .expected = "r//", .random = "r//"},
        {.text = "a/{PID}", .expected = "a/7", .parent = "7"},
    };
    run_cases(cases);
}

TEST_F(PathTemplateTest, FindsTheCacheDirectory) {
    // XDG_CACHE_HOME counts only when it is an absolute path; empty or relative values fall back
    // to HOME. Slashes go before /.cache is added, so /h// gives /h/.cache. In the last row
    // /h/.cache is followed by the literal slash and then by /h/, whose own trailing slash is
    // removed, which leaves /h/.cache//h.
    const Case cases[] = {
        {.text = "{CACHE_DIR}", .expected = "/data/cache", .home = "/h", .xdg = "/data/cache/"},
        {.text = "{CACHE_DIR}",
         .expected = "/home/u/.cache",
         .home = "/home/u/",
         .xdg = "relative/dir"},
        {.text = "{CACHE_DIR}", .expected = "/h/.cache", .home = "/h", .xdg = ""},
        {.text = "{CACHE_DIR}", .expected = "/h/.cache", .home = "/h//"},
        {.text = "{CACHE_DIR}", .expected = "/.cache", .home = "/"},
        {.text = "a/{CACHE_DIR}", .expected = "a/.cache", .home = ""},
        {.text = "{CACHE_DIR}x", .expected = "x", .home = "/h", .xdg = "/"},
        {.text = "{cache_dir}/{HOME}", .expected = "/h/.cache//h", .home = "/h/"},
    };
    run_cases(cases);
}

TEST_F(PathTemplateTest, UsesGivenValuesVerbatim) {
    // A set variable is used without parsing or reformatting, so 0042 keeps its zeros. An empty
    // RANDOM counts as given and yields nothing, rather than causing a token to be generated.
    const Case cases[] = {
        {.text = "{PID}", .expected = "0042", .parent = "0042"},
        {.text = "{RANDOM}", .expected = "a/b", .random = "a/b"},
        {.text = "{RANDOM}-{RANDOM}", .expected = "tok-tok", .random = "tok"},
        {.text = "[{RANDOM}]", .expected = "[]", .random = ""},
        {.text = "{TIME_US}", .expected = "not a number", .time_us = "not a number"},
        {.text = "{TIME}", .expected = "{TEMP}", .start = "{TEMP}"},
    };
    run_cases(cases);
    // The clock and the device are not touched when the values are supplied, not even for the
    // empty token.
    EXPECT_EQ(system_fakes::clock_readings(), 0);
    EXPECT_EQ(system_fakes::device_opens(), 0);
}

TEST_F(PathTemplateTest, PidWithoutParentIsTheOwnProcessId) {
    Result result = expand("{PID}", PATH_BUFFER_SIZE);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, std::to_string(getpid()));
    // Unlike the time and the token, the process id is not published, so a child that expands
    // {PID} without a given parent gets its own.
    EXPECT_EQ(variable("VORLAN_ONEFILE_PARENT"), std::nullopt);
}

TEST_F(PathTemplateTest, NamesStopAtTheNameBuffer) {
    setenv("TMPDIR", "/t", 1);
    // The name buffer needs one byte for the NUL, so this is the longest name that still fits.
    const std::string longest(PLACEHOLDER_NAME_SIZE - 1, 'A');
    const std::string too_long(PLACEHOLDER_NAME_SIZE, 'A');
    struct NameCase {
        std::string text;
        bool ok;
        const char* expected;
    };
    // The longest name is merely unknown when it is closed, and a following '{' can still discard
    // it. One character more fails at once, before the '{' is reached, so {TEMP} no longer rescues
    // the text.
    const NameCase cases[] = {
        {"{" + longest + "}", false, ""},
        {"{" + longest + "{TEMP}", true, "/t"},
        {"{" + too_long + "{TEMP}", false, ""},
        {"x{" + too_long + too_long + too_long, false, "x"},
    };
    for (const NameCase& c : cases) {
        // The length is traced because the texts are long runs of the same letter.
        SCOPED_TRACE(c.text.size());
        Result result = expand(c.text, PATH_BUFFER_SIZE);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.out, c.expected);
        EXPECT_TRUE(result.guards_intact);
    }
}

TEST_F(PathTemplateTest, ProgramValuesOfTheTestExecutable) {
    const std::string path = program_path();
    // Without a .bin ending to remove, {PROGRAM_BASE} equals the full path, which is what the
    // table expects.
    ASSERT_FALSE(path.ends_with(".bin")) << "this case expects a name without .bin";
    struct ProgramCase {
        const char* text;
        size_t size;
        std::string expected;
    };
    // A size of path.size() + 1 is an exact fit with the NUL. {PROGRAM_DIR} gives a shorter text
    // but needs the same room. In the last row the x/ is kept and followed by an absolute path, so
    // two slashes meet.
    const ProgramCase cases[] = {
        {"{PROGRAM}", path.size() + 1, path},
        {"{PROGRAM}/", PATH_BUFFER_SIZE, path + "/"},
        {"{PROGRAM_BASE}", path.size() + 1, path},
        // The whole program path must fit before its directory part is taken.
        {"{PROGRAM_DIR}", path.size() + 1, fs::path(path).parent_path().string()},
        {"x/{PROGRAM_DIR}", PATH_BUFFER_SIZE, "x/" + fs::path(path).parent_path().string()},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.text);
        Result result = expand(c.text, c.size);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.out, c.expected);
        EXPECT_TRUE(result.guards_intact);
    }
}

// Waits for pid for at most limit; a child still running then is killed. Returns the
// wait status, or nullopt after a kill.
std::optional<int> wait_with_deadline(pid_t pid, std::chrono::seconds limit) {
    // The steady clock keeps the limit right when the system time is set while waiting.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 at once while the child runs, which lets the loop check the deadline.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon; it collects the child,
            // which would otherwise stay behind as a zombie.
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
}

// A file that cannot be opened reads as empty text, so a missing report appears as a mismatch in
// the comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(PathTemplateTest, ProgramValuesFollowTheExecutableName) {
    // The copy is told to run only this test, so the same body serves both sides: the parent
    // starts copies, and a copy finds the report variable set and writes its report.
    const std::string test_name =
        std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
        testing::UnitTest::GetInstance()->current_test_info()->name();
    if (const char* report = getenv(REPORT_VARIABLE)) {
        // Running as the renamed copy: report what the placeholders give here.
        std::ofstream out(report);
        for (const char* text : {"{PROGRAM}", "{PROGRAM_BASE}", "{PROGRAM_DIR}"}) {
            Result result = expand(text, PATH_BUFFER_SIZE);
            out << result.ok << " " << result.out << "\n";
        }
        // Going on from here would make the copy start further copies.
        return;
    }

    struct NameCase {
        const char* name;
        const char* base;
    };
    // One .bin ending is removed, in any mix of case, and only once: tool.bin.bin keeps its first.
    // The dot is required, so toolbin stays whole.
    const NameCase cases[] = {
        {"tool.BIN", "tool"},
        {"tool.Bin", "tool"},
        {"tool.bin.bin", "tool.bin"},
        {"toolbin", "toolbin"},
    };
    // mkdtemp writes the final name over the X characters, so this must be an array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/onefile_paths_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path directory = pattern;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = directory / c.name;
        const fs::path report = directory / (std::string(c.name) + ".report");
        const fs::path log = directory / (std::string(c.name) + ".log");
        // A symbolic link would not do, because /proc/self/exe resolves to the real file and would
        // show the old name.
        fs::copy_file(program_path(), copy);
        fs::permissions(copy, fs::perms::owner_all);

        std::string filter = "--gtest_filter=" + test_name;
        // argv and envp hold pointers into these strings, which therefore have to live until
        // posix_spawn has returned.
        std::string report_setting = std::string(REPORT_VARIABLE) + "=" + report.string();
        std::vector<char*> argv = {const_cast<char*>(copy.c_str()), filter.data(), nullptr};
        std::vector<char*> envp;
        for (char** entry = environ; *entry != nullptr; entry++)
            envp.push_back(*entry);
        // The report variable goes only into the copy's environment. Setting it in this process
        // would turn this run into a reporting one.
        envp.push_back(report_setting.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // The actions run in the order they were added, so descriptor 1 is already the log when it
        // is duplicated onto 2.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        int spawned = posix_spawn(&pid, copy.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself instead of setting errno.
        ASSERT_EQ(spawned, 0) << strerror(spawned);
        std::optional<int> status = wait_with_deadline(pid, 120s);
        ASSERT_TRUE(status.has_value()) << "the copy did not end in time";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(log);

        const std::string dir = directory.string();
        // The leading 1 on each line is the success flag. For tool.BIN the three lines give the
        // full path with its ending, the path ending in /tool, and the directory.
        EXPECT_EQ(read_file(report),
                  "1 " + copy.string() + "\n1 " + dir + "/" + c.base + "\n1 " + dir + "\n");
    }
    fs::remove_all(directory);
}

// Runs body in a forked child and returns the text that it returned, read over a pipe;
// a child that does not finish within the limit is killed and gives "timed out".
std::string run_in_child(const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        // The body runs in the child alone, so a changed user id or environment does not reach the
        // test process.
        std::string text = body();
        ssize_t written = write(pipe_ends[1], text.data(), text.size());
        // _exit skips the exit handlers and buffered output inherited from the test process, which
        // would otherwise run or appear twice. A short write becomes status 1.
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    // While this process held a write end of its own, read would never report the end of the
    // stream after the child is gone.
    close(pipe_ends[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        pollfd ready{pipe_ends[0], POLLIN, 0};
        // The 100 ms limit brings a silent child back to the deadline check below instead of
        // blocking in read.
        if (poll(&ready, 1, 100) > 0) {
            char chunk[256];
            ssize_t count = read(pipe_ends[0], chunk, sizeof chunk);
            if (count <= 0)
                break;
            text.append(chunk, static_cast<size_t>(count));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            text = "timed out";
            break;
        }
    }
    close(pipe_ends[0]);
    std::optional<int> status = wait_with_deadline(pid, 60s);
    // The suffix keeps a crashed or killed child from passing even when it had already sent the
    // expected text.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return text + " (child failed)";
    return text;
}

// With HOME unset, the home directory has to come from the password database, so the test needs a
// user id that is missing there. It uses its own id if that qualifies, or else switches to one as
// root.
TEST_F(PathTemplateTest, HomeWithoutPasswordEntryFails) {
    uid_t uid = getuid();
    if (getpwuid(uid) != nullptr) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to switch to a user id without a password entry";
        // Zero stands for "none found yet"; the loop ends at the first free id from 61000 to
        // 61999.
        uid = 0;
        for (uid_t candidate = 61000; candidate < 62000 && uid == 0; candidate++)
            if (getpwuid(candidate) == nullptr)
                uid = candidate;
        if (uid == 0)
            GTEST_SKIP() << "found no user id without a password entry";
    }
    std::string report = run_in_child([uid] {
        // Once root gives up its id this way it cannot take it back, which is why this happens in
        // a forked child.
        if (getuid() != uid && setuid(uid) != 0)
            return std::string("setuid failed");
        std::string lines;
        // A relative XDG_CACHE_HOME is ignored, so that row needs the home directory and fails
        // like the unset one. The absolute path needs no home directory and succeeds.
        const std::pair<const char*, const char*> rows[] = {
            {"{HOME}", nullptr},      {"a{HOME}", nullptr},
            {"{CACHE_DIR}", nullptr}, {"{CACHE_DIR}", "relative/dir"},
            {"{CACHE_DIR}", "/abs/"},
        };
        for (const auto& [text, xdg] : rows) {
            set_variable("XDG_CACHE_HOME", xdg);
            Result result = expand(text, PATH_BUFFER_SIZE);
            lines += std::string(text) + " " + (result.ok ? "true" : "false") + " '" + result.out +
                     "'\n";
        }
        return lines;
    });
    EXPECT_EQ(report, "{HOME} false ''\n"
                      "a{HOME} false 'a'\n"
                      "{CACHE_DIR} false ''\n"
                      "{CACHE_DIR} false ''\n"
                      "{CACHE_DIR} true '/abs'\n");
}

TEST_F(PathTemplateDeathTest, ValueThatDoesNotFitStops) {
    // The NUL counts here as well: abcde needs 6 bytes and has 5. With ab in front, cd/ also needs
    // 6, although abcd would fit once the slash was gone. A {TIME} with ten digits of seconds, an
    // underscore and at least one more digit takes 12 characters, so 12 bytes are one too few.
    const Case cases[] = {
        {.text = "{TEMP}", .expected = "", .size = 5, .tmpdir = "abcde"},
        // The value must fit as it is, before its slashes go.
        {.text = "ab{TEMP}", .expected = "", .size = 5, .tmpdir = "cd/"},
        {.text = "{HOME}", .expected = "", .size = 4, .home = "/abc"},
        {.text = "{CACHE_DIR}", .expected = "", .size = 5, .xdg = "/abcd"},
        {.text = "{CACHE_DIR}", .expected = "", .size = 5, .home = "/abcd"},
        {.text = "{PID}", .expected = "", .size = 3, .parent = "123"},
        {.text = "{RANDOM}", .expected = "", .size = 3, .random = "abc"},
        {.text = "{RANDOM}", .expected = "", .size = RANDOM_TOKEN_LENGTH},
        {.text = "{TIME_US}", .expected = "", .size = 6},
        {.text = "{TIME}", .expected = "", .size = 12},
        {.text = "{TIME}", .expected = "", .size = 3, .start = "abc"},
        {.text = "{PROGRAM}", .expected = "", .size = 5},
        {.text = "", .expected = "", .size = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "template '" << c.text << "' size " << c.size);
        set_case_variables(c);
        // The statement runs in a child process, so the abort does not end the test and nothing
        // published there is seen here. The empty pattern accepts any error output.
        EXPECT_EXIT(expand(c.text, c.size), testing::KilledBySignal(SIGABRT), "");
        // The expansion for a path that the caller can do without fails instead, within
        // the buffer; a buffer of no bytes still stops.
        if (c.size == 0)
            continue;
        // This call runs in the test process itself: the same row must now return false instead of
        // aborting.
        Result result = expand(c.text, c.size, true);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.guards_intact);
    }
}

TEST_F(PathTemplateDeathTest, ProgramPathThatDoesNotFitStops) {
    // The size leaves no byte for the NUL. {PROGRAM_DIR} stops too, although the directory alone
    // would fit, because the whole path is placed first.
    const size_t size = program_path().size();
    for (const char* text : {"{PROGRAM}", "{PROGRAM_BASE}", "{PROGRAM_DIR}"}) {
        SCOPED_TRACE(text);
        EXPECT_EXIT(expand(text, size), testing::KilledBySignal(SIGABRT), "");
    }
}

TEST_F(PathTemplateDeathTest, ParentThatIsNotAllDigitsStops) {
    // An empty parent counts as given and is refused, not replaced by the own process id. Signs
    // and spaces, which number parsers such as strtol accept, are refused as well, while 0042
    // passes in an earlier test.
    for (const char* parent : {"", "42a", "-1", " 42", "4 2", "+7"}) {
        SCOPED_TRACE(parent);
        setenv("VORLAN_ONEFILE_PARENT", parent, 1);
        EXPECT_EXIT(expand("{PID}", PATH_BUFFER_SIZE), testing::KilledBySignal(SIGABRT), "");
    }
}

} // namespace
