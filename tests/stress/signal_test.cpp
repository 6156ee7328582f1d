// Termination signals at random moments of a run, and at the one moment where a signal is
// easiest to lose: just as the launcher begins to wait. Whatever the moment, a run ends
// in time, no child outlives the launcher and no unpack directory stays.

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "harness.h"
#include "stress_support.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SignalStress : public LauncherTest {
  protected:
    // A TMPDIR of its own for every run, so that what a run leaves is known to be its.
    std::string run_tmpdir(int index) const {
        std::string path = tmpdir() + "/run" + std::to_string(index);
        std::filesystem::create_directory(path);
        return path;
    }

    stress::NoCoreFiles no_core_files_;
};

const char* signal_label(int sig) {
    return sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "QUIT";
}

// Counts what an ended run left behind: a leftover when its own TMPDIR is not empty, a
// survivor when the child of its probe report still runs. account names the run.
void tally_remains(const std::string& run_tmpdir, const std::string& report,
                   const std::string& account, stress::Tally& faults, int& leftovers,
                   int& survivors) {
    std::vector<std::string> left = list_directory(run_tmpdir);
    if (!left.empty()) {
        ++leftovers;
        faults.add("leftover", account + ", left " + left[0]);
    }
    if (path_exists(report) && process_alive(read_report(report).pid)) {
        ++survivors;
        faults.add("survivor", account);
    }
}

// Prints the figures of a test of runs launcher runs; counts lists the outcomes, each
// entry beginning with ", ".
void report_outcome_figures(int runs, const std::string& counts, const stress::Tally& faults,
                            int leftovers, int survivors) {
    stress::report_figures("runs " + std::to_string(runs) + counts + ", faults " +
                           std::to_string(faults.total()) + ", leftovers " +
                           std::to_string(leftovers) + ", survivors " + std::to_string(survivors));
}

// The payload and the delays that strace adds spread a run over about 300 ms, so that a
// moment between 0 and 300 ms after the start falls into every phase: the read of the
// random device before the handler is installed, slowed by 45 ms; 22 slowed writes
// while unpacking; the release of the payload's pages between the unpacking and the
// fork (its one madvise: the payload is smaller than a mebibyte), slowed by 30 ms; and a
// child that runs for 120 ms.
constexpr int BEFORE_HANDLER_DELAY_US = 45000;
constexpr int WRITE_DELAY_US = 3000;
constexpr int BEFORE_FORK_DELAY_US = 30000;
constexpr int CHILD_RUN_MS = 120;
constexpr int CHILD_CODE = 7;
constexpr int LATEST_SIGNAL_MS = 300;
// The signals, of 200, that must land in each phase before the child's end; on a loaded
// machine the start of a traced process lags, and the later phases get fewer.
constexpr int LEAST_PER_PHASE = 3;

// The phase of a run in which the launcher took the signal sig, by its strace log: the
// latest of the unpack directory's mkdir and the writes of the unpacking, the madvise
// after them (or, on several cores, of the launcher's own share of them), the fork and
// the collection of the child that lies before the delivery; "no delivery" when the log
// shows none. A signal that
// arrives while the launcher holds it blocked, just before the fork, is delivered after
// it: the launcher acts on it as on one that came after the fork.
std::string phase_of_delivery(const std::vector<TracedCall>& calls, int sig) {
    size_t delivery = first_delivery(calls, sig);
    if (delivery == calls.size()) {
        return "no delivery";
    }
    bool wrote = false, released = false, forked = false, collected = false;
    for (size_t i = 0; i < delivery; ++i) {
        const TracedCall& call = calls[i];
        // The launcher's own thread makes the unpack directory; the files may all be
        // written on its helper threads, which the log does not follow.
        wrote |=
            (call.name == "write" && call.line.rfind("write(2,", 0) != 0) || call.name == "mkdir";
        released |= call.name == "madvise";
        // The clones that start the launcher's threads are no fork.
        forked |= call.name == "fork" ||
                  (call.name == "clone" && call.line.find("CLONE_THREAD") == std::string::npos);
        collected |= call.name == "wait4" && call.line.find(" = 0") == std::string::npos;
    }
    if (collected) {
        return "after the child's end";
    }
    if (forked) {
        return "after the fork";
    }
    if (released) {
        return "before the fork";
    }
    return wrote ? "while unpacking" : "before the unpacking";
}

