// Checks of the test tools themselves (blob writer, process runner, probe, strace runs, ELF
// reader) that need no launcher, so a failing launcher test can be trusted to be about
// the launcher.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;

// Runs each test tool on input whose exact result is known and compares what comes back. The blob
// tests compare literal bytes. The process tests fill a Command, start /bin/sh or the probe
// through run() or a Process, and judge the Outcome; what the probe saw of its own setting comes
// back through the file named in PROBE_REPORT, read once the process has ended. The last test
// reads the probe's ELF file and expects no needed library.
TEST(BlobWriterTest, WritesHeaderEntriesEndMarkerAndTrailingLength) {
    std::string file = "a\0"s + "\x01"s + "\x03\0\0\0\0\0\0\0"s + "xyz"s;
    std::string link = "d/l\0"s + "\x02"s + "../a\0"s;
    std::string end = "\0"s + "\x1c\0\0\0\0\0\0\0"s; // 28 bytes precede the length
    std::string expected = "QVX"s + file + link + end;
    EXPECT_EQ(BlobWriter().file("a", "xyz", FLAG_EXECUTABLE).link("d/l", "../a").finish(),
              expected);
    EXPECT_EQ(BlobWriter().finish(), "QVX\0\x04\0\0\0\0\0\0\0"s);
    EXPECT_EQ(BlobWriter("QVY").raw("\xff").bytes(), "QVY\xff");
    EXPECT_EQ(le64(0x0102030405060708), "\x08\x07\x06\x05\x04\x03\x02\x01");
}

class RunnerTest : public LauncherTest {};

TEST_F(RunnerTest, StartsTheProgramInExactlyTheSettingAsked) {
    std::string report = work("report");
    // With O_CLOEXEC the descriptor would vanish at exec, so finding it in the probe shows that
    // the runner passes on what inherited_fds lists.
    int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Numbers 0 to 2 are the child's standard streams; a kept descriptor among them would upset
    // the count of four below.
    ASSERT_GE(kept, 3);
    Command command;
    command.program = probe_path();
    // The first argument differs from the program's path, so the exe check shows that the path
    // alone chose the file. The empty, spaced and non-UTF-8 arguments would not survive a shell or
    // a re-encoding.
    command.argv = {"not-the-path", "", "two words", "\xff"};
    command.env = {{"PROBE_REPORT", report}, {"ONLY", "this"}};
    command.cwd = tmpdir();
    command.inherited_fds = {kept};
    command.ignored_signals = {SIGHUP};
    command.blocked_signals = {SIGUSR1};
    command.umask = 027;
    command.nofile_soft_limit = 512;
    command.core_soft_limit = 1 << 20;

    Outcome outcome = run(command);
    close(kept);

    ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
    ProbeReport seen = read_report(report);
    EXPECT_EQ(seen.argv, command.argv);
    // The whole list is compared, in sorted order, so a variable leaking in from the test's own
    // environment fails here.
    EXPECT_EQ(seen.env, (std::vector<std::string>{"ONLY=this", "PROBE_REPORT=" + report}));
    EXPECT_EQ(seen.cwd, tmpdir());
    EXPECT_EQ(seen.exe, probe_path());
    // Standard input, output, error and the kept descriptor make four; any other descriptor leaked
    // by the test process would be a fifth.
    EXPECT_EQ(seen.fds.size(), 4u);
    EXPECT_EQ(seen.fds[0], "/dev/null");
    EXPECT_EQ(seen.fds[kept], "/dev/null");
    EXPECT_EQ(seen.fds[1].rfind("pipe:", 0), 0u) << seen.fds[1];
    EXPECT_EQ(seen.fds[2].rfind("pipe:", 0), 0u) << seen.fds[2];
    EXPECT_NE(seen.fds[1], seen.fds[2]);
    EXPECT_EQ(seen.blocked, std::set<int>{SIGUSR1});
    EXPECT_EQ(seen.dispositions["HUP"], "ignore");
    EXPECT_EQ(seen.dispositions["TERM"], "default");
    EXPECT_EQ(seen.umask, 027u);
    EXPECT_EQ(seen.nofile_soft, 512u);
    struct rlimit core;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    // A soft limit cannot exceed the hard one: with a hard limit of 0 the probe must see 0, with
    // an unlimited one the full 1 << 20.
    EXPECT_EQ(seen.core_soft, std::min<rlim_t>(1 << 20, core.rlim_max));
    // The child leads its own process group, so a signal to the group reaches its descendants and
    // not the test.
    EXPECT_EQ(seen.pgid, seen.pid);
    EXPECT_EQ(seen.ppid, getpid());
}

