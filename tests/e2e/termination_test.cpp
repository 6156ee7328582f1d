// Termination signals to a running launcher (the grace period, the SIGKILL, a request
// during the unpacking, one that arrives just before the wait) and the removal of the
// unpack directory, which never reaches outside it.

#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class TerminationTest : public LauncherTest {
  protected:
    // A command for launcher whose probe writes its report and its log (the signals
    // that reach it, its own exit) and says ready.
    Command probe_command(const std::string& launcher, const std::string& tag) const {
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = report_path(tag);
        command.env["PROBE_LOG"] = log_path(tag);
        command.ready_pipe = true;
        return command;
    }
    std::string report_path(const std::string& tag) const {
        return work("report." + tag);
    }
    std::string log_path(const std::string& tag) const {
        return work("log." + tag);
    }
    // The probe's log lines; none when it wrote no log.
    std::vector<std::string> probe_log(const std::string& tag) const {
        std::vector<std::string> lines;
        if (path_exists(log_path(tag))) {
            std::istringstream text(read_file(log_path(tag)));
            for (std::string line; std::getline(text, line);) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // A started probe that has said ready, and its report.
    struct ReadyProbe {
        std::unique_ptr<Process> process;
        ProbeReport child;
    };
    // Starts probe_command(launcher, tag) with env added to its environment and waits
    // for the probe's ready. Throws when it does not come.
    ReadyProbe start_ready_probe(const std::string& launcher, const std::string& tag,
                                 const std::map<std::string, std::string>& env) const {
        Command command = probe_command(launcher, tag);
        command.env.insert(env.begin(), env.end());
        auto process = std::make_unique<Process>(command);
        if (!process->wait_ready()) {
            throw std::runtime_error("the probe of run " + tag + " did not say ready");
        }
        return {std::move(process), read_report(report_path(tag))};
    }
    // Waits until something appears in TMPDIR; false when nothing does within limit.
    bool wait_for_unpack_directory(std::chrono::milliseconds limit) const {
        auto deadline = Clock::now() + limit;
        while (tmpdir_leftovers().empty()) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// Where a signal goes in a row of the tables below.
enum class To { launcher, group, child };

struct Send {
    To to;
    int sig;
    // A line that the probe's log must show before the next signal is sent; empty for
    // none.
    std::string then_wait_for = "";
};

// Sends send to the probe launcher process or its child, then waits for its line.
void deliver(const Send& send, Process& process, pid_t child, const std::string& log) {
    if (send.to == To::launcher) {
        process.signal(send.sig);
    } else if (send.to == To::group) {
        process.signal_group(send.sig);
    } else if (kill(child, send.sig) != 0) {
        throw std::runtime_error("cannot signal the child");
    }
    if (!send.then_wait_for.empty()) {
        auto deadline = Clock::now() + 30s;
        while (!path_exists(log) || read_file(log).find(send.then_wait_for) == std::string::npos) {
            if (Clock::now() >= deadline) {
                throw std::runtime_error("the probe's log never showed " + send.then_wait_for);
            }
            std::this_thread::sleep_for(5ms);
        }
    }
}

// The end that a caller sees: an exit code, or the signal that ended the process.
struct End {
    int exit_code;
    int sig;
};

End exits(int code) {
    return {code, 0};
}

End killed_by(int sig) {
    return {-1, sig};
}

// Checks outcome against end: the exit code, or the signal without a core dump.
void expect_end(const Outcome& outcome, const End& end) {
    if (end.sig != 0) {
        EXPECT_EQ(outcome.term_signal(), end.sig) << outcome.describe();
        EXPECT_FALSE(WCOREDUMP(outcome.status)) << "the launcher dumped core";
    } else {
        EXPECT_EQ(outcome.exit_code(), end.exit_code) << outcome.describe();
    }
}

// Each way a run can end once the launcher has a termination request, as a parent
// tells it by WIFSIGNALED and WTERMSIG. The launcher may write core files into its
// working directory (the limit is raised for it): none may appear, and the probe never
// dies of a signal that would dump core.
TEST_F(TerminationTest, RunEndsAsTheApplicationEndedOrByTheSignalItWasAskedToStopWith) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool probe_logs; // the probe logs HUP, INT, QUIT and TERM and goes on
        std::vector<Send> sends;
        End end;
        std::vector<std::string> log;
        // The time from the first signal to the launcher's end; the grace period is 5 s.
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    constexpr std::chrono::milliseconds AT_ONCE = 0ms;
    constexpr std::chrono::milliseconds IN_THE_GRACE = 4500ms;
    const Case cases[] = {
        {"the application exits with 9 on the group's SIGINT",
         {{"PROBE_EXIT_ON", "INT:9"}},
         true,
         {{To::group, SIGINT}},
         exits(9),
         {"exit 9"},
         AT_ONCE,
         IN_THE_GRACE},
        {"the application exits with 1 a second into the grace",
         {{"PROBE_EXIT_ON", "INT:1"}, {"PROBE_EXIT_DELAY_MS", "1000"}},
         true,
         {{To::group, SIGINT}},
         exits(1),
         {"exit 1"},
         900ms,
         3500ms},
        // Found by the grace period's next poll: well before a second has passed.
        {"the application exits with 1 100 ms into the grace",
         {{"PROBE_EXIT_ON", "INT:1"}, {"PROBE_EXIT_DELAY_MS", "100"}},
         true,
         {{To::group, SIGINT}},
         exits(1),
         {"exit 1"},
         100ms,
         900ms},
        {"the application dies of the group's SIGINT",
         {},
         false,
         {{To::group, SIGINT}},
         killed_by(SIGINT),
         {},
         AT_ONCE,
         IN_THE_GRACE},
        // SIGQUIT is never passed on; the child dies of something else meanwhile.
        {"the application dies of another signal in the grace",
         {},
         true,
         {{To::launcher, SIGQUIT}, {To::child, SIGUSR1}},
         killed_by(SIGUSR1),
         {},
         AT_ONCE,
         IN_THE_GRACE},
        {"a process's SIGTERM is passed on and the application exits with 3",
         {{"PROBE_EXIT_ON", "TERM:3"}},
         true,
         {{To::launcher, SIGTERM}},
         exits(3),
         {"exit 3"},
         AT_ONCE,
         IN_THE_GRACE},
        // The first request decides: SIGTERM, passed on once, then SIGINT, which is not.
        {"the application outlives the grace after SIGTERM and SIGINT",
         {},
         true,
         {{To::launcher, SIGTERM, "signal TERM"}, {To::launcher, SIGINT}},
         killed_by(SIGTERM),
         {"signal TERM"},
         IN_THE_GRACE,
         10s},
        {"the application outlives the grace after SIGQUIT",
         {},
         true,
         {{To::launcher, SIGQUIT}},
         killed_by(SIGQUIT),
         {},
         IN_THE_GRACE,
         10s},
    };
    std::string launcher = build_probe_launcher();
    std::string cwd = work("cwd");
    std::filesystem::create_directory(cwd);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = std::to_string(++index);
        Command command = probe_command(launcher, tag);
        if (!c.probe_logs) {
            command.env.erase("PROBE_LOG");
        }
        command.env.insert(c.env.begin(), c.env.end());
        command.env["PROBE_SLEEP_MS"] = "60000";
        command.cwd = cwd;
        command.core_soft_limit = RLIM_INFINITY;
        Process process(command);
        ASSERT_TRUE(process.wait_ready());
        pid_t child = read_report(report_path(tag)).pid;

        auto start = Clock::now();
        for (const Send& send : c.sends) {
            deliver(send, process, child, log_path(tag));
        }
        if (c.at_least >= IN_THE_GRACE) {
            EXPECT_FALSE(wait_until_gone(child, 4s)) << "the child ended early in the grace";
        }
        Outcome outcome = process.wait(20s);
        auto elapsed = Clock::now() - start;

        expect_end(outcome, c.end);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(probe_log(tag), c.log);
        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LT(elapsed, c.below);
        EXPECT_TRUE(wait_until_gone(child, 5s));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        EXPECT_EQ(list_directory(cwd), std::vector<std::string>{});
    }
}

// A SIGHUP that a process sends asks the application to reload: it is passed on, and
// the launcher goes on waiting. Sent to the launcher alone it reaches the probe once;
// the probe then exits by itself 7 s later, which a termination request would not have
// let it do (it would be killed after 5 s). Sent to the whole group it reaches the
// probe directly as well, which ends it by the default action.
TEST_F(TerminationTest, SighupFromAProcessIsPassedOnAndEndsNothing) {
    struct Case {
        const char* name;
        bool probe_logs;
        To to;
        End end;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"to the launcher alone", true, To::launcher, exits(5), {"signal HUP", "exit 5"}},
        {"to the group", false, To::group, exits(128 + SIGHUP), {}},
    };
    std::string launcher = build_probe_launcher();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = std::to_string(++index);
        Command command = probe_command(launcher, tag);
        if (!c.probe_logs) {
            command.env.erase("PROBE_LOG");
        }
        command.env["PROBE_SLEEP_MS"] = "7000";
        command.env["PROBE_EXIT"] = "5";
        Process process(command);
        ASSERT_TRUE(process.wait_ready());
        pid_t child = read_report(report_path(tag)).pid;

        deliver({c.to, SIGHUP}, process, child, log_path(tag));
        Outcome outcome = process.wait(30s);

        expect_end(outcome, c.end);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(probe_log(tag), c.log);
        EXPECT_TRUE(wait_until_gone(child, 5s));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(TerminationTest, SecondInterruptInTheGraceNeitherShortensNorRestartsIt) {
    std::string launcher = build_probe_launcher();
    auto [process, child] =
        start_ready_probe(launcher, "int2", {{"PROBE_IGNORE", "INT"}, {"PROBE_SLEEP_MS", "60000"}});

    auto start = Clock::now();
    process->signal_group(SIGINT);
    ASSERT_FALSE(wait_until_gone(process->pid(), 2s)) << "the launcher did not wait the grace";
    process->signal_group(SIGINT);
    Outcome outcome = process->wait(20s);
    auto elapsed = Clock::now() - start;

    expect_end(outcome, killed_by(SIGINT));
    EXPECT_EQ(outcome.err, "");
    // About 5 s from the first signal: not 2 s (cut short), not 7 s (started over).
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 6500ms);
    EXPECT_EQ(probe_log("int2"), std::vector<std::string>{});
    EXPECT_TRUE(wait_until_gone(child.pid, 5s));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

// A payload that unpacks slowly: 400 entries of one byte after the probe, every write
// slowed by 25 ms by strace, so a complete unpacking would take 10 s.
constexpr int SLOW_FILES = 400;

TEST_F(TerminationTest, SignalDuringTheUnpackingRemovesWhatWasWrittenAndEndsByIt) {
    BlobWriter blob;
    blob.probe();
    for (int i = 0; i < SLOW_FILES; ++i) {
        blob.file("data/" + std::to_string(i), "x");
    }
    std::string launcher = build_launcher(blob.finish(), work("launcher"));
    const uint64_t probe_bytes = read_file(probe_path()).size();
    // A SIGHUP that a process sends before there is an application ends the run, as it
    // would end an application that has no handler yet.
    struct Case {
        const char* name;
        int sig;
        bool to_group;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM, false},
                          {"SIGHUP", SIGHUP, false},
                          {"SIGINT to the group", SIGINT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = std::string("unpack.") + c.name;
        std::string trace = work("trace." + tag);
        Command command = probe_command(launcher, tag);
        command.strace = Strace{{"write:delay_enter=25000"}, {}, false, trace};

        Process process(command);
        ASSERT_TRUE(wait_for_written_file(tmpdir())) << "nothing was written";
        auto start = Clock::now();
        if (c.to_group) {
            process.signal_group(c.sig);
        } else {
            process.signal(c.sig);
        }
        Outcome outcome = process.wait(30s);
        auto elapsed = Clock::now() - start;

        expect_end(outcome, killed_by(c.sig));
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_FALSE(path_exists(report_path(tag))) << "the child program ran";
        EXPECT_FALSE(path_exists(log_path(tag))) << "the child program ran";
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        // The signal came while the entries were written, and the request is taken up
        // between two entries, not after the last one.
        std::vector<TracedCall> calls = read_strace_log(trace);
        WritesBefore before = writes_before_delivery(calls, c.sig);
        ASSERT_TRUE(before.delivered) << "the log shows no SIG" << sigabbrev_np(c.sig);
        EXPECT_GT(before.writes, 0) << "the signal came before the first write";
        EXPECT_EQ(before.delayed, before.writes) << "strace did not slow the writes";
        EXPECT_LT(before.bytes, probe_bytes + SLOW_FILES) << "the signal came after the last";
        int count = 0;
        for (const auto& call : calls) {
            count += call.name == "write";
        }
        EXPECT_LT(count, SLOW_FILES / 2);
        EXPECT_LT(elapsed, 5s);
    }
}

// strace raises SIGTERM (as the kernel would) at a system call of the run: right after
// the handler is installed (musl's first sigaction unblocks signals of its own, so the
// launcher's unblocking of the termination signals is the second rt_sigprocmask), and
// after the last entry before the fork: the one madvise of a small raw payload, or for a
// compressed one the close of its one file, the last entry. Either way the request is
// not lost: the run ends by it, through the launcher's own end (the prlimit64 that
// lowers its core limit), and the child never starts.
TEST_F(TerminationTest, RequestBeforeTheForkEndsTheRunByItsSignal) {
    struct Case {
        const char* name;
        const char* inject;
        bool directory_made;
    };
    const Case cases[] = {
        {"as the handler is installed", "rt_sigprocmask:signal=SIGTERM:when=2", false},
        {"between the unpacking and the fork",
         compressed_launchers() ? "close:signal=SIGTERM:when=2" : "madvise:signal=SIGTERM:when=1",
         true},
    };
    std::string launcher = build_probe_launcher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = std::string("early.") + c.inject;
        std::string trace = work("trace." + tag);
        Command command = probe_command(launcher, tag);
        command.strace = Strace{{c.inject}, {"mkdir", "rmdir", "prlimit64", "fork"}, false, trace};

        Outcome outcome = run(command);

        expect_end(outcome, killed_by(SIGTERM));
        EXPECT_EQ(outcome.err, "");
        EXPECT_FALSE(path_exists(report_path(tag))) << "the child program ran";
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        std::vector<std::string> names;
        for (const auto& call : read_strace_log(trace)) {
            if (call.name != "rt_sigprocmask" && call.name != "madvise" && call.name != "close") {
                names.push_back(call.name);
            }
        }
        // The raised signal comes where it was injected, and the launcher's own end by
        // the signal shows as its second delivery.
        std::vector<std::string> expected = {"SIGTERM", "prlimit64", "SIGTERM"};
        if (c.directory_made) {
            expected = {"mkdir", "SIGTERM", "rmdir", "prlimit64", "SIGTERM"};
        }
        EXPECT_EQ(names, expected);
    }
}