// True when the launcher's log shows it collecting a child that exited with CHILD_CODE by
// itself, not one that a signal ended.
bool child_exited_by_itself(const std::vector<TracedCall>& calls) {
    for (const TracedCall& call : calls) {
        if (call.name == "wait4" && call.line.find(" = 0") == std::string::npos) {
            return call.line.find("WEXITSTATUS(s) == " + std::to_string(CHILD_CODE)) !=
                   std::string::npos;
        }
    }
    return false;
}

// True when the log shows the launcher sending sig to another process.
bool passed_on(const std::vector<TracedCall>& calls, int sig) {
    std::string argument = std::string(", SIG") + sigabbrev_np(sig) + ")";
    return std::any_of(calls.begin(), calls.end(), [&](const TracedCall& call) {
        return call.name == "kill" && call.line.find(argument) != std::string::npos;
    });
}

TEST_F(SignalStress, SignalAtAnyMomentEndsTheRunInTimeAndLeavesNothing) {
    constexpr int RUNS = 200;
    constexpr int AT_ONCE = 10;
    std::mt19937_64 rng(stress::choose_seed());
    std::vector<TreeEntry> tree{stress::probe_entry()};
    for (int i = 0; i < 20; ++i) {
        tree.push_back(
            file_entry("data/part" + std::to_string(i), stress::random_bytes(rng, 32768)));
    }
    write_tree(work("tree"), tree);
    std::string launcher = pack_launcher(work("tree"), "probe", work("launcher"));
    std::filesystem::create_directory(work("cwd"));

    struct Run {
        int index;
        int sig;
        bool to_group;
        std::chrono::milliseconds delay;
        std::string tmpdir;
        std::string report;
        std::string trace;
        std::unique_ptr<Process> process;
        Clock::time_point sent;
    };
    stress::Tally faults;
    std::map<std::string, int> phases;
    std::map<std::string, int> outcomes;
    std::set<pid_t> groups;
    int survivors = 0;
    int leftovers = 0;
    std::uniform_int_distribution<int> delay_ms(0, LATEST_SIGNAL_MS);
    const int signals[] = {SIGTERM, SIGINT, SIGQUIT};

    for (int first = 0; first < RUNS; first += AT_ONCE) {
        std::vector<Run> batch;
        for (int i = first; i < std::min(RUNS, first + AT_ONCE); ++i) {
            Run run{i,
                    signals[rng() % 3],
                    rng() % 2 == 0,
                    std::chrono::milliseconds(delay_ms(rng)),
                    run_tmpdir(i),
                    work("report." + std::to_string(i)),
                    work("trace." + std::to_string(i)),
                    nullptr,
                    {}};
            Command command = launcher_command(launcher);
            command.env["TMPDIR"] = run.tmpdir;
            command.cwd = work("cwd");
            command.strace =
                Strace{{"read:delay_enter=" + std::to_string(BEFORE_HANDLER_DELAY_US) + ":when=1",
                        "write:delay_enter=" + std::to_string(WRITE_DELAY_US),
                        "madvise:delay_enter=" + std::to_string(BEFORE_FORK_DELAY_US)},
                       {"fork", "clone", "ppoll", "wait4", "kill", "mkdir"},
                       false,
                       run.trace};
            command.env["PROBE_REPORT"] = run.report;
            command.env["PROBE_SLEEP_MS"] = std::to_string(CHILD_RUN_MS);
            command.env["PROBE_EXIT"] = std::to_string(CHILD_CODE);
            command.timeout = 30s;
            run.process = std::make_unique<Process>(command);
            run.sent = Clock::now() + run.delay;
            batch.push_back(std::move(run));
        }
        // The moments are random, so the signals go out in the order of their moments.
        std::vector<Run*> by_moment;
        for (auto& run : batch) {
            by_moment.push_back(&run);
        }
        std::sort(by_moment.begin(), by_moment.end(),
                  [](const Run* a, const Run* b) { return a->sent < b->sent; });
        for (Run* run : by_moment) {
            std::this_thread::sleep_until(run->sent);
            run->sent = Clock::now();
            if (run->to_group) {
                run->process->signal_group(run->sig);
            } else {
                run->process->signal(run->sig);
            }
        }
        for (auto& run : batch) {
            Outcome outcome = run.process->wait(30s);
            auto took = Clock::now() - run.sent;
            groups.insert(run.process->pid());
            std::vector<TracedCall> calls = read_strace_log(run.trace);
            std::string phase = phase_of_delivery(calls, run.sig);
            std::string account = "run " + std::to_string(run.index) + " (SIG" +
                                  signal_label(run.sig) + (run.to_group ? " to the group" : "") +
                                  " at " + std::to_string(run.delay.count()) + " ms, " + phase +
                                  "): " + outcome.describe();
            bool quiet = outcome.out.empty() && outcome.err.empty();
            bool child_ran = path_exists(run.report);
            bool by_the_signal = outcome.term_signal() == run.sig && !WCOREDUMP(outcome.status);
            bool childs_code = outcome.exit_code() == CHILD_CODE && quiet && child_ran;
            // A signal in the first milliseconds can end the process before strace has
            // attached to it, before the launcher ever ran: the log is empty or missing,
            // and strace may say so.
            bool attach_message = outcome.err.rfind(strace_path() + ": attach: ", 0) == 0 &&
                                  outcome.err.find('\n') == outcome.err.size() - 1;
            // What each phase must end in. Before the fork the run ends by the signal and no
            // child starts. After it, a signal to the group ends the child (perhaps before
            // it wrote its report), and so the launcher, by the signal, unless the child
            // had just exited by itself; a SIGTERM to the launcher alone is passed on and
            // then does the same; a SIGINT or SIGQUIT to it alone is not, and the child
            // runs out its 120 ms. A signal after the child is collected leaves the
            // child's own code.
            bool exited_by_itself = child_exited_by_itself(calls);
            bool expected;
            if (calls.empty()) {
                phase = "before the launcher ran";
                expected = by_the_signal && outcome.out.empty() &&
                           (outcome.err.empty() || attach_message) && !child_ran;
            } else if (phase == "no delivery") {
                // The launcher was ending when the signal came: the child had ended.
                phase = "after the child's end";
                expected = childs_code;
            } else if (phase == "after the child's end") {
                expected = childs_code;
            } else if (phase != "after the fork") {
                expected = by_the_signal && quiet && !child_ran;
            } else if (run.to_group) {
                expected = exited_by_itself ? childs_code : by_the_signal && quiet;
            } else if (run.sig == SIGTERM) {
                expected = passed_on(calls, SIGTERM) &&
                           (exited_by_itself ? childs_code : by_the_signal && quiet);
            } else {
                expected = childs_code && !passed_on(calls, run.sig);
            }
            ++phases[phase];
            if (!expected) {
                faults.add("unexpected outcome", account);
            }
            ++outcomes[by_the_signal ? "ended by the signal"
                       : childs_code ? "child's own code"
                                     : "other"];
            if (took > 6s) {
                faults.add("late end",
                           account + ", " + std::to_string(took / 1ms) + " ms after the signal");
            }
            tally_remains(run.tmpdir, run.report, account, faults, leftovers, survivors);
        }
    }
    int stragglers = static_cast<int>(stress::live_group_members(groups).size());
    survivors += stragglers;
    if (stragglers > 0) {
        faults.add("survivor", std::to_string(stragglers) + " processes left in the groups");
    }
    std::vector<std::string> cwd_left = list_directory(work("cwd"));

    EXPECT_EQ(faults.total(), 0) << faults.examples();
    EXPECT_TRUE(cwd_left.empty()) << "left in the working directory: " << cwd_left[0];
    std::string counts;
    for (const auto& [phase, count] : phases) {
        counts += ", " + phase + " " + std::to_string(count);
    }
    for (const auto& [kind, count] : outcomes) {
        counts += ", " + kind + " " + std::to_string(count);
    }
    for (const char* phase :
         {"before the unpacking", "while unpacking", "before the fork", "after the fork"}) {
        EXPECT_GE(phases[phase], LEAST_PER_PHASE) << "too few signals landed " << phase << counts;
    }
    report_outcome_figures(RUNS, counts, faults, leftovers, survivors);
}

