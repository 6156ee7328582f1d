// Faults of the machine around a run, made real where the machine allows it: a process
// limit, full and inode-starved file systems, a file system without exec, directories
// the launcher may not write, paths at the length limit, no random device. Every run
// must end with the message and exit code the launcher documents, write nothing outside
// its unpack directory, and remove that directory, also when unpacking itself failed.

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"
#include "stress_support.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Returns base followed by components of at most 200 bytes, length bytes in all.
std::string path_of_length(const std::string& base, size_t length) {
    std::string path = base;
    while (path.size() < length) {
        size_t room = length - path.size() - 1; // after the '/'
        size_t part = std::min<size_t>(200, room);
        if (room > part && room - part < 2) {
            part = room - 2; // leave room for one more "/x"
        }
        path += "/" + std::string(part, 'd');
    }
    return path;
}

void make_directories(const std::string& path) {
    std::filesystem::create_directories(path);
}

struct Expectation {
    int exit_code = 0; // when the launcher exits
    int signal = 0;    // when it is killed instead (fail-fast stops: SIGABRT)
    std::string err;   // regex for the whole of standard error
    std::string out;   // standard output, exactly
};

Expectation exits(int code, std::string err = "") {
    Expectation expectation;
    expectation.exit_code = code;
    expectation.err = std::move(err);
    return expectation;
}

// A fail-fast stop: killed by SIGABRT, after err (a regex) or without a word.
Expectation stops_fast(std::string err = "") {
    Expectation expectation;
    expectation.signal = SIGABRT;
    expectation.err = std::move(err);
    return expectation;
}

// What a case's preparation arranges: the command, where its unpack directory goes, the
// tree that must not change apart from that directory, and what to undo afterwards.
struct Setting {
    Command command;
    std::string tmpdir;
    std::string watched;
    std::string note;
    std::vector<std::function<void()>> undo;
};

struct Case {
    const char* name;
    // Returns an empty text when the setting is arranged, else why it cannot be.
    std::function<std::string(Setting&)> prepare;
    std::function<Expectation(const Setting&)> expect;
};

class FaultStress : public LauncherTest {
  protected:
    // Runs each case, checks outcome and disk, and prints the figures line.
    void run_cases(const std::vector<Case>& cases);

    // A TMPDIR of its own for case name, below tmpdir().
    std::string case_dir(const std::string& name) const {
        std::string path = tmpdir() + "/" + name;
        make_directories(path);
        return path;
    }

    stress::NoCoreFiles no_core_files_;
};

void FaultStress::run_cases(const std::vector<Case>& cases) {
    int runs = 0;
    int left_behind = 0;
    int survivors = 0;
    int other_leftovers = 0;
    std::vector<std::string> skipped;
    std::vector<std::string> notes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setting setting;
        setting.watched = tmpdir();
        std::string why_not = c.prepare(setting);
        if (!why_not.empty()) {
            skipped.push_back(std::string(c.name) + " (" + why_not + ")");
            for (auto& undo : setting.undo) {
                undo();
            }
            continue;
        }
        if (!setting.note.empty()) {
            notes.push_back(std::string(c.name) + " " + setting.note);
        }
        std::string cwd = work(std::string("cwd.") + c.name);
        make_directories(cwd);
        setting.command.cwd = cwd;
        Expectation expected = c.expect(setting);
        std::string before = stress::tree_snapshot(setting.watched);

        Process process(setting.command);
        Outcome outcome = process.wait(setting.command.timeout);
        ++runs;
        size_t left_running = stress::live_group_members({process.pid()}).size();
        survivors += static_cast<int>(left_running);
        EXPECT_EQ(left_running, 0u) << "processes left in the launcher's group";

        if (expected.signal != 0) {
            EXPECT_EQ(outcome.term_signal(), expected.signal) << outcome.describe();
        } else {
            EXPECT_EQ(outcome.exit_code(), expected.exit_code) << outcome.describe();
        }
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(expected.err)))
            << "stderr \"" << outcome.err << "\" does not match \"" << expected.err << "\"";
        EXPECT_EQ(outcome.out, expected.out);

        std::vector<std::string> unpacked = stress::unpack_directories(setting.tmpdir);
        left_behind += static_cast<int>(unpacked.size());
        EXPECT_TRUE(unpacked.empty()) << "left in " << setting.tmpdir << ": " << unpacked[0];
        for (const auto& name : unpacked) {
            remove_tree(setting.tmpdir + "/" + name);
        }
        // With the unpack directory gone, nothing may differ from before the run.
        std::string after = stress::tree_snapshot(setting.watched);
        bool cwd_clean = list_directory(cwd).empty();
        other_leftovers += after != before || !cwd_clean ? 1 : 0;
        EXPECT_EQ(after, before);
        EXPECT_TRUE(cwd_clean) << "written into the working directory";
        for (auto it = setting.undo.rbegin(); it != setting.undo.rend(); ++it) {
            (*it)();
        }
    }
    std::string figures = "runs " + std::to_string(runs) + ", faults tried " +
                          std::to_string(runs) + ", unpack directories left " +
                          std::to_string(left_behind) + ", other leftovers " +
                          std::to_string(other_leftovers) + ", survivors " +
                          std::to_string(survivors) + ", skipped " + std::to_string(skipped.size());
    for (const auto& line : skipped) {
        figures += "; skipped " + line;
    }
    for (const auto& line : notes) {
        figures += "; " + line;
    }
    stress::report_figures(figures);
    if (runs == 0) {
        GTEST_SKIP() << "no case could be arranged: " << figures;
    }
}

