// The wait on kernels without pidfds, where the launcher waits in waitpid itself with the
// termination signals unblocked for the wait: it must still hand on the child's code and
// act on a termination signal while the child runs. And a poll of the grace period that
// fails.

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class WaitTest : public LauncherTest {
  protected:
    // How a launcher ended that was sent SIGTERM while its child, which ignores it,
    // slept: the launcher's outcome, the time from the signal to its end, and the child.
    struct TerminatedRun {
        Outcome outcome;
        Clock::duration elapsed;
        pid_t child;
    };

    // A probe launcher with the fault shim set to faults.
    Command shim_command(const std::map<std::string, std::string>& faults) const {
        Command command = launcher_command(build_probe_launcher());
        command.preload_shim = true;
        command.env.insert(faults.begin(), faults.end());
        command.env["PROBE_REPORT"] = work("report");
        return command;
    }

    TerminatedRun
    terminate_while_the_child_ignores_it(const std::map<std::string, std::string>& faults) const {
        Command command = shim_command(faults);
        command.env["PROBE_IGNORE"] = "TERM";
        command.env["PROBE_SLEEP_MS"] = "60000";
        command.ready_pipe = true;
        Process process(command);
        if (!process.wait_ready())
            throw std::runtime_error("the probe did not say ready");
        ProbeReport child = read_report(work("report"));

        auto start = Clock::now();
        process.signal(SIGTERM);
        Outcome outcome = process.wait(20s);
        return {outcome, Clock::now() - start, child.pid};
    }
};

const std::map<std::string, std::string> WITHOUT_PIDFDS = {{"FAULT_PIDFD_OPEN", "ENOSYS"}};

TEST_F(WaitTest, WithoutPidfdsTheChildsCodeIsHandedOn) {
    Command command = shim_command(WITHOUT_PIDFDS);
    command.env["PROBE_EXIT"] = "7";
    Outcome outcome = run(command);
    EXPECT_EQ(outcome.exit_code(), 7) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

TEST_F(WaitTest, WithoutPidfdsATerminationSignalGivesTheGraceThenKills) {
    TerminatedRun ended = terminate_while_the_child_ignores_it(WITHOUT_PIDFDS);
    EXPECT_EQ(ended.outcome.exit_code(), 0) << ended.outcome.describe();
    EXPECT_EQ(ended.outcome.err, "");
    EXPECT_GE(ended.elapsed, 4500ms);
    EXPECT_LT(ended.elapsed, 10s);
    EXPECT_TRUE(wait_until_gone(ended.child, 5s));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

// A poll of the grace period that fails for an unexpected reason is reported, and the
// child is killed at once instead of being given the rest of the grace.
TEST_F(WaitTest, FailedPollIsReportedAndTheChildKilledAtOnce) {
    TerminatedRun ended = terminate_while_the_child_ignores_it({{"FAULT_POLL_CHILD", "EINVAL:1"}});
    EXPECT_EQ(ended.outcome.exit_code(), 0) << ended.outcome.describe();
    EXPECT_EQ(ended.outcome.err, "waitpid: Invalid argument\n");
    EXPECT_LT(ended.elapsed, 3s);
    EXPECT_TRUE(wait_until_gone(ended.child, 5s));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

} // namespace
} // namespace e2e