// A terminal's interrupt or quit key reaches the launcher and the child together; the
// child dies of it at once. The launcher got the signal while the child ran, so it ends
// by the same signal, whichever of the two events it notices first.
TEST_F(SignalStress, SignalToTheWholeGroupWhileTheChildRunsEndsTheLauncherByIt) {
    constexpr int RUNS = 300;
    constexpr int AT_ONCE = 20;
    std::string launcher = build_probe_launcher();
    const int signals[] = {SIGTERM, SIGINT, SIGQUIT};

    stress::Tally faults;
    std::map<int, int> codes;
    std::set<pid_t> groups;
    int leftovers = 0;
    for (int first = 0; first < RUNS; first += AT_ONCE) {
        std::vector<std::unique_ptr<Process>> batch;
        for (int i = first; i < first + AT_ONCE; ++i) {
            Command command = launcher_command(launcher);
            command.env["TMPDIR"] = run_tmpdir(i);
            command.env["PROBE_SLEEP_MS"] = "60000";
            command.ready_pipe = true;
            batch.push_back(std::make_unique<Process>(command));
        }
        for (int i = first; i < first + AT_ONCE; ++i) {
            Process& process = *batch[i - first];
            if (!process.wait_ready(10s)) {
                faults.add("no ready", "run " + std::to_string(i));
                continue;
            }
            process.signal_group(signals[i % 3]);
        }
        for (int i = first; i < first + AT_ONCE; ++i) {
            Outcome outcome = batch[i - first]->wait(30s);
            groups.insert(batch[i - first]->pid());
            ++codes[outcome.exited() ? outcome.exit_code() : -outcome.term_signal()];
            if (outcome.term_signal() != signals[i % 3] || !outcome.err.empty()) {
                faults.add("unexpected outcome", "run " + std::to_string(i) + " (SIG" +
                                                     signal_label(signals[i % 3]) +
                                                     "): " + outcome.describe());
            }
            if (!list_directory(tmpdir() + "/run" + std::to_string(i)).empty()) {
                ++leftovers;
            }
        }
    }
    int survivors = static_cast<int>(stress::live_group_members(groups).size());

    EXPECT_EQ(faults.total(), 0) << faults.examples();
    EXPECT_EQ(leftovers, 0);
    EXPECT_EQ(survivors, 0);
    std::string counts;
    for (const auto& [code, count] : codes) {
        counts += ", " +
                  (code < 0 ? "signal " + std::to_string(-code) : "exit " + std::to_string(code)) +
                  ": " + std::to_string(count);
    }
    report_outcome_figures(RUNS, counts, faults, leftovers, survivors);
}

