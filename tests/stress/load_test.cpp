// Volume: many launchers at once and many in a row. Every run must unpack into a
// directory of its own, pass its child exactly the descriptors it was given, hand back
// the child's code and leave nothing behind: no directory, no process.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>

#include "harness.h"
#include "stress_support.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Runs packed launchers hundreds at a time or thousands in a row and compares what each run's
// probe reported with what that run was given. The first test keeps a sliding window of processes
// and always waits for the oldest; the second reuses one command and one report path, so its runs
// must not overlap. Per-run mismatches are collected in a tally instead of ending the loop, and
// the expectations after the loop turn them into a test result. Survivors are looked for in two
// ways: by the pid in the report and by the launcher's process group.
class LoadStress : public LauncherTest {};

// The kernel names a pipe here by its inode, as in "pipe:[123]", and a file by its path, so equal
// strings from two processes point to the same pipe or file path. read_symlink throws if the
// descriptor is not open.
std::string fd_target(int fd) {
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

TEST_F(LoadStress, ConcurrentRunsEachUnpackIntoTheirOwnDirectoryAndLeaveNothing) {
    constexpr int RUNS = 500;
    constexpr size_t AT_ONCE = 64;
    std::mt19937_64 rng(stress::choose_seed());
    write_tree(work("tree"), stress::payload_tree(rng, 50, 5 << 20));
    std::string launcher = pack_launcher(work("tree"), "probe", work("launcher"));

    struct Run {
        int index;
        int expected_code;
        std::string report;
        std::string nonce;
        std::unique_ptr<Process> process;
    };
    std::deque<Run> running;
    stress::Tally faults;
    // Names stay in the set after their directories are gone, so two runs that used the same name
    // are caught even if they never overlapped.
    std::set<std::string> directories;
    std::set<pid_t> groups;
    int survivors = 0;

    auto finish = [&](Run& run) {
        Outcome outcome = run.process->wait(120s);
        groups.insert(run.process->pid());
        std::string account = "run " + std::to_string(run.index) + ": " + outcome.describe();
        // Expected codes run from 3 to 102, so 2 and 125 can never be a code the probe was asked
        // for. The early return matters because a failed run may have written no report to read.
        if (!outcome.exited() || outcome.exit_code() == 2 || outcome.exit_code() == 125 ||
            !outcome.err.empty()) {
            faults.add("failure", account);
            return;
        }
        if (outcome.exit_code() != run.expected_code) {
            faults.add("wrong exit code", account);
        }
        std::string text = read_file(run.report);
        ProbeReport report = read_report(run.report);
        if (stress::report_line(text, "nonce") != run.nonce) {
            faults.add("foreign nonce", account + ", nonce " + stress::report_line(text, "nonce"));
        }
        if (!directories.insert(report.exe_directory()).second) {
            faults.add("shared directory", report.exe_directory());
        }
        // The launcher has been waited for by now, so a directory that still exists was left
        // behind, not caught in the middle of its removal.
        if (path_exists(report.exe_directory())) {
            faults.add("directory left", report.exe_directory());
        }
        if (process_alive(report.pid)) {
            ++survivors;
        }
        std::filesystem::remove(run.report);
    };

    for (int i = 0; i < RUNS; ++i) {
        // At i = 64 the window is full, so run 0 is finished before run 64 starts. A slow oldest
        // run holds back new starts even if later ones have already ended.
        if (running.size() == AT_ONCE) {
            finish(running.front());
            running.pop_front();
        }
        // The code cycles with the index: run 0 expects 3, run 99 expects 102, run 100 expects 3
        // again. The index within the nonce keeps it unique whatever the random part is.
        Run run{i, 3 + i % 100, work("report." + std::to_string(i)),
                "nonce-" + std::to_string(i) + "-" + std::to_string(rng()), nullptr};
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = run.report;
        command.env["PROBE_NONCE"] = run.nonce;
        command.env["PROBE_EXIT"] = std::to_string(run.expected_code);
        run.process = std::make_unique<Process>(command);
        running.push_back(std::move(run));
    }
    while (!running.empty()) {
        finish(running.front());
        running.pop_front();
    }
    survivors += static_cast<int>(stress::live_group_members(groups).size());
    // Counted only after the window has drained, since directories of running launchers are
    // legitimate until then.
    size_t leftovers = tmpdir_leftovers().size();

    EXPECT_EQ(faults.total(), 0) << faults.examples();
    EXPECT_EQ(directories.size(), static_cast<size_t>(RUNS));
    EXPECT_EQ(leftovers, 0u);
    EXPECT_EQ(survivors, 0);
    stress::report_figures(
        "runs " + std::to_string(RUNS) + " (" + std::to_string(AT_ONCE) +
        " at once, 50 files, 5 MiB each), failures " + std::to_string(faults.count("failure")) +
        ", wrong exit codes " + std::to_string(faults.count("wrong exit code")) +
        ", distinct directories " + std::to_string(directories.size()) + ", leftovers " +
        std::to_string(leftovers) + ", survivors " + std::to_string(survivors));
}

TEST_F(LoadStress, SequentialRunsLeaveNothingAndPassOnlyTheInheritedDescriptors) {
    constexpr int RUNS = 10000;
    std::string launcher = build_probe_launcher();

    // Two descriptors beyond the standard three, at numbers of no meaning to anyone: a
    // file and a pipe. The child must see exactly these five.
    write_file(work("held"), "held open");
    int file = open(work("held").c_str(), O_RDONLY | O_CLOEXEC);
    int pipe_ends[2];
    ASSERT_GE(file, 0);
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    // F_DUPFD_CLOEXEC takes the lowest free number from 40 up, so the result may be higher than
    // 40. Everything below therefore uses the returned numbers, not 40 and 41.
    int held_file = fcntl(file, F_DUPFD_CLOEXEC, 40);
    int held_pipe = fcntl(pipe_ends[1], F_DUPFD_CLOEXEC, 41);
    // The duplicates keep the file and the pipe's write end open, so closing the originals loses
    // nothing.
    close(file);
    close(pipe_ends[1]);
    const std::string file_target = fd_target(held_file);
    const std::string pipe_target = fd_target(held_pipe);

    Command command = launcher_command(launcher);
    command.env["PROBE_REPORT"] = work("report");
    command.inherited_fds = {held_file, held_pipe};

    stress::Tally faults;
    int survivors = 0;
    std::set<pid_t> groups;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < RUNS; ++i) {
        Process process(command);
        Outcome outcome = process.wait(60s);
        groups.insert(process.pid());
        std::string account = "run " + std::to_string(i) + ": " + outcome.describe();
        if (outcome.exit_code() != 0 || !outcome.err.empty()) {
            faults.add("failure", account);
            continue;
        }
        ProbeReport report = read_report(work("report"));
        std::set<int> seen;
        std::string listing;
        for (const auto& [fd, target] : report.fds) {
            seen.insert(fd);
            listing += " " + std::to_string(fd) + "=" + target;
        }
        // The set comparison comes first, so the targets are looked up only once all five
        // descriptors are known to be present and no others.
        bool exact = seen == std::set<int>{0, 1, 2, held_file, held_pipe} &&
                     report.fds[0] == "/dev/null" && report.fds[1].rfind("pipe:", 0) == 0 &&
                     report.fds[2].rfind("pipe:", 0) == 0 && report.fds[held_file] == file_target &&
                     report.fds[held_pipe] == pipe_target;
        if (!exact) {
            faults.add("descriptors", "run " + std::to_string(i) + ":" + listing);
        }
        if (process_alive(report.pid)) {
            ++survivors;
        }
        if (!tmpdir_leftovers().empty()) {
            faults.add("leftover", "run " + std::to_string(i) + ": " + tmpdir_leftovers()[0]);
            // Removed so that the next run is not blamed for the same directory.
            remove_tree(tmpdir() + "/" + tmpdir_leftovers()[0]);
        }
        // The process groups of the last runs are looked at while their ids are fresh:
        // process ids come round again on a busy machine (pid_max may be 32768), and an
        // unrelated group may carry an id that an early run's group had.
        if (groups.size() >= 50 || i == RUNS - 1) {
            // When every run passes and no pid repeats, the first sweep comes at i = 49, and
            // clearing the set starts the next batch.
            survivors += static_cast<int>(stress::live_group_members(groups).size());
            groups.clear();
        }
    }
    // The time covers the checks between runs as well as the launches: 50 s in total would print
    // as 5.00 ms a run.
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    close(held_file);
    close(pipe_ends[0]);
    close(held_pipe);

    EXPECT_EQ(faults.total(), 0) << faults.examples();
    EXPECT_EQ(survivors, 0);
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f s, %.2f ms a run", seconds.count(),
                  1000 * seconds.count() / RUNS);
    stress::report_figures(
        "runs " + std::to_string(RUNS) + " in a row (probe alone, " + rate + "), failures " +
        std::to_string(faults.count("failure")) + ", descriptor mismatches " +
        std::to_string(faults.count("descriptors")) + ", leftovers " +
        std::to_string(faults.count("leftover")) + ", survivors " + std::to_string(survivors));
}

} // namespace