std::string exec_failure(const std::string& reason) {
    return escape_regex("Error, couldn't launch child (exec): " + reason) + "\n";
}

std::string open_failure(const std::string& tmpdir, const std::string& entry) {
    return escape_regex("Error, failed to open '" + tmpdir + "/") + UNPACK_NAME_PATTERN +
           escape_regex("/" + entry + "' for writing.") + "\n";
}

// The message of an unpack directory that cannot be made in tmpdir, for reason.
std::string make_failure(const std::string& tmpdir, int reason) {
    return escape_regex("Error, couldn't make the unpack directory '" + tmpdir + "/") +
           UNPACK_NAME_PATTERN +
           escape_regex("': " + launcher_error_text(reason) + " (TMPDIR chooses where it goes).") +
           "\n";
}

std::string write_failure() {
    return escape_regex("Error, couldn't unpack file to target path.: " +
                        launcher_error_text(ENOSPC)) +
           "\n";
}

// The first entry's name in the launchers of the length cases: 24 bytes, so that one
// TMPDIR length lets the unpack directory fit and its first entry not, whatever the
// number of digits of the process id (1 to 7).
const std::string LONG_MAIN = "probe_with_a_longer_name";

// Where the pids controller is mounted: a cgroup v1 hierarchy of its own, or the cgroup v2
// hierarchy when its root offers the controller to its children. Empty when neither.
std::string pids_hierarchy() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // "... mount-point options - fstype source super-options"
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, field;
        fields >> id >> parent >> device >> root >> point >> options;
        while (fields >> field && field != "-") {
        }
        std::string type, source, super;
        fields >> type >> source >> super;
        if (type == "cgroup" && ("," + super + ",").find(",pids,") != std::string::npos) {
            return point;
        }
        if (type == "cgroup2") {
            std::ifstream control(point + "/cgroup.subtree_control");
            std::string controllers;
            std::getline(control, controllers);
            if ((" " + controllers + " ").find(" pids ") != std::string::npos) {
                return point;
            }
        }
    }
    return "";
}