// How long the launcher took over a SIGTERM, by the times in its strace log: from the
// signal's delivery to the grace period's SIGKILL of the child, and to the launcher's own
// end by the signal (its raise). Measured inside the launcher's own run, they hold on a
// loaded machine, where the start of a process or the collection of its end may lag.
struct GraceTimes {
    std::string fault; // empty when the log shows delivery, kill and end in order
    int64_t to_kill_us = 0;
    int64_t to_end_us = 0;
};

GraceTimes grace_times(const std::vector<TracedCall>& calls) {
    GraceTimes times;
    size_t delivery = first_delivery(calls, SIGTERM);
    if (delivery == calls.size()) {
        times.fault = "no SIGTERM delivered";
        return times;
    }
    const TracedCall* kill_call = nullptr;
    const TracedCall* end_call = nullptr;
    for (size_t i = delivery + 1; i < calls.size(); ++i) {
        const std::string& line = calls[i].line;
        if (kill_call == nullptr && calls[i].name == "kill" &&
            line.find(", SIGKILL)") != std::string::npos) {
            kill_call = &calls[i];
        } else if (calls[i].name == "tkill" && line.find(", SIGTERM)") != std::string::npos) {
            end_call = &calls[i];
        }
    }
    if (kill_call == nullptr || end_call == nullptr) {
        times.fault = kill_call == nullptr ? "no SIGKILL of the child" : "no end by SIGTERM";
        return times;
    }
    times.to_kill_us = kill_call->time_us - calls[delivery].time_us;
    times.to_end_us = end_call->time_us - calls[delivery].time_us;
    return times;
}

