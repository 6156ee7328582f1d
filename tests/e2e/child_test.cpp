// The child program as the launcher starts it: its exit code handed on, the failures of
// its launch with their messages, and the setting it shares with the launcher.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;

class ChildTest : public LauncherTest {};

TEST_F(ChildTest, LauncherHandsOnHowTheChildEnded) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<int> ignored_signals; // of the launcher, as it is started
        int signal_to_child;              // sent once the child is ready; 0 for none
        int exit_code;
    };
    const Case cases[] = {
        {"exits 0", {{"PROBE_EXIT", "0"}}, {}, 0, 0},
        {"exits 1", {{"PROBE_EXIT", "1"}}, {}, 0, 1},
        {"exits 2", {{"PROBE_EXIT", "2"}}, {}, 0, 2},
        {"exits 255", {{"PROBE_EXIT", "255"}}, {}, 0, 255},
        {"ended by SIGSEGV", {{"PROBE_RAISE", "SEGV"}}, {}, 0, 128 + SIGSEGV},
        {"ended by SIGTERM sent to it alone",
         {{"PROBE_SLEEP_MS", "60000"}},
         {},
         SIGTERM,
         128 + SIGTERM},
        // Left as inherited, the system would collect the child and its code would be lost.
        {"SIGCHLD inherited as ignored", {{"PROBE_EXIT", "7"}}, {SIGCHLD}, 0, 7},
    };
    std::string launcher = build_probe_launcher();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string report = work("report" + std::to_string(++index));
        Command command = launcher_command(launcher);
        command.env.insert(c.env.begin(), c.env.end());
        command.env["PROBE_REPORT"] = report;
        command.ignored_signals = c.ignored_signals;
        command.ready_pipe = true;

        Process process(command);
        ASSERT_TRUE(process.wait_ready());
        pid_t child = read_report(report).pid;
        if (c.signal_to_child != 0) {
            ASSERT_EQ(kill(child, c.signal_to_child), 0);
        }
        Outcome outcome = process.wait();

        EXPECT_EQ(outcome.exit_code(), c.exit_code) << outcome.describe();
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(wait_until_gone(child));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(ChildTest, FailedLaunchIsReportedWithTheSystemsTextAndLeavesNothing) {
    struct Case {
        const char* name;
        std::string blob;
        std::vector<std::string> inject;
        std::string message;
        // A failed fork removes the unpack directory before it reports; a failed exec
        // reports from the child process while the directory still exists.
        const char* directory_at_message;
    };
    const std::string probe = read_file(probe_path());
    const Case cases[] = {
        {"payload without entries",
         BlobWriter().finish(),
         {},
         "Error, couldn't launch child (exec): " + launcher_error_text(ENOENT) + "\n",
         "never made"},
        {"first entry without the executable flag",
         BlobWriter().file("probe", probe).finish(),
         {},
         "Error, couldn't launch child (exec): " + launcher_error_text(EACCES) + "\n",
         "present"},
        {"first entry is no program",
         BlobWriter().file("program", "\x01\x02\x03 no program\n", FLAG_EXECUTABLE).finish(),
         {},
         "Error, couldn't launch child (exec): " + launcher_error_text(ENOEXEC) + "\n",
         "present"},
        {"fork fails",
         BlobWriter().probe().finish(),
         {"fork:error=EAGAIN"},
         "Error, couldn't launch child (fork): " + launcher_error_text(EAGAIN) + "\n",
         "removed"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++index;
        // A compressed launcher is made from a checked blob, and a blob without entries
        // is refused.
        if (compressed_launchers() && c.blob == BlobWriter().finish())
            continue;
        std::string launcher = build_launcher(c.blob, work("launcher" + std::to_string(index)));
        std::string report = work("report" + std::to_string(index));
        std::string log = work("trace" + std::to_string(index));
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = report;
        command.strace = Strace{c.inject, {"mkdir", "rmdir", "writev"}, true, log};

        Outcome outcome = run(command);

        EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.message);
        EXPECT_FALSE(path_exists(report)) << "the child program ran";
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        EXPECT_EQ(unpack_directory_at_message(read_strace_log(log)), c.directory_at_message);
    }
}

std::vector<std::string> exec_attempts(int failing, const char* then) {
    std::vector<std::string> calls(static_cast<size_t>(failing), "execve fail");
    calls.push_back(then);
    return calls;
}