TEST_F(RunnerTest, CapturesBothStreamsAndTheEnd) {
    struct Case {
        const char* script;
        const char* out;
        const char* err;
        int exit_code;
        int term_signal;
    };
    // A process has either an exit code or a signal: the first case expects signal 0, the second
    // exit code -1. The second also shows that output written before the death is kept.
    const Case cases[] = {
        {"printf out; printf err >&2; exit 3", "out", "err", 3, 0},
        {"printf partial; kill -s TERM $$", "partial", "", -1, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Command command;
        command.program = "/bin/sh";
        command.argv = {"sh", "-c", c.script};
        Outcome outcome = run(command);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.exit_code(), c.exit_code);
        EXPECT_EQ(outcome.term_signal(), c.term_signal);
    }
}

TEST_F(RunnerTest, KillsTheWholeGroupOfAProcessThatOutlivesItsLimit) {
    std::string pid_file = work("pid");
    Command command;
    command.program = "/bin/sh";
    // The shell writes down the id of its background sleep and then waits, so both outlive the 300
    // ms limit.
    command.argv = {"sh", "-c", "sleep 60 & echo $! > " + pid_file + "; wait"};
    command.timeout = 300ms;
    EXPECT_THROW(run(command), std::runtime_error);
    ASSERT_TRUE(wait_for_path(pid_file));
    // The sleep is the shell's child, not the runner's. Killing the shell alone would leave it
    // running for a minute.
    EXPECT_TRUE(wait_until_gone(std::stoi(read_file(pid_file))));
}

TEST_F(RunnerTest, ProbeSaysReadyThenFollowsItsSignalSettings) {
    Command command;
    command.program = probe_path();
    command.argv = {"probe"};
    command.env = {{"PROBE_IGNORE", "TERM"},
                   {"PROBE_EXIT_ON", "INT:5"},
                   {"PROBE_EXIT_DELAY_MS", "50"},
                   {"PROBE_SLEEP_MS", "60000"}};
    command.ready_pipe = true;
    Process process(command);
    // A signal sent before the probe has set up its handling could end it by default, so the test
    // waits for the ready message first.
    ASSERT_TRUE(process.wait_ready());
    // SIGTERM must be ignored: if it ended the probe, the exit code could not be the 5 that
    // PROBE_EXIT_ON ties to INT.
    process.signal(SIGTERM);
    process.signal_group(SIGINT);
    Outcome outcome = process.wait();
    EXPECT_EQ(outcome.exit_code(), 5) << outcome.describe();
}

TEST_F(RunnerTest, ReadyWaitEndsWhenTheProcessEndsWithoutSayingIt) {
    Command command;
    command.program = "/bin/sh";
    command.argv = {"sh", "-c", "exit 3"};
    command.ready_pipe = true;
    Process process(command);
    // The shell never reports ready; the wait has to notice its end and return false instead of
    // blocking, and leave the exit status for wait().
    EXPECT_FALSE(process.wait_ready());
    EXPECT_EQ(process.wait().exit_code(), 3);
}

