// What the child program learns from the launcher: the VORLAN_ variables that name its
// unpack directory and its origin, and the command line it was started with.

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;

// An empty text has to be refused on its own: find_first_not_of finds nothing in it and returns
// npos, so an unset variable read as "" would otherwise pass for a number.
bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Both checks are needed. The stale value "stale/token" used below is itself 11 characters long,
// so only the alphabet, which has no '/', turns it down.
bool is_random_token(const std::string& text) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    return text.size() == 11 && text.find_first_not_of(alphabet) == std::string::npos;
}

// Resolves symbolic links, as the kernel does for /proc/self/exe, so that expected and reported
// paths compare equal even if the work directory is reached through a link. It throws when path
// does not exist, so the file must still be there when this is called.
std::string canonical(const std::string& path) {
    return std::filesystem::canonical(path).string();
}

// The unpack directory that the protocol variables of a report reproduce, below parent
// (which ends in '/').
std::string protocol_directory(const ProbeReport& seen, const std::string& parent) {
    // With parent "/tmp/", process id 1234 and time 000042 this gives "/tmp/onefile_1234_000042_"
    // followed by the token. A variable that is missing shows up as "<unset>" in the failed
    // comparison instead of throwing.
    return parent + "onefile_" + seen.getenv("VORLAN_ONEFILE_PARENT").value_or("<unset>") + "_" +
           seen.getenv("VORLAN_ONEFILE_TIME_US").value_or("<unset>") + "_" +
           seen.getenv("VORLAN_ONEFILE_RANDOM").value_or("<unset>");
}

// Removes what a launcher of process id pid left directly below parent (which ends in
// '/') and returns the names, so a failed run in a shared directory leaves nothing behind.
std::vector<std::string> take_strays(const std::string& parent, pid_t pid) {
    // The closing '_' keeps process 12 from claiming the directories of process 123.
    std::string prefix = "onefile_" + std::to_string(pid) + "_";
    std::vector<std::string> strays;
    for (const auto& name : list_directory(parent)) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
            remove_tree(parent + name);
            strays.push_back(name);
        }
    }
    return strays;
}

class EnvironmentTest : public LauncherTest {};

// The child's report is checked in two ways: each variable against what is known from outside,
// such as the process id, and the variables joined together against the path the child really ran
// from.
TEST_F(EnvironmentTest, ChildFindsFreshProtocolValuesThatNameItsUnpackDirectory) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> inherited;
    };
    // The stale values cannot come out of a run of their own: a token with '/', a time
    // that is no number, a parent id that the expansion would refuse.
    const Case cases[] = {
        {"nothing inherited", {}},
        {"values of another run",
         {{"VORLAN_ONEFILE_RANDOM", "stale/token"},
          {"VORLAN_ONEFILE_TIME_US", "stale"},
          {"VORLAN_ONEFILE_START", "1700000000_7301"},
          {"VORLAN_ONEFILE_PARENT", "1"}}},
        {"parent that is no number, stale origin",
         {{"VORLAN_ONEFILE_PARENT", "not a number"},
          {"VORLAN_ONEFILE_DIRECTORY", "/stale/directory"},
          {"VORLAN_ORIGINAL_ARGV0", "stale-name"}}},
    };
    std::string launcher = build_probe_launcher();
    std::string report = work("report");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command command = launcher_command(launcher);
        // Inserting into a map leaves keys that are already there as they are, so an inherited
        // value only takes effect for a name that launcher_command has not set.
        command.env.insert(c.inherited.begin(), c.inherited.end());
        command.env["PROBE_REPORT"] = report;

        RunResult result = run_with_pid(command);

        // The rows share one report path. Going on after a failed run could read the report of the
        // row before and judge this row by it.
        ASSERT_EQ(result.outcome.exit_code(), 0) << result.outcome.describe();
        EXPECT_EQ(result.outcome.out, "");
        EXPECT_EQ(result.outcome.err, "");
        ProbeReport seen = read_report(report);
        EXPECT_EQ(seen.getenv("VORLAN_ONEFILE_PARENT"), std::to_string(result.pid));
        // The process that was started is itself the direct parent of the child, so the id in the
        // variable, the child's parent id and the id seen from here must all agree.
        EXPECT_EQ(seen.ppid, result.pid);
        std::string time_us = seen.getenv("VORLAN_ONEFILE_TIME_US").value_or("");
        // The width is fixed: 42 microseconds must arrive as 000042, because the text is part of
        // the directory's name and has to reproduce it exactly.
        EXPECT_TRUE(all_digits(time_us) && time_us.size() == 6) << time_us;
        std::string token = seen.getenv("VORLAN_ONEFILE_RANDOM").value_or("");
        EXPECT_TRUE(is_random_token(token)) << token;
        // This variable must be gone from the child's environment, also in the row that passes in
        // "1700000000_7301".
        EXPECT_EQ(seen.getenv("VORLAN_ONEFILE_START"), std::nullopt);
        EXPECT_EQ(seen.exe, protocol_directory(seen, tmpdir() + "/") + "/probe");
        // The origin is the directory that holds the launcher, not the one it unpacked into, and
        // it replaces an inherited "/stale/directory".
        EXPECT_EQ(seen.getenv("VORLAN_ONEFILE_DIRECTORY"), canonical(work("")));
        EXPECT_EQ(seen.getenv("VORLAN_ORIGINAL_ARGV0"), launcher);
        EXPECT_FALSE(path_exists(seen.exe_directory()));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(EnvironmentTest, TemporaryDirectoryDecidesWhereTheUnpackDirectoryLies) {
    struct Case {
        const char* name;
        // nullopt leaves the variable out of the environment, whereas "" sets it to an empty
        // value; the two are separate rows.
        std::optional<std::string> tmpdir;
        std::string parent; // of the unpack directory, with a trailing '/'
    };
    const Case cases[] = {
        {"TMPDIR set", tmpdir(), tmpdir() + "/"},
        {"TMPDIR with trailing slashes", tmpdir() + "///", tmpdir() + "/"},
        {"TMPDIR unset", std::nullopt, "/tmp/"},
        // As for the C library's own temporary files: taken literally, an empty value
        // would put the unpack directory below the root.
        {"TMPDIR empty", "", "/tmp/"},
    };
    std::string launcher = build_probe_launcher();
    std::string report = work("report");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command command = launcher_command(launcher);
        // The prepared environment may already hold TMPDIR, so it is taken out first; otherwise
        // the unset row would run with that value.
        command.env.erase("TMPDIR");
        if (c.tmpdir) {
            command.env["TMPDIR"] = *c.tmpdir;
        }
        command.env["PROBE_REPORT"] = report;

        RunResult result = run_with_pid(command);

        // This comes before the assertion below, which leaves the test on failure: two rows unpack
        // in the shared /tmp, and strays would stay there. Selecting by process id spares the
        // directories of other launchers running at the same time.
        EXPECT_EQ(take_strays(c.parent, result.pid), std::vector<std::string>{});
        ASSERT_EQ(result.outcome.exit_code(), 0) << result.outcome.describe();
        ProbeReport seen = read_report(report);
        EXPECT_EQ(seen.getenv("VORLAN_ONEFILE_PARENT"), std::to_string(result.pid));
        // For the row with "///" this also demands that the trailing slashes shrink to a single
        // one in the path the child runs from.
        EXPECT_EQ(seen.exe, protocol_directory(seen, c.parent) + "/probe");
        // TMPDIR is handed on as it was given.
        EXPECT_EQ(seen.getenv("TMPDIR"), c.tmpdir);
    }
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

