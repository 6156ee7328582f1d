// Hostile surroundings: a child, or anyone else with the same rights, that plants links in
// the unpack directory, swaps the directory or a part of it for a link while the launcher
// removes it, or prepares a directory of the name the launcher is about to use. Nothing
// outside the unpack directory may be removed or written, however the moments fall.

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"
#include "stress_support.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

class HostileStress : public LauncherTest {
  protected:
    // A canary tree that a removal following links would damage.
    std::string make_canary() const {
        std::string canary = work("canary");
        write_tree(canary,
                   {file_entry("precious", "do not remove\n"),
                    file_entry("sub/deeper", "nor this\n", 0600),
                    symlink_entry("sub/link", "../precious"), directory_entry("empty", 0700)});
        return canary;
    }
};

TEST_F(HostileStress, LinksAndSwapsInTheUnpackDirectoryNeverReachTheCanary) {
    constexpr int RUNS = 201;
    std::mt19937_64 rng(stress::choose_seed());
    write_tree(work("tree"), stress::payload_tree(rng, 50, 256 << 10));
    std::string launcher = pack_launcher(work("tree"), "probe", work("launcher"));
    const std::string canary = make_canary();
    const std::string canary_before = stress::tree_snapshot(canary);
    // strace slows each unlinkat of the removal by 2 ms, so that the removal of the 56
    // entries lasts long past the moment of the swap, a random time after it began. Every
    // other such run is held to one core, where the single-threaded remover removes the
    // tree; the others remove it on all cores, from the list of what was written, every
    // thread slowed alike.
    std::uniform_int_distribution<int> race_delay_us(0, 20000);
    int swap_runs = 0;
    cpu_set_t all_cores;
    sched_getaffinity(0, sizeof all_cores, &all_cores);

    stress::Tally faults;
    std::map<std::string, int> figures;
    for (int i = 0; i < RUNS; ++i) {
        std::string index = std::to_string(i);
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = work("report." + index);
        std::string moved = work("moved." + index);
        std::string copy = work("copy." + index);
        std::string raced = work("raced." + index);
        std::string trace = work("trace." + index);
        int mode = i % 3;
        if (mode == 0) {
            // The child plants a link to the canary beside itself.
            command.env["PROBE_PLANT_LINK"] = canary;
        } else if (mode == 1) {
            // The child plants the link, copies its directory as it is, then moves the
            // directory away and leaves a link to it in its place.
            command.env["PROBE_PLANT_LINK"] = canary;
            command.env["PROBE_COPY_TREE"] = copy;
            command.env["PROBE_SWAP_DIRECTORY"] = moved;
        }
        bool on_one_core = mode == 2 && (i / 3) % 2 == 0;
        if (mode == 2) {
            // Once the child has said it is ready and gone, a subdirectory is swapped for
            // a link to the canary at a random moment of the removal.
            command.ready_pipe = true;
            command.strace = Strace{{"unlinkat:delay_enter=2000"}, {}, !on_one_core, trace};
        }
        if (on_one_core) {
            cpu_set_t one;
            CPU_ZERO(&one);
            for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
                if (CPU_ISSET(cpu, &all_cores)) {
                    CPU_SET(cpu, &one);
                    break;
                }
            }
            sched_setaffinity(0, sizeof one, &one);
        }
        Process process(command);
        sched_setaffinity(0, sizeof all_cores, &all_cores);
        std::string account = "run " + index + " (mode " + std::to_string(mode) + ")";
        bool swapped = false;
        bool linked = false;
        int64_t swap_us = 0;
        if (mode == 2) {
            if (!process.wait_ready(30s)) {
                faults.add("no ready", account);
                continue;
            }
            swap_runs += on_one_core;
            std::string directory = read_report(work("report." + index)).exe_directory();
            // strace writes the start of a call's line as the call begins, before the
            // delay: the first unlinkat in the log is the removal under way.
            auto removing = [&] {
                return path_exists(trace) &&
                       read_file(trace).find("unlinkat(") != std::string::npos;
            };
            for (auto deadline = std::chrono::steady_clock::now() + 30s;
                 !removing() && process_alive(process.pid()) &&
                 std::chrono::steady_clock::now() < deadline;) {
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(race_delay_us(rng)));
            swap_us = realtime_us();
            swapped = rename((directory + "/d3").c_str(), raced.c_str()) == 0;
            linked = swapped && symlink(canary.c_str(), (directory + "/d3").c_str()) == 0;
        }
        Outcome outcome = process.wait(60s);
        if (mode == 2) {
            // The log confirms the moment: removal calls before the swap and after it.
            int64_t first_us = 0, last_us = 0;
            for (const TracedCall& call : read_strace_log(trace)) {
                if (call.name == "unlinkat") {
                    first_us = first_us == 0 ? call.time_us : first_us;
                    last_us = call.time_us;
                }
            }
            if (first_us == 0 || swap_us < first_us || swap_us > last_us) {
                ++figures["swaps outside the removal"];
            } else if (linked) {
                ++figures[on_one_core ? "subdirectory swaps landed"
                                      : "subdirectory swaps landed on all cores"];
            } else {
                ++figures[swapped ? "subdirectories moved, link too late" : "swaps too late"];
            }
        }
        if (!stress::live_group_members({process.pid()}).empty()) {
            faults.add("survivor", account);
        }
        if (outcome.exit_code() != 0 || !outcome.err.empty()) {
            faults.add("unexpected outcome", account + ": " + outcome.describe());
        }
        std::string canary_now = stress::tree_snapshot(canary);
        if (canary_now != canary_before) {
            faults.add("canary changed", account + ":\n" + canary_now);
        }

        std::vector<std::string> left = tmpdir_leftovers();
        if (mode == 1) {
            // The launcher must not follow the link that took the directory's place: the
            // moved directory stays exactly as the child left it (its copy, made before
            // the link was planted, plus that link), and the link itself is removed.
            symlink(canary.c_str(), (copy + "/planted").c_str());
            if (stress::tree_snapshot(moved) != stress::tree_snapshot(copy)) {
                faults.add("moved directory changed", account);
            }
            if (!left.empty()) {
                faults.add("swap link left", account + ": " + left[0]);
            }
        } else if (mode == 2 && swapped && left.size() == 1) {
            // A walk that meets d3 between the rename and the link cannot read its status
            // and stops there, as documented; one that meets the link removes it. What
            // stays is part of the payload and the link, never followed.
            ++figures["directories kept by a landed swap"];
            std::istringstream rest(stress::tree_snapshot(tmpdir() + "/" + left[0]));
            for (std::string line; std::getline(rest, line);) {
                std::istringstream fields(line);
                std::string kind, path;
                fields >> kind >> path;
                bool expected = kind == "link" ? line == "link d3 -> " + canary
                                               : path_exists(work("tree/" + path));
                if (!expected) {
                    faults.add("unexpected leftover", account + ": " + line);
                }
            }
        } else if (!left.empty()) {
            faults.add("leftover", account + ": " + left[0]);
        }
        for (const auto& name : left) {
            remove_tree(tmpdir() + "/" + name);
        }
        for (const auto& path : {moved, copy, raced}) {
            remove_tree(path);
        }
    }
    EXPECT_EQ(faults.total(), 0) << faults.examples();
    // Most swaps on one core land, inside the removal and before it reaches d3.
    EXPECT_GE(figures["subdirectory swaps landed"], swap_runs / 2)
        << "of " << swap_runs << " swaps";
    std::string text =
        "runs " + std::to_string(RUNS) + " (a third each: link planted, " +
        "directory swapped for a link, subdirectory swapped during removal, half of these on " +
        "one core), canary " + stress::digest(canary_before) + " changed " +
        std::to_string(faults.count("canary changed")) + " times, faults " +
        std::to_string(faults.total()) + ", unexpected leftovers " +
        std::to_string(faults.count("leftover") + faults.count("unexpected leftover")) +
        ", survivors " + std::to_string(faults.count("survivor"));
    for (const auto& [what, count] : figures) {
        text += ", " + what + " " + std::to_string(count);
    }
    stress::report_figures(text);
}

