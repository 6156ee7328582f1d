// A launcher killed without its clean-up (SIGKILL, `timeout -s KILL`) takes its
// application with it, and a later run reclaims the directory it left; what is not a
// dead run's directory stays.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

constexpr mode_t LIVE_RUN_MARK = 01000;

class ReclaimTest : public LauncherTest {
  protected:
    // A directory of the unpack form, as a run leaves it, with a file.
    std::string plant_directory(const std::string& name, mode_t mode) const {
        std::string path = tmpdir() + "/" + name;
        write_tree(path, {file_entry("data", "left behind")});
        chmod(path.c_str(), mode);
        return path;
    }
    // A run that lasts long enough for its reclaiming to finish.
    Outcome run_once(const std::string& launcher) const {
        Command command = launcher_command(launcher);
        command.env["PROBE_SLEEP_MS"] = "1000";
        return run(command);
    }
    std::vector<std::string> unpack_directories() const {
        std::vector<std::string> found;
        for (const auto& name : tmpdir_leftovers()) {
            if (std::regex_match(name, std::regex(UNPACK_NAME_PATTERN)))
                found.push_back(name);
        }
        return found;
    }
};

TEST_F(ReclaimTest, KilledLauncherTakesItsApplicationAndTheNextRunReclaimsItsDirectory) {
    struct Case {
        const char* name;
        bool by_timeout;
    };
    // timeout --foreground kills the launcher alone, not its process group.
    const Case cases[] = {{"kill -9", false}, {"timeout -s KILL", true}};
    std::string launcher = build_probe_launcher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.by_timeout && access("/usr/bin/timeout", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/timeout";
        std::string report = work(std::string("report-") + (c.by_timeout ? "t" : "k"));
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = report;
        command.env["PROBE_SLEEP_MS"] = "60000";
        command.ready_pipe = true;
        if (c.by_timeout) {
            command.program = "/usr/bin/timeout";
            command.argv = {"timeout", "--foreground", "-s", "KILL", "2", launcher};
        }
        Process process(command);
        ASSERT_TRUE(process.wait_ready());
        pid_t child = read_report(report).pid;
        if (!c.by_timeout)
            process.signal(SIGKILL);
        Outcome outcome = process.wait(30s);

        // timeout reports the kill it sent as 137 or, with --foreground, as 124.
        bool killed = outcome.term_signal() == SIGKILL ||
                      (c.by_timeout && (outcome.exit_code() == 124 || outcome.exit_code() == 137));
        EXPECT_TRUE(killed) << outcome.describe();
        EXPECT_TRUE(wait_until_gone(child, 10s)) << "the application outlived its launcher";
        ASSERT_EQ(unpack_directories().size(), 1u) << "the killed run left its directory";

        Outcome next = run_once(launcher);

        EXPECT_EQ(next.exit_code(), 0) << next.describe();
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(ReclaimTest, WhatIsNoDeadRunsDirectoryStays) {
    std::string launcher = build_probe_launcher();
    // A live run in the background, whose directory the next run sees.
    std::string report = work("report");
    Command live_command = launcher_command(launcher);
    live_command.env["PROBE_REPORT"] = report;
    live_command.env["PROBE_SLEEP_MS"] = "60000";
    live_command.ready_pipe = true;
    Process live(live_command);
    ASSERT_TRUE(live.wait_ready());
    std::string live_directory = read_report(report).exe_directory();
    // Older launchers' directories, with no mark: of a live process's id and of a dead one.
    std::string old_live =
        plant_directory("onefile_" + std::to_string(getpid()) + "_123456_AAAAAAAAAAA", 0700);
    std::string old_dead = plant_directory("onefile_4194000_123456_BBBBBBBBBBB", 0700);
    // A marked directory of another name form, a file and a link of the form, the link
    // to a marked directory.
    std::string odd = plant_directory("onefile_1_12345_CCCCCCCCCCC", 0700 | LIVE_RUN_MARK);
    std::string target = plant_directory("target", 0700 | LIVE_RUN_MARK);
    ASSERT_EQ(symlink(target.c_str(), (tmpdir() + "/onefile_2_123456_DDDDDDDDDDD").c_str()), 0);
    write_file(tmpdir() + "/onefile_3_123456_EEEEEEEEEEE", "a file", 0600 | LIVE_RUN_MARK);
    std::vector<std::string> before = tmpdir_leftovers();
    // A dead run's directory beside them shows that the run did reclaim.
    std::string dead = plant_directory("onefile_4_123456_HHHHHHHHHHH", 0700 | LIVE_RUN_MARK);

    Outcome outcome = run_once(launcher);

    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_FALSE(path_exists(dead));
    EXPECT_EQ(tmpdir_leftovers(), before);
    for (const auto& directory : {old_live, old_dead, odd, target}) {
        SCOPED_TRACE(directory);
        EXPECT_EQ(read_file(directory + "/data"), "left behind");
    }
    EXPECT_TRUE(path_exists(live_directory + "/probe"));
    live.signal(SIGTERM);
    live.wait(30s);
}

// Root only: a live run in another pid namespace sharing the temporary directory,
// another user's dead run, and a mount on a name of the form.
TEST_F(ReclaimTest, OtherNamespacesUsersAndMountsAreLeft) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another pid namespace, another user and a mount need root";
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/unshare";
    std::string launcher = build_probe_launcher();
    std::string report = work("report");
    Command live_command = launcher_command(launcher);
    live_command.program = "/usr/bin/unshare";
    live_command.argv = {"unshare", "--pid", "--fork", launcher};
    live_command.env["PROBE_REPORT"] = report;
    live_command.env["PROBE_SLEEP_MS"] = "60000";
    live_command.ready_pipe = true;
    Process live(live_command);
    ASSERT_TRUE(live.wait_ready());
    std::string live_directory = read_report(report).exe_directory();
    std::string foreign = plant_directory("onefile_5_123456_FFFFFFFFFFF", 0700 | LIVE_RUN_MARK);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    std::string mounted = plant_directory("onefile_6_123456_GGGGGGGGGGG", 0700);
    TmpfsMount mount(mounted, "size=1m");
    if (!mount.mounted())
        GTEST_SKIP() << "no tmpfs: " << mount.error();
    write_file(mounted + "/data", "left behind");
    chmod(mounted.c_str(), 0700 | LIVE_RUN_MARK);
    std::vector<std::string> before = tmpdir_leftovers();
    std::string dead = plant_directory("onefile_7_123456_HHHHHHHHHHH", 0700 | LIVE_RUN_MARK);

    Outcome outcome = run_once(launcher);

    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_FALSE(path_exists(dead));
    EXPECT_EQ(tmpdir_leftovers(), before);
    EXPECT_TRUE(path_exists(live_directory + "/probe"));
    EXPECT_EQ(read_file(foreign + "/data"), "left behind");
    EXPECT_EQ(read_file(mounted + "/data"), "left behind");
    live.signal_group(SIGKILL);
    live.wait(30s);
}

} // namespace
} // namespace e2e