// The launcher finds its own path in /proc/self/exe. Without /proc (a chroot or a
// container that does not mount it) the run stops before anything is written, saying
// what it could not read.
TEST_F(EnvironmentTest, WithoutProcTheRunStopsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::optional<Strace> strace;
        std::vector<std::string> covered;
    };
    const Case cases[] = {
        {"the link cannot be read", Strace{{"readlink:error=ENOENT"}, {}, false, {}}, {}},
        // Last: the row that only root can arrange.
        {"no /proc mounted", std::nullopt, {"/proc"}},
    };
    std::string launcher = build_probe_launcher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP returns from the whole test, not just from this round of the loop, so a row
        // placed after the one that needs root would not run for other users.
        if (!c.covered.empty() && geteuid() != 0) {
            GTEST_SKIP() << "covering /proc needs a mount namespace, which needs root";
        }
        std::string report = work("report");
        Command command = launcher_command(launcher);
        // No such directory exists, so a launcher that went on to unpack before reading its own
        // path would not get by unnoticed: either the message would differ or something would
        // appear below tmpdir().
        command.env["TMPDIR"] = tmpdir() + "/missing";
        command.env["PROBE_REPORT"] = report;
        command.strace = c.strace;
        command.covered_directories = c.covered;

        Outcome outcome = run(command);

        EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
        // Both rows expect ENOENT, since looking up the link below a covered /proc finds nothing
        // either. The wording comes from launcher_error_text because C libraries phrase the same
        // error differently.
        EXPECT_EQ(outcome.err, "Error, couldn't read the launcher's own path (/proc/self/exe): " +
                                   launcher_error_text(ENOENT) + "\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(path_exists(report));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(EnvironmentTest, ArgumentsReachTheChildUnchanged) {
    // The list holds options a launcher might be tempted to take for itself, empty and blank
    // arguments, control characters, and bytes that are not valid UTF-8: in "\xc3\x28" the second
    // byte cannot continue the first.
    const std::vector<std::string> args = {
        "-x", "--help",    "-h",       "--version", "",   " ", "two words",
        "\t", "line\nend", "\xff\xfe", "\xc3\x28",  "--", "-", "%41",
    };
    std::string launcher = build_probe_launcher();
    std::string report = work("report");
    Command command = launcher_command(launcher, args);
    command.env["PROBE_REPORT"] = report;

    Outcome outcome = run(command);

    ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    ProbeReport seen = read_report(report);
    // The child's argument 0 is the launcher's resolved path; the name it was started by travels
    // separately in VORLAN_ORIGINAL_ARGV0.
    std::vector<std::string> expected = {canonical(launcher)};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(seen.argv, expected);
    EXPECT_EQ(seen.getenv("VORLAN_ORIGINAL_ARGV0"), launcher);
}