TEST_F(FaultStress, FaultsAnyUserCanArrangeEndAsDocumented) {
    const std::string probe_content = read_file(probe_path());
    std::mt19937_64 rng(stress::choose_seed());
    std::string garbage = stress::random_bytes(rng, 4096);
    garbage[0] = 'G'; // neither "#!" nor an ELF header
    const std::string probe_launcher = build_probe_launcher();
    const std::string long_launcher =
        build_launcher(BlobWriter().probe(LONG_MAIN).finish(), work("long_launcher"));
    const std::string later_long_launcher = build_launcher(
        BlobWriter().probe().file(LONG_MAIN, "later").finish(), work("later_long_launcher"));
    auto plain = [&](Setting& s, const std::string& launcher, const std::string& name) {
        s.tmpdir = case_dir(name);
        s.command = launcher_command(launcher);
        s.command.env["TMPDIR"] = s.tmpdir;
    };

    const std::vector<Case> cases = {
        {"fork refused by the process limit",
         [&](Setting& s) {
             s.tmpdir = case_dir("fork");
             std::string hierarchy = stress::running_as_root() ? pids_hierarchy() : "";
             s.command = launcher_command(probe_launcher);
             s.command.env["TMPDIR"] = s.tmpdir;
             if (hierarchy.empty()) {
                 s.note = "(no pids cgroup to be made here: fork failed by strace)";
                 s.command.strace = Strace{{"fork:error=EAGAIN"}, {}, false, {}};
                 return std::string();
             }
             std::string group = hierarchy + "/onefile_stress_" + std::to_string(getpid());
             if (mkdir(group.c_str(), 0755) != 0) {
                 return "cannot make " + group;
             }
             s.undo.push_back([group] { rmdir(group.c_str()); });
             std::ofstream(group + "/pids.max") << "1\n";
             s.note = "(pids.max 1 in " + group + ")";
             // The shell moves itself into the group and becomes the launcher, the
             // group's one allowed process.
             s.command.program = "/bin/sh";
             s.command.argv = {"sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$1\"", group,
                               probe_launcher};
             return std::string();
         },
         [](const Setting&) {
             return exits(2, escape_regex("Error, couldn't launch child (fork): " +
                                          launcher_error_text(EAGAIN)) +
                                 "\n");
         }},
        {"empty payload",
         [&](Setting& s) {
             plain(s, build_launcher(BlobWriter().finish(), work("empty")), "empty");
             return std::string();
         },
         [](const Setting&) { return exits(2, exec_failure(launcher_error_text(ENOENT))); }},
        {"first entry not executable",
         [&](Setting& s) {
             plain(s,
                   build_launcher(BlobWriter().file("probe", probe_content, 0).finish(),
                                  work("not_executable")),
                   "not_executable");
             return std::string();
         },
         [](const Setting&) { return exits(2, exec_failure(launcher_error_text(EACCES))); }},
        {"garbage first entry",
         [&](Setting& s) {
             plain(s,
                   build_launcher(BlobWriter().file("prog", garbage, FLAG_EXECUTABLE).finish(),
                                  work("garbage")),
                   "garbage");
             return std::string();
         },
         [](const Setting&) { return exits(2, exec_failure(launcher_error_text(ENOEXEC))); }},
        {"program busy at every attempt",
         [&](Setting& s) {
             plain(s, probe_launcher, "busy_always");
             s.command.strace = Strace{{"execve:error=ETXTBSY"}, {}, true, {}};
             return std::string();
         },
         [](const Setting&) { return exits(2, exec_failure(launcher_error_text(ETXTBSY))); }},
        {"program busy at the first 3 attempts",
         [&](Setting& s) {
             plain(s, probe_launcher, "busy_thrice");
             s.command.strace = Strace{{"execve:error=ETXTBSY:when=1..3"}, {}, true, {}};
             s.command.env["PROBE_EXIT"] = "9";
             return std::string();
         },
         [](const Setting&) { return exits(9); }},
        {"TMPDIR names a regular file",
         [&](Setting& s) {
             plain(s, probe_launcher, "regular_file");
             s.tmpdir += "/file";
             write_file(s.tmpdir, "a regular file\n");
             s.command.env["TMPDIR"] = s.tmpdir;
             return std::string();
         },
         [](const Setting& s) { return exits(2, make_failure(s.tmpdir, ENOTDIR)); }},
        // TMPDIR is used, never made.
        {"TMPDIR missing",
         [&](Setting& s) {
             plain(s, probe_launcher, "missing_tmpdir");
             s.tmpdir += "/missing";
             s.command.env["TMPDIR"] = s.tmpdir;
             return std::string();
         },
         [](const Setting& s) { return exits(2, make_failure(s.tmpdir, ENOENT)); }},
        {"TMPDIR leaves no room for the name's own text",
         [&](Setting& s) {
             plain(s, probe_launcher, "no_room");
             s.command.env["TMPDIR"] = path_of_length(s.tmpdir, 4090);
             return std::string();
         },
         [](const Setting&) {
             return stops_fast(escape_regex("Error, couldn't runtime expand spec "
                                            "'{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}'.") +
                               "\n");
         }},
        {"TMPDIR longer than the unpack directory's buffer",
         [&](Setting& s) {
             plain(s, probe_launcher, "too_long");
             s.command.env["TMPDIR"] = path_of_length(s.tmpdir, 4100);
             return std::string();
         },
         [](const Setting&) { return stops_fast(); }},
        {"first entry's path one past the limit",
         [&](Setting& s) {
             plain(s, long_launcher, "entry_too_long");
             // Unpack directory: TMPDIR + 28 + pid digits <= 4085 bytes; its first entry
             // adds 25, so the entry path is 4104 to 4110 bytes.
             s.command.env["TMPDIR"] = path_of_length(s.tmpdir, 4050);
             return std::string();
         },
         [](const Setting&) { return stops_fast(); }},
        {"a later entry's path one past the limit",
         [&](Setting& s) {
             plain(s, later_long_launcher, "later_too_long");
             // As above, but the probe comes first and fits: its path is 4085 to 4091
             // bytes. Nothing is written before the check of every entry, not even the
             // missing directories of TMPDIR.
             s.command.env["TMPDIR"] = path_of_length(s.tmpdir, 4050);
             return std::string();
         },
         [](const Setting&) { return stops_fast(); }},
        {"first entry's path at the limit",
         [&](Setting& s) {
             plain(s, long_launcher, "at_limit");
             // 4035 + 28 + 7 + 25 = 4095 bytes with a 7-digit process id, fewer with a
             // shorter one. The directory exists, so the run makes nothing outside its own.
             std::string long_tmpdir = path_of_length(s.tmpdir, 4035);
             make_directories(long_tmpdir);
             s.tmpdir = long_tmpdir;
             s.command.env["TMPDIR"] = long_tmpdir;
             s.command.env["PROBE_EXIT"] = "4";
             return std::string();
         },
         [](const Setting&) { return exits(4); }},
    };
    run_cases(cases);
}