TEST_F(ChildTest, BusyProgramFileIsTriedAgainEveryHundredMillisecondsUpToTenTimes) {
    struct Case {
        const char* inject;
        // The child process's calls in order: "execve fail|pass", "report" (the message).
        std::vector<std::string> events;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {"execve:error=ETXTBSY", exec_attempts(10, "report"), 2,
         "Error, couldn't launch child (exec): " + launcher_error_text(ETXTBSY) + "\n"},
        {"execve:error=ETXTBSY:when=1..3", exec_attempts(3, "execve pass"), 5, ""},
    };
    std::string launcher = build_probe_launcher();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inject);
        std::string log = work("trace" + std::to_string(++index));
        Command command = launcher_command(launcher);
        command.env["PROBE_EXIT"] = "5";
        command.strace = Strace{{c.inject}, {"writev"}, true, log};

        Process process(command);
        Outcome outcome = process.wait();

        EXPECT_EQ(outcome.exit_code(), c.exit_code) << outcome.describe();
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        // The launcher's own exec by strace is not one of the attempts.
        std::vector<TracedCall> events;
        for (const auto& call : read_strace_log(log)) {
            if (call.pid != process.pid() && (call.name == "execve" || call.name == "writev")) {
                events.push_back(call);
            }
        }
        std::vector<std::string> seen;
        for (const auto& event : events) {
            if (event.name == "writev") {
                seen.push_back("report");
            } else {
                seen.push_back(event.line.find("= -1 ETXTBSY") != std::string::npos
                                   ? "execve fail"
                                   : "execve pass");
            }
        }
        EXPECT_EQ(seen, c.events);
        // Every busy attempt is followed by its sleep, the last one included.
        for (size_t i = 1; i < events.size(); ++i) {
            SCOPED_TRACE("gap before event " + std::to_string(i));
            EXPECT_GE(events[i].time_us - events[i - 1].time_us, 90'000);
        }
    }
}

TEST_F(ChildTest, TerminationSignalBeforeTheExecEndsTheChildProcessByDefault) {
    struct Case {
        const char* signal_name;
        int sig;
    };
    // Raised in the child process alone, at its first system call after the fork (the C
    // library asks for the new thread's id), while the launcher still blocks the signal
    // there: it must reach a default action, not the launcher's handler, once the mask
    // is restored, so no child program starts.
    const Case cases[] = {{"TERM", SIGTERM}, {"INT", SIGINT}};
    std::string launcher = build_probe_launcher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal_name);
        std::string report = work("report." + std::string(c.signal_name));
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = report;
        command.strace =
            Strace{{"gettid:signal=SIG" + std::string(c.signal_name) + ":when=1"}, {}, true, {}};

        Outcome outcome = run(command);

        EXPECT_EQ(outcome.exit_code(), 128 + c.sig) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
        EXPECT_FALSE(path_exists(report)) << "the child program ran";
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(ChildTest, ChildSharesTheLaunchersDescriptorsDirectoryGroupAndLimits) {
    // Entries beyond the program, so that a file left open by the unpacking would show.
    std::string launcher =
        build_launcher(BlobWriter().probe().file("data/one", "1").file("data/two", "2").finish(),
                       work("launcher"));
    std::string kept_path = work("kept descriptor");
    write_file(kept_path, "");
    int kept = open(kept_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 3);
    std::string cwd = work("working directory");
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    std::string report = work("report");
    Command command = launcher_command(launcher);
    command.env["PROBE_REPORT"] = report;
    command.cwd = cwd;
    command.inherited_fds = {kept};
    command.umask = 027;
    command.nofile_soft_limit = 200;

    Process process(command);
    Outcome outcome = process.wait();
    close(kept);

    ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
    ProbeReport seen = read_report(report);
    std::set<int> numbers;
    for (const auto& [number, target] : seen.fds) {
        numbers.insert(number);
    }
    // Nothing of the launcher's own: no child descriptor, no random source, no payload file.
    EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, kept}));
    EXPECT_EQ(seen.fds[0], "/dev/null");
    EXPECT_EQ(seen.fds[1].rfind("pipe:", 0), 0u) << seen.fds[1];
    EXPECT_EQ(seen.fds[2].rfind("pipe:", 0), 0u) << seen.fds[2];
    EXPECT_NE(seen.fds[1], seen.fds[2]);
    EXPECT_EQ(seen.fds[kept], kept_path);
    EXPECT_EQ(seen.cwd, cwd);
    EXPECT_EQ(seen.ppid, process.pid());
    // The harness starts the launcher as the leader of a group of its own.
    EXPECT_EQ(seen.pgid, process.pid());
    EXPECT_EQ(seen.sid, getsid(0));
    EXPECT_EQ(seen.umask, 027u);
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(seen.nofile_soft, 200u);
    EXPECT_EQ(seen.nofile_hard, limit.rlim_max);
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