TEST_F(RunnerTest, ZombieCountsAsGone) {
    Command command;
    command.program = "/bin/sh";
    command.argv = {"sh", "-c", "exit 0"};
    Process process(command);
    // Nothing has reaped the shell yet, so after its exit it remains a zombie until wait() below.
    // The order of these two lines is what makes the case.
    EXPECT_TRUE(wait_until_gone(process.pid()));
    EXPECT_EQ(process.wait().exit_code(), 0);
    EXPECT_TRUE(process_alive(getpid()));
}

TEST_F(RunnerTest, ProbeCopiesItsDirectoryKeepingModesAndLinks) {
    std::string tree = work("tree");
    // The modes are unusual so that a copy made with default modes shows, and the link dangles so
    // that a copy that followed it would fail.
    write_tree(tree, {
                         file_entry("probe", read_file(probe_path()), 0745),
                         file_entry("sub/data", "payload", 0640),
                         symlink_entry("sub/link", "../missing"),
                         directory_entry("sub", 0750),
                     });
    std::string copy = work("copy");
    Command command;
    // The probe copies the directory it lies in, so the one inside the tree is started.
    command.program = tree + "/probe";
    command.argv = {"probe"};
    command.env = {{"PROBE_COPY_TREE", copy}};
    ASSERT_EQ(run(command).exit_code(), 0);

    struct Case {
        const char* path;
        mode_t mode;
    };
    const Case cases[] = {
        {"", S_IFDIR | 0755},          {"/probe", S_IFREG | 0745},    {"/sub", S_IFDIR | 0750},
        {"/sub/data", S_IFREG | 0640}, {"/sub/link", S_IFLNK | 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat status;
        // lstat looks at the link itself; stat would fail on its missing target.
        ASSERT_EQ(lstat((copy + c.path).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, c.mode);
    }
    EXPECT_EQ(read_file(copy + "/sub/data"), "payload");
    char target[64] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink((copy + "/sub/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../missing");
}

// Under strace the program is still the process started, with its own id, parent,
// environment and exit status; an injected fault reaches it, and the log shows it.
TEST_F(RunnerTest, StraceRunKeepsTheProgramTheProcessThatWasStarted) {
    std::string report = work("report");
    Command command;
    command.program = probe_path();
    command.argv = {probe_path()};
    command.env = {{"PROBE_REPORT", report}, {"PROBE_EXIT", "3"}, {"KEPT", "1"}};
    command.strace = Strace{{}, {"getcwd"}, false, {}};
    Process process(command);
    Outcome outcome = process.wait();
    ASSERT_EQ(outcome.exit_code(), 3) << outcome.describe();
    ProbeReport seen = read_report(report);
    // A program started by strace is ordinarily its child, with another id; here the id the runner
    // knows must be the program's own, or signals would go to the tracer.
    EXPECT_EQ(seen.pid, process.pid());
    EXPECT_EQ(seen.ppid, getpid());
    EXPECT_EQ(seen.env,
              (std::vector<std::string>{"KEPT=1", "PROBE_EXIT=3", "PROBE_REPORT=" + report}));

    std::string trace = work("trace");
    // No call is listed for tracing, yet the injected getcwd must be logged, and nothing else.
    command.strace = Strace{{"getcwd:error=ENOENT"}, {}, false, trace};
    outcome = run(command);
    EXPECT_EQ(outcome.exit_code(), 125) << outcome.describe();
    EXPECT_NE(outcome.err.find("getcwd"), std::string::npos) << outcome.describe();
    std::vector<TracedCall> calls = read_strace_log(trace);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "getcwd");
    EXPECT_NE(calls[0].line.find("(INJECTED)"), std::string::npos) << calls[0].line;
}

TEST(ElfReaderTest, ProbeIsStatic) {
    ElfFacts probe = read_elf(probe_path());
    EXPECT_EQ(probe.needed, std::vector<std::string>{});
    // A reader that parsed nothing would also report no needed libraries, so a known section and
    // some segments must be found too.
    EXPECT_NE(probe.section(".text"), nullptr);
    EXPECT_FALSE(probe.segments.empty());
}

} // namespace
} // namespace e2e
