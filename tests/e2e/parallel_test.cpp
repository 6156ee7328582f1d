// Unpacking and removal on the launcher's threads: the tree is the one a single core
// writes, a failure is the first in entry order, the threads are gone before the child
// starts, a blob's own links lead nothing out of the tree, and the removal keeps the
// remover's rules.

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "harness.h"

namespace e2e {
namespace {

int allowed_cores() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

std::string bytes_of(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct Shape {
    const char* name;
    std::vector<TreeEntry> entries;
};

std::vector<Shape> shapes() {
    std::vector<Shape> result;
    Shape large{"one large file among small ones", {}};
    large.entries.push_back(file_entry("lib/big.so", bytes_of(5 << 20, 1), 0755));
    for (int i = 0; i < 60; i++) {
        large.entries.push_back(
            file_entry("lib/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                       bytes_of(100 + i * 700, i), i % 4 ? 0644 : 0755));
    }
    result.push_back(std::move(large));

    Shape many{"10,000 small files in 500 directories", {}};
    for (int i = 0; i < 10000; i++) {
        many.entries.push_back(file_entry("d" + std::to_string(i % 500) + "/f" + std::to_string(i),
                                          bytes_of(1 + i % 300, i)));
    }
    result.push_back(std::move(many));

    Shape deep{"deep chains", {}};
    std::string chain;
    for (int level = 0; level < 60; level++) {
        chain += "c" + std::to_string(level) + "/";
        deep.entries.push_back(file_entry(chain + "f", bytes_of(level * 50, level)));
        deep.entries.push_back(file_entry("side" + std::to_string(level % 7) + "/" + chain + "g",
                                          bytes_of(10, level)));
    }
    result.push_back(std::move(deep));

    Shape links{"links to files and directories of the tree", {}};
    for (int i = 0; i < 20; i++) {
        links.entries.push_back(file_entry("data/f" + std::to_string(i), bytes_of(3000, i)));
    }
    links.entries.push_back(symlink_entry("links/file", "../data/f3"));
    links.entries.push_back(symlink_entry("links/directory", "../data"));
    links.entries.push_back(symlink_entry("links/dangling", "../no/such/file"));
    links.entries.push_back(symlink_entry("top", "data/f7"));
    result.push_back(std::move(links));

    Shape empty{"empty files", {}};
    for (int i = 0; i < 40; i++) {
        empty.entries.push_back(file_entry(
            "e" + std::to_string(i % 4) + "/empty" + std::to_string(i), "", i % 2 ? 0755 : 0644));
    }
    empty.entries.push_back(file_entry("e0/full", bytes_of(70000, 9)));
    result.push_back(std::move(empty));
    return result;
}

// The messages of a launcher for an entry that cannot be opened.
std::string open_failure(const std::string& directory, const std::string& name) {
    return "Error, failed to open '" + directory + "/" + name + "' for writing.\n";
}

// The unpack directory of a run traced with mkdir: the first directory made.
std::string unpack_directory_of(const std::vector<TracedCall>& calls) {
    for (const auto& call : calls) {
        if (call.name == "mkdir") {
            return call.line.substr(7, call.line.find('"', 7) - 7);
        }
    }
    return "";
}

class ParallelTest : public LauncherTest {
  protected:
    void SetUp() override {
        LauncherTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (allowed_cores() < 2) {
            GTEST_SKIP() << "the launcher writes on one thread where it may use one core";
        }
    }

    // Packs entries, with the probe as the main program "probe", into work(name).
    std::string pack(const std::string& name, const std::vector<TreeEntry>& entries) const {
        std::string tree = work(name + "-tree");
        std::vector<TreeEntry> with_probe = entries;
        with_probe.push_back(file_entry("probe", read_file(probe_path()), 0755));
        write_tree(tree, with_probe);
        return pack_launcher(tree, "probe", work(name));
    }

    // Runs launcher on its first cores (all allowed ones for 0) and returns the tree
    // that its child found.
    std::map<std::string, Node> run_on(const std::string& launcher, int cores,
                                       const std::string& name) {
        std::optional<CoreLimit> limit;
        if (cores > 0) {
            limit.emplace(cores);
        }
        std::string copy = work(name);
        Command command = launcher_command(launcher);
        command.env["PROBE_COPY_TREE"] = copy;
        Outcome outcome = run(command);
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        return read_tree(copy);
    }
};

TEST_F(ParallelTest, TreesOfEveryShapeAreTheSameOnOneTwoAndAllCores) {
    std::vector<Shape> all = shapes();
    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(all[i].name);
        std::string name = "shape" + std::to_string(i);
        std::string launcher = pack(name, all[i].entries);
        std::map<std::string, Node> single = run_on(launcher, 1, name + "-1");
        // Every entry and the probe, besides the directories.
        EXPECT_EQ(std::count_if(single.begin(), single.end(),
                                [](const auto& node) { return node.second.kind != 'd'; }),
                  static_cast<long>(all[i].entries.size() + 1));
        EXPECT_EQ(run_on(launcher, 2, name + "-2"), single);
        EXPECT_EQ(run_on(launcher, 0, name + "-all"), single);
    }
}

// The writes are spread over threads, and every thread but the launcher's own has ended
// before the child execs: its start waits for the last write, and nothing of the pool
// runs beside the application.
TEST_F(ParallelTest, ThreadsWriteAndEndBeforeTheChildStarts) {
    std::vector<TreeEntry> entries;
    // Enough data for several frames of a compressed payload, which are its tasks.
    for (int i = 0; i < 2000; i++) {
        entries.push_back(file_entry("d" + std::to_string(i % 50) + "/f" + std::to_string(i),
                                     bytes_of(10000, i)));
    }
    std::string launcher = pack("launcher", entries);
    std::string log = work("trace");
    Command command = launcher_command(launcher);
    command.strace = Strace{{}, {"openat", "execve", "exit"}, true, log};
    Outcome outcome = run(command);
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();

    std::vector<TracedCall> calls = read_strace_log(log);
    ASSERT_FALSE(calls.empty());
    pid_t launcher_pid = calls.front().pid;
    size_t child_exec = calls.size();
    std::map<pid_t, size_t> writers; // the threads that made files, and where each ended
    for (size_t i = 0; i < calls.size(); i++) {
        const TracedCall& call = calls[i];
        if (call.name == "execve" && call.pid != launcher_pid && child_exec == calls.size()) {
            child_exec = i;
        } else if (call.name == "openat" && child_exec == calls.size() &&
                   call.line.find("O_CREAT") != std::string::npos && call.pid != launcher_pid) {
            writers.emplace(call.pid, calls.size());
        } else if (call.name == "exit" && writers.count(call.pid) != 0) {
            writers[call.pid] = i;
        }
    }
    ASSERT_LT(child_exec, calls.size()) << "the log shows no exec of the child";
    ASSERT_FALSE(writers.empty()) << "no thread but the launcher's own made a file";
    for (const auto& [pid, ended] : writers) {
        EXPECT_LT(ended, child_exec) << "thread " << pid << " still ran when the child started";
    }
}

// Entries that cannot be opened (a component longer than any file system takes) lie in
// several directories, so several threads fail at once; the message names the first of
// them in entry order, as a single thread would, and nothing stays. The failed tree is
// taken away and unpacked again on one thread; where openat2 is missing it cannot be
// taken away safely, and the threads' own failures are reported in entry order.
TEST_F(ParallelTest, FailureOfSeveralThreadsIsReportedForTheFirstEntryInEntryOrder) {
    const std::string too_long(300, 'x');
    BlobWriter blob;
    blob.probe();
    std::vector<std::string> names;
    for (int d = 0; d < 20; d++) {
        for (int f = 0; f < 20; f++) {
            names.push_back("d" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "/f" +
                            std::string(f < 10 ? "0" : "") + std::to_string(f));
        }
    }
    names[5 * 20 + 7] = "d05/" + too_long;
    names[12 * 20 + 3] = "d12/" + too_long;
    names[17 * 20 + 11] = "d17/" + too_long;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        blob.file(name, bytes_of(50000, static_cast<unsigned>(name.size())));
    }
    std::string launcher = build_launcher(blob.finish(), work("launcher"));
    struct Case {
        const char* how;
        std::vector<std::string> inject;
    };
    const Case cases[] = {{"unpacked again on one thread", {}},
                          {"without openat2", {"openat2:error=ENOSYS"}}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::string log = work("trace" + std::to_string(++index));
        std::string report = work("report" + std::to_string(index));
        Command command = launcher_command(launcher);
        command.strace = Strace{c.inject, {"mkdir", "openat"}, true, log};
        command.env["PROBE_REPORT"] = report;

        Outcome outcome = run(command);

        std::vector<TracedCall> calls = read_strace_log(log);
        std::set<pid_t> failing_threads;
        int injected = 0;
        for (const auto& call : calls) {
            if (call.name == "openat" && call.line.find(too_long) != std::string::npos &&
                call.line.find("ENAMETOOLONG") != std::string::npos) {
                failing_threads.insert(call.pid);
            }
            if (call.name == "openat2" && call.line.find("(INJECTED)") != std::string::npos) {
                injected++;
            }
        }
        EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
        EXPECT_EQ(outcome.err, open_failure(unpack_directory_of(calls), "d05/" + too_long));
        EXPECT_FALSE(path_exists(report)) << "the child program ran";
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        if (c.inject.empty()) {
            continue;
        }
        ASSERT_GT(injected, 0) << "the log shows no injected openat2";
        // Where all three failed on one thread the order was the thread's own; the test
        // shows the rule only when at least two threads failed, and says so otherwise.
        if (failing_threads.size() < 2) {
            GTEST_SKIP() << "the three failing entries fell to one thread";
        }
    }
}

// A write that fails on several threads at once is reported once, with its reason, and
// the run ends with nothing left; execute bits that cannot be set are reported once per
// file, and the run goes on.
TEST_F(ParallelTest, FaultsOnThreadsAreReportedAsOnOneThread) {
    std::vector<TreeEntry> entries;
    // No large file: the first task is the root's group, which starts with the probe, so
    // the probe's fchmod is the first (or, on the launcher's own thread, the second,
    // after the unpack directory's) of its thread.
    for (int i = 0; i < 20; i++) {
        entries.push_back(file_entry("tool" + std::to_string(i), bytes_of(100, i), 0755));
    }
    for (int i = 0; i < 480; i++) {
        entries.push_back(file_entry("d" + std::to_string(i % 20) + "/f" + std::to_string(i),
                                     bytes_of(40000, i)));
    }
    std::string launcher = pack("launcher", entries);
    struct Case {
        std::string inject;
        std::string line; // the message, once per injected fault
        bool ends_the_run;
    };
    const Case cases[] = {
        {"write:error=ENOSPC:when=6+",
         "Error, couldn't unpack file to target path.: " + launcher_error_text(ENOSPC) + "\n",
         true},
        {"fchmod:error=EPERM:when=3+", "fchmod: " + launcher_error_text(EPERM) + "\n", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inject);
        std::string log = work("trace" + std::to_string(++index));
        std::string report = work("report" + std::to_string(index));
        Command command = launcher_command(launcher);
        command.strace = Strace{{c.inject}, {}, true, log};
        command.env["PROBE_REPORT"] = report;
        command.env["PROBE_EXIT"] = "7";

        Outcome outcome = run(command);

        std::string call = c.inject.substr(0, c.inject.find(':'));
        std::set<pid_t> threads;
        int injected = 0;
        for (const auto& traced : read_strace_log(log)) {
            if (traced.name == call && traced.line.find("(INJECTED)") != std::string::npos) {
                injected++;
                threads.insert(traced.pid);
            }
        }
        ASSERT_GT(injected, 0) << "the log shows no injected " << call;
        if (c.ends_the_run) {
            EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
            EXPECT_EQ(outcome.err, c.line);
            EXPECT_FALSE(path_exists(report)) << "the child program ran";
        } else {
            EXPECT_EQ(outcome.exit_code(), 7) << outcome.describe();
            std::string expected;
            for (int i = 0; i < injected; i++) {
                expected += c.line;
            }
            EXPECT_EQ(outcome.err, expected);
        }
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        if (c.ends_the_run && threads.size() < 2) {
            GTEST_SKIP() << "the failing writes fell to one thread";
        }
    }
}

// A crafted blob whose names would write through one of its own links: a name below the
// link fails as one that cannot be opened, and a file of the link's name replaces the
// link. Nothing outside the tree is written.
TEST_F(ParallelTest, NamesThatWouldWriteThroughALinkOfTheBlobAreRefusedOrReplaceIt) {
    if (compressed_launchers()) {
        GTEST_SKIP() << "onefile compresses only a blob that it could have written itself";
    }
    std::string outside = work("outside");
    std::filesystem::create_directories(outside);
    write_file(outside + "/file", "untouched");
    struct Case {
        const char* name;
        std::string blob;
        std::string failing; // the entry named in the message; empty when the run goes on
    };
    const Case cases[] = {
        {"a name below a link to a directory",
         BlobWriter()
             .probe()
             .file("a0", "1")
             .file("a1", "2")
             .link("b", outside)
             .file("b/file", "x")
             .finish(),
         "b/file"},
        {"a name below a link, in another order",
         BlobWriter()
             .probe()
             .link("b", outside)
             .file("c", "1")
             .file("d", "2")
             .file("b/new", "x")
             .finish(),
         "b/new"},
        {"a file of a link's name",
         BlobWriter()
             .probe()
             .file("a0", "1")
             .link("b", outside + "/file")
             .file("c", "2")
             .file("b", "x")
             .finish(),
         ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string launcher = build_launcher(c.blob, work("launcher" + std::to_string(++index)));
        std::string log = work("trace" + std::to_string(index));
        std::string copy = work("copy" + std::to_string(index));
        Command command = launcher_command(launcher);
        command.strace = Strace{{}, {"mkdir"}, false, log};
        command.env["PROBE_COPY_TREE"] = copy;

        Outcome outcome = run(command);

        if (c.failing.empty()) {
            EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
            EXPECT_EQ(read_file(copy + "/b"), "x");
        } else {
            EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
            EXPECT_EQ(outcome.err,
                      open_failure(unpack_directory_of(read_strace_log(log)), c.failing));
        }
        EXPECT_EQ(list_directory(outside), std::vector<std::string>{"file"});
        EXPECT_EQ(read_file(outside + "/file"), "untouched");
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

// Threads that cannot be started (the process limit, memory) leave their share to the
// others: the tree is whole.
TEST_F(ParallelTest, ThreadsThatCannotStartLeaveTheirShareToTheOthers) {
    if (target_arch() != "x86_64") {
        GTEST_SKIP() << "a fork is a clone there: the refused clones would refuse the child";
    }
    std::vector<TreeEntry> entries;
    for (int i = 0; i < 600; i++) {
        entries.push_back(file_entry("d" + std::to_string(i % 30) + "/f" + std::to_string(i),
                                     bytes_of(30000, i)));
    }
    std::string launcher = pack("launcher", entries);
    std::map<std::string, Node> single = run_on(launcher, 1, "single");
    const char* injections[] = {"clone:error=EAGAIN:when=2+", "clone:error=EAGAIN"};
    for (int i = 0; i < 2; i++) {
        const char* inject = injections[i];
        SCOPED_TRACE(inject);
        std::string log = work("trace" + std::to_string(i));
        std::string copy = work("copy" + std::to_string(i));
        Command command = launcher_command(launcher);
        command.strace = Strace{{inject}, {}, false, log};
        command.env["PROBE_COPY_TREE"] = copy;

        Outcome outcome = run(command);

        int refused = 0;
        for (const auto& call : read_strace_log(log)) {
            refused += call.name == "clone" && call.line.find("(INJECTED)") != std::string::npos;
        }
        EXPECT_GT(refused, 0) << "the log shows no refused clone";
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(read_tree(copy), single);
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

// The removal on threads keeps the remover's rules: a directory that the application
// replaced by a link goes as a link, and its target stays; the unpack directory moved
// away and replaced by a link is left where it went; a file system mounted inside is
// not entered.
TEST_F(ParallelTest, RemovalFollowsNoLinkAndEntersNoOtherFileSystem) {
    std::vector<TreeEntry> entries;
    for (int i = 0; i < 40; i++) {
        entries.push_back(file_entry("bin/tool" + std::to_string(i), bytes_of(500, i)));
        entries.push_back(file_entry("data/f" + std::to_string(i), bytes_of(500, i)));
    }
    entries.push_back(file_entry("mnt/.keep", ""));
    {
        // The probe below bin/ moves bin/ away; at the top, the unpack directory.
        std::string tree = work("below-tree");
        std::vector<TreeEntry> with_probe = entries;
        with_probe.push_back(file_entry("bin/probe", read_file(probe_path()), 0755));
        write_tree(tree, with_probe);
        std::string launcher = pack_launcher(tree, "bin/probe", work("below"));
        std::string moved = work("moved-bin");
        Command command = launcher_command(launcher);
        command.env["PROBE_SWAP_DIRECTORY"] = moved;
        Outcome outcome = run(command);
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(list_directory(moved).size(), 41u);
        EXPECT_EQ(read_file(moved + "/tool7"), bytes_of(500, 7));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
    {
        std::string launcher = pack("top", entries);
        std::string moved = work("moved-top");
        Command command = launcher_command(launcher);
        command.env["PROBE_SWAP_DIRECTORY"] = moved;
        Outcome outcome = run(command);
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(list_directory(moved), (std::vector<std::string>{"bin", "data", "mnt", "probe"}));
        EXPECT_EQ(list_directory(moved + "/data").size(), 40u);
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::string launcher = pack("mounted", entries);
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
    EXPECT_EQ(read_file(mount_point + "/precious"), "do not remove");
    EXPECT_EQ(list_directory(child.exe_directory()), std::vector<std::string>{"mnt"});
}

} // namespace
} // namespace e2e