TEST_F(ChildTest, ChildStartsWithTheSignalStateTheLauncherWasGiven) {
    struct Case {
        const char* name;
        std::vector<int> blocked; // of the launcher, as it is started
        std::vector<int> ignored;
        std::set<int> child_blocked;
        std::map<std::string, std::string> child_dispositions;
    };
    const Case cases[] = {
        {"all default",
         {},
         {},
         {},
         {{"HUP", "default"},
          {"INT", "default"},
          {"QUIT", "default"},
          {"TERM", "default"},
          {"CHLD", "default"}}},
        // Every disposition as the launcher inherited it: the termination signals that
        // it handles itself start at their defaults, and those it was given ignored
        // stay ignored.
        {"blocked and ignored",
         {SIGUSR1, SIGTERM},
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD},
         {SIGUSR1, SIGTERM},
         {{"HUP", "ignore"},
          {"INT", "ignore"},
          {"QUIT", "ignore"},
          {"TERM", "ignore"},
          {"CHLD", "ignore"}}},
        {"blocked, some ignored",
         {SIGINT, SIGHUP},
         {SIGQUIT},
         {SIGINT, SIGHUP},
         {{"HUP", "default"},
          {"INT", "default"},
          {"QUIT", "ignore"},
          {"TERM", "default"},
          {"CHLD", "default"}}},
    };
    std::string launcher = build_probe_launcher();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string report = work("report" + std::to_string(++index));
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = report;
        command.blocked_signals = c.blocked;
        command.ignored_signals = c.ignored;

        Outcome outcome = run(command);

        ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
        ProbeReport seen = read_report(report);
        EXPECT_EQ(seen.blocked, c.child_blocked);
        EXPECT_EQ(seen.dispositions, c.child_dispositions);
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

// The signals that a process ignores, from the "SigIgn" mask of /proc/<pid>/status.
std::set<int> ignored_signals_of(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
            std::set<int> signals;
            for (int sig = 1; sig <= 64; ++sig) {
                if (mask & (uint64_t{1} << (sig - 1))) {
                    signals.insert(sig);
                }
            }
            return signals;
        }
    }
    throw std::runtime_error("no SigIgn for process " + std::to_string(pid));
}