TEST_F(TerminationTest, SignalJustBeforeTheWaitBlocksIsNotLost) {
    // strace raises SIGTERM as the launcher enters its first blocking wait, the ppoll on
    // the child's pidfd; a launcher that missed it would wait for the child's 60 s.
    // Several at once, for the race.
    constexpr int RUNS = 5;
    std::string launcher = build_probe_launcher();
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<std::string> tags;
    auto start = Clock::now();
    for (int i = 0; i < RUNS; ++i) {
        tags.push_back("run" + std::to_string(i));
        Command command = probe_command(launcher, tags.back());
        command.strace = Strace{{"ppoll:signal=SIGTERM:when=1"}, {}, false, {}};
        command.env["PROBE_IGNORE"] = "TERM";
        command.env["PROBE_SLEEP_MS"] = "60000";
        processes.push_back(std::make_unique<Process>(command));
    }
    for (int i = 0; i < RUNS; ++i) {
        SCOPED_TRACE(tags[i]);
        ASSERT_TRUE(processes[i]->wait_ready());
    }
    for (int i = 0; i < RUNS; ++i) {
        SCOPED_TRACE(tags[i]);
        Outcome outcome = processes[i]->wait(20s);
        auto elapsed = Clock::now() - start;
        pid_t child = read_report(report_path(tags[i])).pid;

        expect_end(outcome, killed_by(SIGTERM));
        EXPECT_EQ(outcome.err, "");
        EXPECT_GE(elapsed, 4500ms);
        EXPECT_LT(elapsed, 8s);
        EXPECT_TRUE(wait_until_gone(child, 5s));
        EXPECT_EQ(probe_log(tags[i]), std::vector<std::string>{});
    }
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

// In a container the launcher is the first process of a PID namespace, which its own
// signal cannot end: it exits with 128 + the signal instead, the code a container
// runtime reports for a process ended by it. `docker stop` sends SIGTERM to it.
TEST_F(TerminationTest, FirstProcessOfAPidNamespaceExitsWith128PlusTheSignal) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a PID namespace needs root";
    }
    if (access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/unshare";
    }
    std::string launcher = build_probe_launcher();
    Command command = probe_command(launcher, "pid1");
    command.env["PROBE_SLEEP_MS"] = "60000";
    command.program = "/usr/bin/unshare";
    command.argv = {"unshare", "--pid", "--fork", launcher};
    Process process(command);
    ASSERT_TRUE(process.wait_ready());
    ProbeReport child = read_report(report_path("pid1"));
    EXPECT_EQ(child.ppid, 1) << "the launcher is not the namespace's first process";
    // The launcher is unshare's one child.
    std::string children = read_file("/proc/" + std::to_string(process.pid()) + "/task/" +
                                     std::to_string(process.pid()) + "/children");
    pid_t first = std::stoi(children);
    ASSERT_EQ(kill(first, SIGTERM), 0);
    Outcome outcome = process.wait(20s);

    // The SIGTERM was passed on and logged by the probe, which goes on: the grace ran.
    expect_end(outcome, exits(128 + SIGTERM));
    EXPECT_EQ(probe_log("pid1"), std::vector<std::string>{"signal TERM"});
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

