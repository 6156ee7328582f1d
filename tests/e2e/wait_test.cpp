// The wait on kernels without pidfds, where the launcher waits in waitpid itself with the
// termination signals unblocked for the wait: it must still hand on the child's code and
// act on a termination signal while the child runs. And a poll of the grace period that
// fails.

#include <errno.h>

#include <algorithm>
#include <chrono>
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

    // A probe launcher under strace with the faults inject, logged to trace().
    Command faulty_command(const std::vector<std::string>& inject) const {
        Command command = launcher_command(build_probe_launcher());
        command.strace = Strace{inject, {}, false, trace()};
        command.env["PROBE_REPORT"] = work("report");
        return command;
    }

    std::string trace() const {
        return work("trace");
    }

    // Expects the log to show the call named name failing by injection, which is what
    // sends the launcher down the path under test.
    void expect_injected(const std::string& name) const {
        std::vector<TracedCall> calls = read_strace_log(trace());
        auto injected = std::find_if(calls.begin(), calls.end(), [&](const TracedCall& call) {
            return call.name == name && call.line.find("(INJECTED)") != std::string::npos;
        });
        EXPECT_NE(injected, calls.end()) << "no injected " << name << " in the log";
    }

    TerminatedRun
    terminate_while_the_child_ignores_it(const std::vector<std::string>& inject) const {
        Command command = faulty_command(inject);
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

// As on kernels before 5.3.
const std::vector<std::string> WITHOUT_PIDFDS = {"pidfd_open:error=ENOSYS"};

TEST_F(WaitTest, WithoutPidfdsTheChildsCodeIsHandedOn) {
    Command command = faulty_command(WITHOUT_PIDFDS);
    command.env["PROBE_EXIT"] = "7";
    Outcome outcome = run(command);
    EXPECT_EQ(outcome.exit_code(), 7) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    expect_injected("pidfd_open");
}

TEST_F(WaitTest, WithoutPidfdsATerminationSignalGivesTheGraceThenKills) {
    TerminatedRun ended = terminate_while_the_child_ignores_it(WITHOUT_PIDFDS);
    EXPECT_EQ(ended.outcome.term_signal(), SIGTERM) << ended.outcome.describe();
    EXPECT_EQ(ended.outcome.err, "");
    EXPECT_GE(ended.elapsed, 4500ms);
    EXPECT_LT(ended.elapsed, 10s);
    EXPECT_TRUE(wait_until_gone(ended.child, 5s));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    expect_injected("pidfd_open");
}

// A poll of the grace period that fails for an unexpected reason is reported, and the
// child is killed at once instead of being given the rest of the grace.
TEST_F(WaitTest, FailedPollIsReportedAndTheChildKilledAtOnce) {
    // The signal comes while the launcher waits on the child's pidfd, so the grace
    // period's first poll is its first waitpid (wait4).
    TerminatedRun ended = terminate_while_the_child_ignores_it({"wait4:error=EINVAL:when=1"});
    // The launcher killed the child, so it ends by the signal that asked it to stop.
    EXPECT_EQ(ended.outcome.term_signal(), SIGTERM) << ended.outcome.describe();
    EXPECT_EQ(ended.outcome.err, "waitpid: " + launcher_error_text(EINVAL) + "\n");
    EXPECT_LT(ended.elapsed, 3s);
    EXPECT_TRUE(wait_until_gone(ended.child, 5s));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    expect_injected("wait4");
}

} // namespace
} // namespace e2e
