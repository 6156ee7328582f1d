// Termination signals to a running launcher (the grace period, the SIGKILL, a request
// during the unpacking, one that arrives just before the wait) and the removal of the
// unpack directory, which never reaches outside it.

#include <sys/stat.h>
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

TEST_F(TerminationTest, SignalToTheLauncherAloneGivesTheChildFiveSecondsThenKillsIt) {
    std::string launcher = build_probe_launcher();
    struct Case {
        const char* tag;
        int sig;
    };
    const Case cases[] = {{"TERM", SIGTERM}, {"QUIT", SIGQUIT}};
    for (const auto& [tag, sig] : cases) {
        SCOPED_TRACE(tag);
        // The probe's log handler takes the signal and goes on, so a signal passed on to
        // it would show in the log instead of ending it.
        auto [process, child] = start_ready_probe(launcher, tag, {{"PROBE_SLEEP_MS", "60000"}});

        auto start = Clock::now();
        process->signal(sig);
        EXPECT_FALSE(wait_until_gone(child.pid, 4s)) << "the child ended early in the grace";
        Outcome outcome = process->wait(20s);
        auto elapsed = Clock::now() - start;

        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_GE(elapsed, 4500ms);
        EXPECT_LT(elapsed, 10s);
        EXPECT_TRUE(wait_until_gone(child.pid, 5s));
        // No signal reached it and it did not exit by itself: it was killed.
        EXPECT_EQ(probe_log(tag), std::vector<std::string>{});
        EXPECT_FALSE(path_exists(child.exe_directory()));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(TerminationTest, InterruptToTheGroupLetsAChildThatEndsInTheGraceEndByItself) {
    std::string launcher = build_probe_launcher();
    auto [process, child] = start_ready_probe(
        launcher, "int",
        {{"PROBE_EXIT_ON", "INT:1"}, {"PROBE_EXIT_DELAY_MS", "1000"}, {"PROBE_SLEEP_MS", "60000"}});

    auto start = Clock::now();
    process->signal_group(SIGINT);
    Outcome outcome = process->wait(20s);
    auto elapsed = Clock::now() - start;

    // The child's own code 1 is not handed on once the launcher has acted on the signal.
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 3500ms);
    EXPECT_EQ(probe_log("int"), std::vector<std::string>{"exit 1"});
    EXPECT_TRUE(wait_until_gone(child.pid, 5s));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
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

    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    // About 5 s from the first signal: not 2 s (cut short), not 7 s (started over).
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 6500ms);
    EXPECT_EQ(probe_log("int2"), std::vector<std::string>{});
    EXPECT_TRUE(wait_until_gone(child.pid, 5s));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

TEST_F(TerminationTest, SignalDuringTheUnpackingRemovesWhatWasWrittenAndStartsNoChild) {
    // 400 entries of one byte each, every write slowed by 25 ms by strace: a complete
    // unpacking would take 10 s.
    constexpr int FILES = 400;
    BlobWriter blob;
    blob.probe();
    for (int i = 0; i < FILES; ++i) {
        blob.file("data/" + std::to_string(i), "x");
    }
    std::string launcher = build_launcher(blob.finish(), work("launcher"));
    std::string trace = work("trace");
    Command command = probe_command(launcher, "unpack");
    command.strace = Strace{{"write:delay_enter=25000"}, {}, false, trace};

    Process process(command);
    ASSERT_TRUE(wait_for_unpack_directory(30s));
    auto start = Clock::now();
    process.signal(SIGTERM);
    Outcome outcome = process.wait(30s);
    auto elapsed = Clock::now() - start;

    EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(path_exists(report_path("unpack"))) << "the child program ran";
    EXPECT_FALSE(path_exists(log_path("unpack"))) << "the child program ran";
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    // The request is taken up between two entries, not after the last one.
    int count = 0;
    for (const auto& call : read_strace_log(trace)) {
        count += call.name == "write";
    }
    EXPECT_LT(count, FILES / 2);
    EXPECT_LT(elapsed, 5s);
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

        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
        EXPECT_GE(elapsed, 4500ms);
        EXPECT_LT(elapsed, 8s);
        EXPECT_TRUE(wait_until_gone(child, 5s));
        EXPECT_EQ(probe_log(tags[i]), std::vector<std::string>{});
    }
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

TEST_F(CleanupTest, UnpackDirectorySwappedForALinkLeavesTheLinkedDirectoryAlone) {
    std::string launcher = build_launcher(
        BlobWriter().probe().file("data/file", "content").finish(), work("launcher"));
    std::string moved = work("moved");

    // The probe moves the unpack directory to moved and leaves a link to it in its place.
    Outcome outcome = run_with_probe_env(launcher, "PROBE_SWAP_DIRECTORY", moved);

    EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(list_directory(moved), (std::vector<std::string>{"data", "probe"}));
    EXPECT_EQ(read_file(moved + "/data/file"), "content");
    // The link is no directory to walk, so it stays as it is.
    std::vector<std::string> left = tmpdir_leftovers();
    ASSERT_EQ(left.size(), 1u);
    struct stat status;
    ASSERT_EQ(lstat((tmpdir() + "/" + left[0]).c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

} // namespace
} // namespace e2e