class CleanupTest : public LauncherTest {
  protected:
    // Runs launcher to its end with name=value added to the probe's environment.
    Outcome run_with_probe_env(const std::string& launcher, const std::string& name,
                               const std::string& value) const {
        Command command = launcher_command(launcher);
        command.env[name] = value;
        return run(command);
    }
};

TEST_F(CleanupTest, LinksAreRemovedAsLinksAndWhatTheyPointToStays) {
    std::string outside = work("outside");
    write_tree(outside, {file_entry("kept", "kept content"), file_entry("sub/deep", "deep")});
    // The unpack directory is tmpdir()/<name>, and tmpdir() and work() share a parent.
    std::string launcher = build_launcher(BlobWriter()
                                              .probe()
                                              .link("absolute", outside)
                                              .link("nested/relative", "../../../work/outside")
                                              .link("to_file", outside + "/kept")
                                              .link("dangling", tmpdir() + "/nothing/here")
                                              .file("after", "a file")
                                              .finish(),
                                          work("launcher"));
    std::string copy = work("copy");

    Outcome outcome = run_with_probe_env(launcher, "PROBE_COPY_TREE", copy);

    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    // The copy shows the links as the child saw them in the unpack directory.
    EXPECT_EQ(std::filesystem::read_symlink(copy + "/absolute"), outside);
    EXPECT_EQ(std::filesystem::read_symlink(copy + "/nested/relative"), "../../../work/outside");
    EXPECT_EQ(std::filesystem::read_symlink(copy + "/to_file"), outside + "/kept");
    EXPECT_EQ(std::filesystem::read_symlink(copy + "/dangling"), tmpdir() + "/nothing/here");
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    EXPECT_EQ(list_directory(outside), (std::vector<std::string>{"kept", "sub"}));
    EXPECT_EQ(read_file(outside + "/kept"), "kept content");
    EXPECT_EQ(read_file(outside + "/sub/deep"), "deep");
}