TEST_F(SignalStress, SignalAsTheWaitBeginsIsNeverLost) {
    constexpr int RUNS = 100;
    constexpr int AT_ONCE = 25;
    std::string launcher = build_probe_launcher();

    stress::Tally faults;
    std::set<pid_t> groups;
    int survivors = 0;
    int leftovers = 0;
    int64_t longest_us = 0;
    for (int first = 0; first < RUNS; first += AT_ONCE) {
        struct Run {
            int index;
            bool raised_by_strace;
            std::string tmpdir;
            std::string report;
            std::string trace;
            std::unique_ptr<Process> process;
        };
        std::vector<Run> batch;
        for (int i = first; i < first + AT_ONCE; ++i) {
            // Half the runs have strace raise SIGTERM as the launcher enters its first
            // wait; the others get it from here the moment the child says it is ready.
            // All are traced, so that the times count from the signal's delivery.
            std::string index = std::to_string(i);
            Run run{
                i,      i % 2 == 0, run_tmpdir(i), work("report." + index), work("trace." + index),
                nullptr};
            Command command = launcher_command(launcher);
            command.env["TMPDIR"] = run.tmpdir;
            command.env["PROBE_REPORT"] = run.report;
            command.env["PROBE_IGNORE"] = "TERM";
            command.env["PROBE_SLEEP_MS"] = "60000";
            std::vector<std::string> inject;
            if (run.raised_by_strace) {
                inject.push_back("ppoll:signal=SIGTERM:when=1");
            } else {
                command.ready_pipe = true;
            }
            command.strace = Strace{inject, {"ppoll", "kill", "tkill"}, false, run.trace};
            command.timeout = 30s;
            run.process = std::make_unique<Process>(command);
            batch.push_back(std::move(run));
        }
        for (auto& run : batch) {
            if (!run.raised_by_strace) {
                if (!run.process->wait_ready(10s)) {
                    faults.add("no ready", "run " + std::to_string(run.index));
                    continue;
                }
                run.process->signal(SIGTERM);
            }
        }
        for (auto& run : batch) {
            Outcome outcome = run.process->wait(30s);
            groups.insert(run.process->pid());
            std::vector<TracedCall> calls = read_strace_log(run.trace);
            GraceTimes times = grace_times(calls);
            std::string account = "run " + std::to_string(run.index) +
                                  (run.raised_by_strace ? " (raised by strace)" : " (on ready)") +
                                  ": " + outcome.describe() + ", kill " +
                                  std::to_string(times.to_kill_us / 1000) + " ms and end " +
                                  std::to_string(times.to_end_us / 1000) + " ms after the signal";
            // The child ignores SIGTERM (passed on or not), so only the end of the grace
            // period ends it, and the launcher ends by the SIGTERM.
            if (outcome.term_signal() != SIGTERM || !outcome.out.empty() || !outcome.err.empty()) {
                faults.add("unexpected outcome", account);
            }
            size_t delivery = first_delivery(calls, SIGTERM);
            bool in_the_wait = delivery > 0 && delivery < calls.size() &&
                               calls[delivery - 1].name == "ppoll" &&
                               calls[delivery - 1].line.find("ERESTART") != std::string::npos;
            if (run.raised_by_strace && !in_the_wait) {
                faults.add("signal not raised in the first wait", account);
            }
            if (!times.fault.empty()) {
                faults.add(times.fault, account);
            } else {
                longest_us = std::max(longest_us, times.to_end_us);
                if (times.to_kill_us < 5000000) {
                    faults.add("grace period cut short", account);
                }
                if (times.to_end_us > 6500000) {
                    faults.add("late end", account);
                }
            }
            tally_remains(run.tmpdir, run.report, account, faults, leftovers, survivors);
        }
    }
    survivors += static_cast<int>(stress::live_group_members(groups).size());

    EXPECT_EQ(faults.total(), 0) << faults.examples();
    EXPECT_EQ(survivors, 0);
    stress::report_figures("runs " + std::to_string(RUNS) + " (" + std::to_string(AT_ONCE) +
                           " at once, half raised by strace as the wait begins, half sent on "
                           "ready), longest from the signal to the end " +
                           std::to_string(longest_us / 1000) + " ms, faults " +
                           std::to_string(faults.total()) + ", leftovers " +
                           std::to_string(leftovers) + ", survivors " + std::to_string(survivors));
}