TEST_F(FaultStress, FaultsOnlyRootCanArrangeEndAsDocumented) {
    if (!stress::running_as_root()) {
        GTEST_SKIP() << "needs root: mounts, cgroups and another user";
    }
    std::mt19937_64 rng(stress::choose_seed());
    const std::string probe_launcher = build_probe_launcher();
    const size_t probe_size = read_file(probe_path()).size();
    constexpr size_t PAGE = 4096;
    constexpr size_t MIB = 1 << 20;
    auto pages = [&](size_t bytes) { return (bytes + PAGE - 1) / PAGE; };

    // Data of 1 MiB - 4 KiB: in the probe and one filler the last partial pages of both
    // fill the 256 pages of the file system exactly; split over the probe and two fillers
    // they need one page more.
    const size_t data = MIB - PAGE;
    const size_t filler = data - probe_size;
    ASSERT_EQ(pages(probe_size) + pages(filler), 256u);
    const size_t first_part = 100 * PAGE + 1;
    ASSERT_GT(pages(probe_size) + pages(first_part) + pages(filler - first_part), 256u);
    auto filled_launcher = [&](const std::string& name, const std::vector<size_t>& parts) {
        BlobWriter blob;
        blob.probe();
        for (size_t i = 0; i < parts.size(); ++i) {
            blob.file("filler" + std::to_string(i), stress::random_bytes(rng, parts[i]));
        }
        return build_launcher(blob.finish(), work(name));
    };
    auto on_tmpfs = [&](Setting& s, const std::string& launcher, const std::string& name,
                        const std::string& options) {
        s.tmpdir = case_dir(name);
        auto mount = std::make_shared<TmpfsMount>(s.tmpdir, options);
        if (!mount->mounted()) {
            return mount->error();
        }
        s.undo.push_back([mount]() mutable { mount.reset(); });
        s.command = launcher_command(launcher);
        s.command.env["TMPDIR"] = s.tmpdir;
        return std::string();
    };
    // Blob order is the probe first, then the others by name: f00 ... f39. The tmpfs's
    // root and the unpack directory take two inodes, so 14 leave room for the probe and
    // 11 files; f11 is the first that cannot be made.
    BlobWriter many;
    many.probe();
    for (int i = 0; i < 40; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "f%02d", i);
        many.file(name, "content of " + std::string(name));
    }
    const std::string many_launcher = build_launcher(many.finish(), work("many"));

    const std::vector<Case> cases = {
        {"file system filled exactly",
         [&](Setting& s) {
             return on_tmpfs(s, filled_launcher("exact", {filler}), "exact", "size=1m");
         },
         [](const Setting&) { return exits(0); }},
        {"file system one page short",
         [&](Setting& s) {
             return on_tmpfs(s, filled_launcher("short", {first_part, filler - first_part}),
                             "short", "size=1m");
         },
         [](const Setting&) { return exits(2, write_failure()); }},
        {"payload larger than the file system",
         [&](Setting& s) {
             return on_tmpfs(s, filled_launcher("large", {2 * MIB}), "large", "size=1m");
         },
         [](const Setting&) { return exits(2, write_failure()); }},
        {"file system out of inodes",
         [&](Setting& s) { return on_tmpfs(s, many_launcher, "inodes", "size=4m,nr_inodes=14"); },
         [](const Setting& s) { return exits(2, open_failure(s.tmpdir, "f11")); }},
        {"TMPDIR on a read-only file system",
         [&](Setting& s) { return on_tmpfs(s, probe_launcher, "read_only", "size=1m,ro"); },
         [](const Setting& s) { return exits(2, make_failure(s.tmpdir, EROFS)); }},
        {"TMPDIR without exec",
         [&](Setting& s) { return on_tmpfs(s, probe_launcher, "noexec", "size=4m,noexec"); },
         [](const Setting& s) {
             return exits(2, exec_failure(launcher_error_text(EACCES)) +
                                 noexec_line_pattern(s.tmpdir));
         }},
        {"TMPDIR not writable for the user",
         [&](Setting& s) {
             auto shared = std::make_shared<stress::SharedDir>();
             s.undo.push_back([shared]() mutable { shared.reset(); });
             std::string launcher = shared->path() + "/launcher";
             write_file(launcher, read_file(probe_launcher), 0755);
             s.tmpdir = shared->path() + "/tmp";
             make_directories(s.tmpdir);
             chmod(s.tmpdir.c_str(), 0755);
             s.watched = shared->path();
             s.command = launcher_command(launcher);
             s.command.env["TMPDIR"] = s.tmpdir;
             s.command.program = "/usr/bin/setpriv";
             s.command.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               launcher};
             return access("/usr/bin/setpriv", X_OK) == 0 ? std::string() : "no setpriv";
         },
         [](const Setting& s) { return exits(2, make_failure(s.tmpdir, EACCES)); }},
    };
    run_cases(cases);
}