TEST_F(CleanupTest, NamesThatBeginWithDotsAreRemovedToo) {
    std::string launcher = build_launcher(BlobWriter()
                                              .probe()
                                              .file(".x", "1")
                                              .file("...", "2")
                                              .file("..y", "3")
                                              .file("..d/.z", "4")
                                              .file("..d/...", "5")
                                              .finish(),
                                          work("launcher"));
    std::string copy = work("copy");

    Outcome outcome = run_with_probe_env(launcher, "PROBE_COPY_TREE", copy);

    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(list_directory(copy), (std::vector<std::string>{"...", "..d", "..y", ".x", "probe"}));
    EXPECT_EQ(list_directory(copy + "/..d"), (std::vector<std::string>{"...", ".z"}));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

TEST_F(CleanupTest, LinkPutInPlaceOfTheUnpackDirectoryIsRemovedAndItsTargetStays) {
    std::string launcher = build_launcher(
        BlobWriter().probe().file("data/file", "content").finish(), work("launcher"));
    std::string moved = work("moved");

    // The probe moves the unpack directory to moved and leaves a link to it in its place.
    Outcome outcome = run_with_probe_env(launcher, "PROBE_SWAP_DIRECTORY", moved);

    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(list_directory(moved), (std::vector<std::string>{"data", "probe"}));
    EXPECT_EQ(read_file(moved + "/data/file"), "content");
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

// A file system that someone mounts inside the unpack directory while the application
// runs is not the run's: the removal goes around it, so what it holds stays.
TEST_F(CleanupTest, MountInsideTheUnpackDirectoryIsNotEntered) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::string launcher = build_launcher(
        BlobWriter().probe().file("data/file", "content").file("mnt/.keep", "").finish(),
        work("launcher"));
    std::string report = work("report");
    Command command = launcher_command(launcher);
    command.env["PROBE_REPORT"] = report;
    command.env["PROBE_SLEEP_MS"] = "60000";
    command.ready_pipe = true;
    Process process(command);
    ASSERT_TRUE(process.wait_ready());
    ProbeReport child = read_report(report);
    std::string mount_point = child.exe_directory() + "/mnt";
    TmpfsMount mounted(mount_point, "size=64k");
    ASSERT_TRUE(mounted.mounted()) << mounted.error();
    write_file(mount_point + "/precious", "do not remove");
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    Outcome outcome = process.wait();

    EXPECT_EQ(outcome.exit_code(), 128 + SIGKILL) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(mount_point + "/precious"), "do not remove");
    // Everything else went; the mount point stays, and with it the directory above it.
    EXPECT_EQ(list_directory(child.exe_directory()), std::vector<std::string>{"mnt"});
    EXPECT_EQ(list_directory(mount_point), std::vector<std::string>{"precious"});
}

} // namespace
} // namespace e2e