// The name of the directory that the launcher of a trace log is about to make: strace
// writes the start of the mkdir line as the call begins, before the delay it adds.
// Empty while there is none yet.
std::string name_being_made(const std::string& log) {
    if (!path_exists(log)) {
        return "";
    }
    std::string text = read_file(log);
    size_t start = text.find("mkdir(\"");
    if (start == std::string::npos) {
        return "";
    }
    start += 7;
    size_t end = text.find('"', start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

// An attacker who predicts the unpack directory's name and makes something of that name
// first. strace holds the launcher for two seconds as it enters the mkdir of the unpack
// directory (its first mkdir: TMPDIR exists), which is when the test learns the name and
// plants there. Whatever was planted must not be used, written into or removed, also
// when a termination signal reaches the launcher while it is held, so that the run's
// end removes what it made.
TEST_F(HostileStress, DirectoryMadeBeforehandUnderThePredictedNameIsNeverWritten) {
    const std::string launcher = build_probe_launcher();
    const std::string canary = make_canary();
    const std::string canary_before = stress::tree_snapshot(canary);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"empty directory open to all",
         [&](const std::string& name) {
             mkdir(name.c_str(), 0777);
             chmod(name.c_str(), 0777);
         }},
        {"directory holding a file named like the program",
         [&](const std::string& name) {
             write_tree(name, {file_entry("probe", "#!/bin/sh\necho planted\n", 0755)});
         }},
        {"link to the canary",
         [&](const std::string& name) { symlink(canary.c_str(), name.c_str()); }},
    };
    int runs = 0;
    struct Row {
        const Case& planting;
        int sig; // sent while the launcher is held; 0 for none
    };
    std::vector<Row> rows;
    for (const Case& c : cases) {
        rows.push_back({c, 0});
        rows.push_back({c, SIGTERM});
    }
    for (const auto& [c, sig] : rows) {
        SCOPED_TRACE(std::string(c.name) + (sig != 0 ? ", signalled" : ""));
        ++runs;
        std::string report = work("report." + std::to_string(runs));
        std::string log = work("trace." + std::to_string(runs));
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = report;
        command.strace = Strace{{"mkdir:delay_enter=2s:when=1"}, {}, false, log};
        Process process(command);
        std::string predicted;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((predicted = name_being_made(log)).empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(predicted.empty()) << "the launcher made no directory";
        c.plant(predicted);
        std::string planted_before = stress::tree_snapshot(tmpdir());
        if (sig != 0) {
            process.signal(sig);
        }
        Outcome outcome = process.wait();

        ASSERT_NE(read_file(log).find(") = -1 EEXIST"), std::string::npos)
            << "planted too late: " << read_file(log);
        if (sig != 0) {
            EXPECT_EQ(outcome.term_signal(), sig) << outcome.describe();
        } else {
            EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
        }
        EXPECT_EQ(outcome.err, "Error, failed to open '" + predicted + "/probe' for writing.\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(path_exists(report)) << "the planted program ran";
        // Not a byte written into it, and it is not removed either: it is not the run's.
        EXPECT_EQ(stress::tree_snapshot(tmpdir()), planted_before);
        EXPECT_EQ(stress::tree_snapshot(canary), canary_before);
        remove_tree(predicted);
    }
    stress::report_figures(
        "runs " + std::to_string(runs) +
        " (each planted at the name the "
        "launcher was about to make, half of them signalled meanwhile), canary " +
        stress::digest(canary_before) + " unchanged, planted trees unchanged");
}

} // namespace