// The launcher's payload for the token runs: a script that prints the token it was given
// and its own path, which lies in the unpack directory.
const std::string TOKEN_SCRIPT = "#!/bin/sh\necho \"$VORLAN_ONEFILE_RANDOM $0\"\n";

TEST_F(FaultStress, TokensStayValidAndDistinctWithoutTheRandomDevice) {
    constexpr int RUNS = 1000;
    if (!stress::running_as_root()) {
        GTEST_SKIP() << "needs root: a private mount namespace hides the random device";
    }
    if (access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/unshare";
    }
    std::string launcher = build_launcher(
        BlobWriter().file("token.sh", TOKEN_SCRIPT, FLAG_EXECUTABLE).finish(), work("launcher"));
    struct Variant {
        const char* name;
        const char* hide; // run in the namespace before the launchers
    };
    const Variant variants[] = {
        {"short (/dev/null bound over it)", "mount --bind /dev/null /dev/urandom"},
        {"missing (empty /dev)", "mount -t tmpfs -o size=64k none /dev"},
    };
    std::string figures = "runs " + std::to_string(RUNS) + " per variant";
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        Command command = launcher_command(launcher);
        command.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
        command.program = "/usr/bin/unshare";
        command.argv = {"unshare",
                        "--mount",
                        "--propagation",
                        "private",
                        "/bin/sh",
                        "-c",
                        std::string(variant.hide) +
                            " || exit 99; test -r /dev/urandom && head -c 8 /dev/urandom | "
                            "wc -c; i=0; while [ $i -lt " +
                            std::to_string(RUNS) + " ]; do \"$0\" || exit 98; i=$((i+1)); done",
                        launcher};
        command.timeout = 300s;
        Process process(command);
        Outcome outcome = process.wait(command.timeout);
        ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
        size_t survivors = stress::live_group_members({process.pid()}).size();
        EXPECT_EQ(survivors, 0u);

        std::istringstream lines(outcome.out);
        std::set<std::string> tokens;
        int invalid = 0;
        int mismatched = 0;
        int count = 0;
        std::string device_bytes;
        for (std::string line; std::getline(lines, line);) {
            size_t space = line.find(' ');
            if (space == std::string::npos) {
                device_bytes = line; // what the device gave, when it could be read at all
                continue;
            }
            ++count;
            std::string token = line.substr(0, space);
            std::string path = line.substr(space + 1);
            invalid += stress::is_random_token(token) ? 0 : 1;
            std::string directory = std::filesystem::path(path).parent_path().filename();
            mismatched += directory.size() > token.size() &&
                                  directory.compare(directory.size() - token.size() - 1,
                                                    std::string::npos, "_" + token) == 0
                              ? 0
                              : 1;
            tokens.insert(token);
        }
        EXPECT_TRUE(device_bytes.empty() || device_bytes == "0")
            << "the device still gave " << device_bytes << " bytes";
        EXPECT_EQ(count, RUNS);
        EXPECT_EQ(invalid, 0);
        EXPECT_EQ(mismatched, 0);
        EXPECT_EQ(tokens.size(), static_cast<size_t>(RUNS));
        EXPECT_TRUE(tmpdir_leftovers().empty());
        figures += "; " + std::string(variant.name) + ": distinct " +
                   std::to_string(tokens.size()) + ", invalid " + std::to_string(invalid) +
                   ", not in the directory name " + std::to_string(mismatched) + ", leftovers " +
                   std::to_string(tmpdir_leftovers().size()) + ", survivors " +
                   std::to_string(survivors);
    }
    stress::report_figures(figures);
}

} // namespace