// A signal that the caller ignores stays ignored, in the launcher and in the child, as
// it would for the application started directly: a background job of a
// non-interactive shell (SIGINT and SIGQUIT ignored) survives the terminal's keys, a
// process started with everything ignored survives them all. Both run to the child's
// own end after the signals have gone to the whole group: the child sleeps until SIGUSR1
// tells it to exit, which the test sends only once the others were sent, so that a slow
// machine cannot end the child before the signals reach it.
TEST_F(ChildTest, IgnoredTerminationSignalsStayIgnoredInBothProcesses) {
    struct Case {
        const char* name;
        bool from_shell; // started as a background job of `sh -c`
        std::vector<int> ignored;
        std::set<int> expected; // of the termination signals, ignored in both processes
    };
    const Case cases[] = {
        {"started with INT, QUIT, TERM and HUP ignored",
         false,
         {SIGINT, SIGQUIT, SIGTERM, SIGHUP},
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM}},
        {"background job of a non-interactive shell", true, {}, {SIGINT, SIGQUIT}},
    };
    std::string launcher = build_probe_launcher();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string report = work("report" + std::to_string(++index));
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = report;
        command.env["PROBE_SLEEP_MS"] = "120000";
        command.env["PROBE_EXIT_ON"] = "USR1:6";
        command.ignored_signals = c.ignored;
        command.ready_pipe = true;
        if (c.from_shell) {
            command.program = "/bin/sh";
            // The shell itself ignores the signals only once the job has started, so
            // that it survives to hand on the job's code.
            command.argv = {"sh", "-c", "\"$0\" & trap '' INT QUIT; wait $!", launcher};
        }
        Process process(command);
        ASSERT_TRUE(process.wait_ready());
        ProbeReport child = read_report(report);
        std::set<int> termination_signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
        if (c.from_shell) {
            // The job can be ready before the shell has run its trap.
            auto shell_has_trapped = [&] {
                std::set<int> ignored = ignored_signals_of(process.pid());
                return std::includes(ignored.begin(), ignored.end(), c.expected.begin(),
                                     c.expected.end());
            };
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!shell_has_trapped() && std::chrono::steady_clock::now() < deadline) {
                poll(nullptr, 0, 10);
            }
        }
        for (pid_t pid : {child.ppid, child.pid}) {
            SCOPED_TRACE(pid == child.pid ? "child" : "launcher");
            std::set<int> ignored;
            for (int sig : ignored_signals_of(pid)) {
                if (termination_signals.count(sig) != 0) {
                    ignored.insert(sig);
                }
            }
            EXPECT_EQ(ignored, c.expected);
        }
        for (int sig : c.expected) {
            process.signal_group(sig);
        }
        ASSERT_EQ(kill(child.pid, SIGUSR1), 0);
        Outcome outcome = process.wait();

        EXPECT_EQ(outcome.exit_code(), 6) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(wait_until_gone(child.pid));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

// A noexec mount of the temporary directory is common hardening; the exec's own
// "Permission denied" does not say so, so a second line names the cause and the way
// out.
TEST_F(ChildTest, ExecRefusedOnANoexecFileSystemSaysSoAndHowToAvoidIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::string mounted = work("noexec");
    std::filesystem::create_directory(mounted);
    TmpfsMount noexec(mounted, "size=4m,noexec");
    ASSERT_TRUE(noexec.mounted()) << noexec.error();
    std::string report = work("report");
    Command command = launcher_command(build_probe_launcher());
    command.env["TMPDIR"] = mounted;
    command.env["PROBE_REPORT"] = report;

    RunResult result = run_with_pid(command);

    EXPECT_EQ(result.outcome.exit_code(), 2) << result.outcome.describe();
    EXPECT_EQ(result.outcome.out, "");
    std::regex expected(
        escape_regex("Error, couldn't launch child (exec): " + launcher_error_text(EACCES) + "\n") +
        noexec_line_pattern(mounted));
    EXPECT_TRUE(std::regex_match(result.outcome.err, expected)) << result.outcome.err;
    EXPECT_FALSE(path_exists(report));
    EXPECT_EQ(list_directory(mounted), std::vector<std::string>{});
}

// A script whose interpreter is missing fails its exec with ENOENT, which reads as if the
// unpacked file were missing: a second line names the interpreter of its first line.
TEST_F(ChildTest, ScriptWithAMissingInterpreterNamesIt) {
    struct Case {
        const char* name;
        std::string script;
        std::string interpreter;
        std::vector<std::string> covered;
    };
    const Case cases[] = {
        {"no such interpreter", "#!/nonexistent/sh\nexit 0\n", "/nonexistent/sh", {}},
        {"with a blank and an argument", "#! /nonexistent/sh -e\nexit 0\n", "/nonexistent/sh", {}},
        // Last: the row that only root can arrange, an empty container's /bin.
        {"/bin covered", "#!/bin/sh\nexit 0\n", "/bin/sh", {"/bin"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.covered.empty() && geteuid() != 0) {
            GTEST_SKIP() << "covering /bin needs a mount namespace, which needs root";
        }
        std::string launcher =
            build_launcher(BlobWriter().file("script", c.script, FLAG_EXECUTABLE).finish(),
                           work("launcher" + std::to_string(++index)));
        Command command = launcher_command(launcher);
        command.covered_directories = c.covered;

        Outcome outcome = run(command);

        EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
        EXPECT_EQ(outcome.err,
                  "Error, couldn't launch child (exec): " + launcher_error_text(ENOENT) +
                      "\nError, the script's interpreter '" + c.interpreter +
                      "' (named on its first line) was not found.\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

} // namespace
} // namespace e2e