// However the launcher is named, the child must get the same resolved argument 0 and the same
// directory; only VORLAN_ORIGINAL_ARGV0 varies from row to row.
TEST_F(EnvironmentTest, NameStartedByGivesOriginalArgumentZeroAndTheRealDirectory) {
    std::string launcher = build_probe_launcher();
    std::string links = work("links");
    std::filesystem::create_directory(links);
    // A relative link target is resolved from the directory of the link, so "../launcher" leads
    // from links back to the work directory. This, like the relative rows below, relies on the
    // built file being called "launcher".
    std::filesystem::create_symlink("../launcher", links + "/run-me");
    struct Case {
        const char* name;
        std::string program;
        std::string argv0;
        std::string cwd;
    };
    const Case cases[] = {
        {"absolute path", launcher, launcher, ""},
        {"relative name", "./launcher", "./launcher", work("")},
        {"name without a slash", "launcher", "launcher", work("")},
        {"absolute symbolic link", links + "/run-me", links + "/run-me", ""},
        {"relative symbolic link", "run-me", "run-me", links},
        {"relative path through a symbolic link", "links/run-me", "links/run-me", work("")},
        {"argument 0 unrelated to the path", launcher, "any name at all", ""},
    };
    std::string report = work("report");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command command = launcher_command(launcher, {"arg"});
        // The path to execute and argument 0 are set separately, as exec allows, which is what
        // makes the last row possible.
        command.program = c.program;
        command.argv[0] = c.argv0;
        command.cwd = c.cwd;
        command.env["PROBE_REPORT"] = report;

        Outcome outcome = run(command);

        ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
        ProbeReport seen = read_report(report);
        EXPECT_EQ(seen.argv, (std::vector<std::string>{canonical(launcher), "arg"}));
        EXPECT_EQ(seen.getenv("VORLAN_ORIGINAL_ARGV0"), c.argv0);
        // For the rows that go through links/run-me this is the directory of the link's target,
        // not links itself.
        EXPECT_EQ(seen.getenv("VORLAN_ONEFILE_DIRECTORY"), canonical(work("")));
    }
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

TEST_F(EnvironmentTest, LauncherInTheRootDirectoryHasRootAsItsDirectory) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may place a launcher in /";
    }
    std::string launcher = build_probe_launcher();
    std::string copy = "/onefile_e2e_XXXXXX";
    // mkstemp overwrites the X's in place, so from here on copy holds the real name. It also
    // creates the file, which reserves the name in the shared root directory.
    int fd = mkstemp(copy.data());
    ASSERT_GE(fd, 0) << "mkstemp " << copy;
    // Linux refuses to execute a file that is open for writing (ETXTBSY), so the descriptor must
    // not stay open until the run.
    close(fd);
    // A destructor does the removal so that the file also goes when a failed assertion below
    // leaves the test early.
    struct Remove {
        std::string path;
        ~Remove() {
            unlink(path.c_str());
        }
    } remove{copy};
    // The mode matters because mkstemp creates files as 0600, which cannot be executed.
    write_file(copy, read_file(launcher), 0755);
    std::string report = work("report");
    Command command = launcher_command(copy);
    command.env["PROBE_REPORT"] = report;

    Outcome outcome = run(command);

    ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
    ProbeReport seen = read_report(report);
    // Cutting the last component off a path such as "/name" leaves an empty string, so the root
    // needs to come out as "/" explicitly.
    EXPECT_EQ(seen.getenv("VORLAN_ONEFILE_DIRECTORY"), "/");
    EXPECT_EQ(seen.argv, std::vector<std::string>{copy});
    EXPECT_EQ(seen.getenv("VORLAN_ORIGINAL_ARGV0"), copy);
}

TEST_F(EnvironmentTest, EmptyArgumentVectorGivesTheChildOnlyTheProgramPath) {
    std::string launcher = build_probe_launcher();
    std::string report = work("report");
    Command command = launcher_command(launcher);
    // Depending on the kernel, the launcher then sees no arguments at all or a single empty one
    // put in by exec; the expectations below hold for both.
    command.argv.clear();
    command.env["PROBE_REPORT"] = report;

    Outcome outcome = run(command);

    ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    ProbeReport seen = read_report(report);
    EXPECT_EQ(seen.argv, std::vector<std::string>{canonical(launcher)});
    // The variable must be present and empty; a missing one would read as nullopt and fail here.
    EXPECT_EQ(seen.getenv("VORLAN_ORIGINAL_ARGV0"), "");
    EXPECT_EQ(seen.getenv("VORLAN_ONEFILE_DIRECTORY"), canonical(work("")));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

} // namespace
} // namespace e2e
