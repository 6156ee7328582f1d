// The wait on kernels without pidfds, where the launcher waits in waitpid itself with the
// termination signals unblocked for the wait: it must still hand on the child's code and
// act on a termination signal while the child runs. And a poll of the grace period that
// fails.

#include <chrono>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class WaitTest : public LauncherTest {
  protected:
    Command command_without_pidfds(const std::string& launcher) const {
        Command command = launcher_command(launcher);
        command.preload_shim = true;
        command.env["FAULT_PIDFD_OPEN"] = "ENOSYS";
        command.env["PROBE_REPORT"] = work("report");
        return command;
    }
};

TEST_F(WaitTest, WithoutPidfdsTheChildsCodeIsHandedOn) {
    Command command = command_without_pidfds(build_probe_launcher());
    command.env["PROBE_EXIT"] = "7";
    Outcome outcome = run(command);
    EXPECT_EQ(outcome.exit_code(), 7) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

TEST_F(WaitTest, WithoutPidfdsATerminationSignalGivesTheGraceThenKills) {
    Command command = command_without_pidfds(build_probe_launcher());
    command.env["PROBE_IGNORE"] = "TERM";
    command.env["PROBE_SLEEP_MS"] = "60000";
    command.ready_pipe = true;
    Process process(command);
    ASSERT_TRUE(process.wait_ready());
    ProbeReport child = read_report(work("report"));

    auto start = Clock::now();
    process.signal(SIGTERM);
    Outcome outcome = process.wait(20s);
    auto elapsed = Clock::now() - start;

    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 10s);
    EXPECT_TRUE(wait_until_gone(child.pid, 5s));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

// A poll of the grace period that fails for an unexpected reason is reported, and the
// child is killed at once instead of being given the rest of the grace.
TEST_F(WaitTest, FailedPollIsReportedAndTheChildKilledAtOnce) {
    Command command = launcher_command(build_probe_launcher());
    command.preload_shim = true;
    command.env["FAULT_POLL_CHILD"] = "EINVAL:1";
    command.env["PROBE_REPORT"] = work("report");
    command.env["PROBE_IGNORE"] = "TERM";
    command.env["PROBE_SLEEP_MS"] = "60000";
    command.ready_pipe = true;
    Process process(command);
    ASSERT_TRUE(process.wait_ready());
    ProbeReport child = read_report(work("report"));

    auto start = Clock::now();
    process.signal(SIGTERM);
    Outcome outcome = process.wait(20s);
    auto elapsed = Clock::now() - start;

    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(outcome.err, "waitpid: Invalid argument\n");
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(wait_until_gone(child.pid, 5s));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

} // namespace
} // namespace e2e