// SIGKILL leaves the launcher no clean-up of its own: its application must go with it
// (at once, by the parent-death signal), and the next run in the same TMPDIR must take
// away what it left. The kills land at random moments over the whole run, also during
// the removal at its end (slowed unlinkat calls), and a quarter come from
// `timeout --foreground -s KILL`, which kills the launcher alone.
TEST_F(SignalStress, SigkillAtAnyMomentTakesTheApplicationAndTheNextRunReclaimsTheDirectory) {
    constexpr int RUNS = 200;
    constexpr int AT_ONCE = 10;
    constexpr int REMOVAL_DELAY_US = 3000;
    constexpr int LATEST_KILL_MS = 420;
    constexpr int LEAST_OF_EACH_MOMENT = 3;
    std::mt19937_64 rng(stress::choose_seed());
    std::vector<TreeEntry> tree{stress::probe_entry()};
    for (int i = 0; i < 20; ++i) {
        tree.push_back(
            file_entry("data/part" + std::to_string(i), stress::random_bytes(rng, 32768)));
    }
    write_tree(work("tree"), tree);
    std::string launcher = pack_launcher(work("tree"), "probe", work("launcher"));
    std::filesystem::create_directory(work("cwd"));
    bool have_timeout = access("/usr/bin/timeout", X_OK) == 0;

    stress::Tally faults;
    std::map<std::string, int> moments;
    std::set<pid_t> groups;
    int survivors = 0;
    int leftovers = 0;
    int by_timeout = 0;
    int killed_before_mark = 0;
    std::uniform_int_distribution<int> delay_ms(0, LATEST_KILL_MS);
    for (int first = 0; first < RUNS; first += AT_ONCE) {
        // One TMPDIR for the batch: the reclaiming run after it finds every dead run's
        // directory there, no more than its cap.
        std::string batch_tmpdir = run_tmpdir(first);
        struct Run {
            int index;
            bool timed_out;
            int delay;
            std::string report;
            std::string log;
            std::unique_ptr<Process> process;
            Clock::time_point kill_at;
        };
        std::vector<Run> batch;
        for (int i = first; i < first + AT_ONCE; ++i) {
            Run run{i,
                    have_timeout && rng() % 4 == 0,
                    delay_ms(rng),
                    work("report." + std::to_string(i)),
                    work("log." + std::to_string(i)),
                    nullptr,
                    {}};
            Command command = launcher_command(launcher);
            command.env["TMPDIR"] = batch_tmpdir;
            command.cwd = work("cwd");
            command.env["PROBE_REPORT"] = run.report;
            command.env["PROBE_LOG"] = run.log;
            command.env["PROBE_SLEEP_MS"] = std::to_string(CHILD_RUN_MS);
            command.env["PROBE_EXIT"] = std::to_string(CHILD_CODE);
            command.timeout = 30s;
            if (run.timed_out) {
                char seconds[16];
                std::snprintf(seconds, sizeof seconds, "%d.%03d", run.delay / 1000,
                              run.delay % 1000);
                command.program = "/usr/bin/timeout";
                command.argv = {"timeout", "--foreground", "-s", "KILL", seconds, launcher};
                ++by_timeout;
            } else {
                command.strace = Strace{
                    {"read:delay_enter=" + std::to_string(BEFORE_HANDLER_DELAY_US) + ":when=1",
                     "write:delay_enter=" + std::to_string(WRITE_DELAY_US),
                     "madvise:delay_enter=" + std::to_string(BEFORE_FORK_DELAY_US),
                     "unlinkat:delay_enter=" + std::to_string(REMOVAL_DELAY_US)},
                    {},
                    false,
                    {}};
            }
            run.process = std::make_unique<Process>(command);
            run.kill_at = Clock::now() + std::chrono::milliseconds(run.delay);
            batch.push_back(std::move(run));
        }
        std::vector<Run*> by_moment;
        for (auto& run : batch) {
            by_moment.push_back(&run);
        }
        std::sort(by_moment.begin(), by_moment.end(),
                  [](const Run* a, const Run* b) { return a->kill_at < b->kill_at; });
        for (Run* run : by_moment) {
            if (run->timed_out)
                continue;
            std::this_thread::sleep_until(run->kill_at);
            run->process->signal(SIGKILL);
        }
        for (auto& run : batch) {
            Outcome outcome = run.process->wait(30s);
            groups.insert(run.process->pid());
            std::string account = "run " + std::to_string(run.index) +
                                  (run.timed_out ? " (timeout" : " (kill") + " at " +
                                  std::to_string(run.delay) + " ms): " + outcome.describe();
            // Where the kill landed, from what the probe left: no report, it came before
            // the child; a report without the probe's own exit, while the child ran; its
            // exit logged, during the removal, unless the launcher ended first by itself.
            bool child_ran = path_exists(run.report);
            bool child_exited =
                path_exists(run.log) && read_file(run.log).find("exit ") != std::string::npos;
            // timeout reports the kill it sent as 137 or, with --foreground, as 124.
            bool killed =
                outcome.term_signal() == SIGKILL ||
                (run.timed_out && (outcome.exit_code() == 124 || outcome.exit_code() == 137));
            std::string moment = !killed        ? "after the run"
                                 : !child_ran   ? "before the child"
                                 : child_exited ? "during the removal"
                                                : "while the child ran";
            ++moments[moment];
            if (!killed && !(outcome.exit_code() == CHILD_CODE && child_exited))
                faults.add("unexpected outcome", account);
            if (child_ran && !wait_until_gone(read_report(run.report).pid, 10s)) {
                ++survivors;
                faults.add("survivor", account + ", " + moment);
            }
        }
        // The batch's launchers and applications are gone: a further run reclaims. A
        // process of the batch that the kill caught between its fork and its exec may
        // still hold a directory's lock for a moment, and a run reclaims no more than
        // its cap: a few more runs may be needed, and at most three are allowed.
        for (int attempt = 0; attempt < 3; attempt++) {
            Command reclaiming = launcher_command(launcher);
            reclaiming.env["TMPDIR"] = batch_tmpdir;
            reclaiming.env["PROBE_SLEEP_MS"] = "1000";
            Outcome reclaimed = run(reclaiming);
            if (reclaimed.exit_code() != 0)
                faults.add("reclaiming run failed", reclaimed.describe());
            bool marked_left = false;
            for (const auto& name : list_directory(batch_tmpdir)) {
                struct stat status = {};
                if (lstat((batch_tmpdir + "/" + name).c_str(), &status) == 0 &&
                    (status.st_mode & S_ISVTX))
                    marked_left = true;
            }
            if (!marked_left)
                break;
        }
        // A kill in the few microseconds between the directory's mkdir and its mark
        // leaves it empty and unmarked, as an older launcher's is: that one is never
        // reclaimed, and is counted apart. Anything else left is a fault.
        for (const auto& name : list_directory(batch_tmpdir)) {
            std::string path = batch_tmpdir + "/" + name;
            struct stat status = {};
            lstat(path.c_str(), &status);
            bool before_mark = S_ISDIR(status.st_mode) && (status.st_mode & 07777) == 0700 &&
                               list_directory(path).empty();
            if (before_mark) {
                ++killed_before_mark;
                continue;
            }
            char mode[16];
            std::snprintf(mode, sizeof mode, "%o", status.st_mode & 07777);
            ++leftovers;
            faults.add("leftover", "batch " + std::to_string(first) + ", left " + name + " (mode " +
                                       mode + ", " + std::to_string(list_directory(path).size()) +
                                       " entries)");
        }
    }
    int stragglers = static_cast<int>(stress::live_group_members(groups).size());
    survivors += stragglers;
    if (stragglers > 0) {
        faults.add("survivor", std::to_string(stragglers) + " processes left in the groups");
    }

    EXPECT_EQ(faults.total(), 0) << faults.examples();
    for (const char* moment : {"before the child", "while the child ran", "during the removal"}) {
        EXPECT_GE(moments[moment], LEAST_OF_EACH_MOMENT) << "too few kills " << moment;
    }
    if (have_timeout) {
        EXPECT_GE(by_timeout, RUNS / 8) << "too few kills by timeout";
    }
    // The window is a few system calls wide: it must stay rare.
    EXPECT_LE(killed_before_mark, RUNS / 50) << "too many kills between mkdir and the mark";
    std::string counts = ", by timeout " + std::to_string(by_timeout) +
                         ", killed between mkdir and the mark " +
                         std::to_string(killed_before_mark);
    for (const auto& [moment, count] : moments) {
        counts += ", " + moment + " " + std::to_string(count);
    }
    report_outcome_figures(RUNS, counts, faults, leftovers, survivors);
}

} // namespace
