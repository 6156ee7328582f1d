// Launchers packed with --cache: the first run keeps its unpacked tree in the user's
// cache and later runs use it; concurrent and killed first runs leave one whole copy and
// no staging directory; a damaged or unsafe copy is never run; where no cache can be used
// the run falls back to a directory of its own, silently; copies of old payloads go
// unless a launcher holds them.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <regex>

#include "harness.h"
#include "stress_support.h"

namespace e2e {
namespace {

const std::string HASH_PATTERN = "-[0-9a-f]{32}";

mode_t mode_of(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        throw std::runtime_error("lstat " + path + ": " + strerror(errno));
    }
    return status.st_mode;
}

ino_t inode_of(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        throw std::runtime_error("lstat " + path + ": " + strerror(errno));
    }
    return status.st_ino;
}

// Makes path look last used two days ago.
void age(const std::string& path) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 2 * 24 * 60 * 60;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat " + path + ": " + strerror(errno));
    }
}

void make_directory(const std::string& path, mode_t mode = 0755) {
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("mkdir " + path + ": " + strerror(errno));
    }
}

class CacheTest : public LauncherTest {
  protected:
    // The probe, a data file that tells one version from the next, an executable file and
    // a link, below a directory.
    std::vector<TreeEntry> probe_tree(const std::string& version) const {
        return {file_entry("probe", read_file(probe_path()), 0755),
                file_entry("lib/data.txt", "data of " + version),
                file_entry("lib/tool", "#!/bin/sh\n", 0755),
                symlink_entry("lib/current", "data.txt")};
    }

    std::string write_probe_tree(const std::string& name, const std::string& version) const {
        std::string tree = work(name);
        write_tree(tree, probe_tree(version));
        return tree;
    }

    // Packs tree with --cache (and --compress for the compressed suite) into out, a path
    // in the work directory.
    std::string pack_cached(const std::string& tree, const std::string& out) const {
        std::string launcher = work(out);
        Command command;
        command.program = onefile_path();
        command.argv = {onefile_path(), "pack", "--cache"};
        std::vector<std::string> target = target_args();
        command.argv.insert(command.argv.end(), target.begin(), target.end());
        if (compressed_launchers()) {
            command.argv.push_back("--compress");
        }
        command.argv.insert(command.argv.end(), {"--main", "probe", "-o", launcher, tree});
        Outcome outcome = run(command);
        if (outcome.exit_code() != 0) {
            throw std::runtime_error("onefile pack --cache failed: " + outcome.describe());
        }
        return launcher;
    }

    // A command for launcher whose HOME is home, made when missing.
    Command cached_command(const std::string& launcher, const std::string& home) const {
        if (!path_exists(home)) {
            make_directory(home);
        }
        Command command = launcher_command(launcher);
        command.env["HOME"] = home;
        return command;
    }

    // Runs command with a report, expects it to succeed quietly and returns the report.
    ProbeReport run_reported(Command command, const std::string& report_name) const {
        std::string report = work(report_name);
        command.env["PROBE_REPORT"] = report;
        Outcome outcome = run(command);
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        return read_report(report);
    }

    static std::string cache_root(const std::string& home) {
        return home + "/.cache/onefile";
    }

    // The names below the cache root; none when there is no root.
    static std::vector<std::string> cache_entries(const std::string& home) {
        std::string root = cache_root(home);
        return path_exists(root) ? list_directory(root) : std::vector<std::string>{};
    }

    // The path of the one entry below the cache root, which must be a copy of program.
    static std::string only_copy(const std::string& home, const std::string& program) {
        std::vector<std::string> entries = cache_entries(home);
        if (entries.size() != 1 ||
            !std::regex_match(entries[0], std::regex(escape_regex(program) + HASH_PATTERN))) {
            std::string names;
            for (const auto& name : entries) {
                names += " '" + name + "'";
            }
            throw std::runtime_error("the cache holds" + (names.empty() ? " nothing" : names) +
                                     ", not one copy of " + program);
        }
        return cache_root(home) + "/" + entries[0];
    }

    // The copy that a run of launcher with a home of its own makes: what every copy of
    // program must hold.
    std::string reference_copy(const std::string& launcher, const std::string& program) const {
        run_reported(cached_command(launcher, work("reference-home")), "reference-report");
        return only_copy(work("reference-home"), program);
    }

    // True when the report is of a program run from a directory of its own in TMPDIR.
    bool ran_from_own_directory(const ProbeReport& report) const {
        return std::regex_match(report.exe_directory(),
                                std::regex(escape_regex(tmpdir()) + "/" + UNPACK_NAME_PATTERN));
    }
};

TEST_F(CacheTest, FirstRunKeepsTheTreeAndLaterRunsUseIt) {
    std::string launcher = pack_cached(write_probe_tree("tree", "v1"), "tool.run");
    std::string home = work("home");
    Command command = cached_command(launcher, home);
    command.argv.push_back("an argument");
    command.env["PROBE_REPORT"] = work("first");
    command.env["PROBE_EXIT"] = "7";
    Outcome first = run(command);
    EXPECT_EQ(first.exit_code(), 7) << first.describe();
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});

    std::string copy = only_copy(home, "tool.run");
    EXPECT_EQ(mode_of(cache_root(home)) & 07777, 0700u);
    EXPECT_EQ(mode_of(copy) & 07777, 0700u);
    EXPECT_EQ(read_file(copy + "/lib/data.txt"), "data of v1");
    EXPECT_TRUE(mode_of(copy + "/lib/tool") & S_IXUSR);
    EXPECT_TRUE(S_ISLNK(mode_of(copy + "/lib/current")));
    ProbeReport report = read_report(work("first"));
    EXPECT_EQ(report.exe, copy + "/probe");
    EXPECT_EQ(report.argv, (std::vector<std::string>{launcher, "an argument"}));
    EXPECT_EQ(report.getenv("VORLAN_ONEFILE_DIRECTORY"), work("").substr(0, work("").size() - 1));
    EXPECT_EQ(report.getenv("VORLAN_ORIGINAL_ARGV0"), launcher);

    // A warm run writes nothing: it only looks.
    ino_t program_inode = inode_of(copy + "/probe");
    command.env.erase("PROBE_EXIT");
    command.env["PROBE_REPORT"] = work("second");
    command.strace = Strace{
        {}, {"open", "openat", "mkdir", "mkdirat", "rename", "renameat"}, false, work("trace")};
    Outcome second = run(command);
    EXPECT_EQ(second.exit_code(), 0) << second.describe();
    EXPECT_EQ(read_report(work("second")).exe, copy + "/probe");
    for (const TracedCall& call : read_strace_log(work("trace"))) {
        EXPECT_EQ(call.line.find("O_CREAT"), std::string::npos) << call.line;
        EXPECT_FALSE(call.name.starts_with("mkdir") || call.name.starts_with("rename"))
            << call.line;
    }
    EXPECT_EQ(inode_of(copy + "/probe"), program_inode);

    // The same payload packed again, elsewhere under the same name, is the same copy.
    make_directory(work("again"));
    std::string again = pack_cached(work("tree"), "again/tool.run");
    EXPECT_EQ(run_reported(cached_command(again, home), "third").exe, copy + "/probe");
    EXPECT_EQ(only_copy(home, "tool.run"), copy);
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

TEST_F(CacheTest, ConcurrentFirstRunsAllSucceedAndLeaveOneCopy) {
    std::mt19937_64 rng(stress::choose_seed());
    std::string tree = work("tree");
    write_tree(tree, stress::payload_tree(rng, 64, 4 << 20));
    std::string launcher = pack_cached(tree, "busy.run");
    std::string reference = reference_copy(launcher, "busy.run");

    std::string home = work("home");
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < 32; ++i) {
        Command command = cached_command(launcher, home);
        command.env["PROBE_REPORT"] = work("report" + std::to_string(i));
        runs.push_back(std::make_unique<Process>(command));
    }
    for (auto& process : runs) {
        Outcome outcome = process->wait(120s);
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
    }
    std::string copy = only_copy(home, "busy.run");
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(read_report(work("report" + std::to_string(i))).exe, copy + "/probe");
    }
    EXPECT_EQ(stress::tree_snapshot(copy), stress::tree_snapshot(reference));
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

// Wherever a first run dies, the next run runs the whole tree and leaves nothing else.
TEST_F(CacheTest, FirstRunKilledAnywhereLeavesNoStagingDirectory) {
    uint64_t seed = stress::choose_seed();
    std::mt19937_64 rng(seed);
    std::string tree = work("tree");
    write_tree(tree, stress::payload_tree(rng, 150, 12 << 20));
    std::string launcher = pack_cached(tree, "killed.run");
    std::string reference = reference_copy(launcher, "killed.run");

    // The next run runs the whole tree from a copy of its own making.
    int index = 0;
    auto expect_whole_copy_next = [&](const std::string& home) {
        ProbeReport report =
            run_reported(cached_command(launcher, home), "report" + std::to_string(index));
        std::string copy = only_copy(home, "killed.run");
        EXPECT_EQ(report.exe, copy + "/probe");
        EXPECT_EQ(stress::tree_snapshot(copy), stress::tree_snapshot(reference));
    };

    struct Case {
        std::string name;
        std::string inject; // kills the launcher at a system call
    };
    const Case cases[] = {
        {"while unpacking", "write:signal=SIGKILL:when=25"},
        // The rename is skipped: the staging directory is complete and unpublished.
        {"just before the rename", "renameat:error=EIO:signal=SIGKILL"},
        // The second lock is the shared one taken on the copy once it is in place.
        {"just after the rename", "flock:error=EIO:signal=SIGKILL:when=2"},
    };
    for (const Case& c : cases) {
        std::string home = work("home" + std::to_string(++index));
        SCOPED_TRACE(c.name + ", " + home);
        Command killed = cached_command(launcher, home);
        killed.strace = Strace{{c.inject}, {}, true, {}};
        Outcome outcome = run(killed);
        EXPECT_EQ(outcome.term_signal(), SIGKILL) << outcome.describe();
        expect_whole_copy_next(home);
    }

    // Kills at random moments of a first run whose child sleeps 20 ms, about as long as
    // the unpacking takes on one core, until each way for a kill to land has been seen a
    // few times (on all cores the unpacking is too short a part of the run to be hit at
    // random often enough; the kill while unpacking above lands on every thread):
    // by what the kill left in the cache, with a staging directory left or with the copy
    // published. A kill before anything was made, or one that came after the run had
    // ended, counts too, but is rarer.
    constexpr int LEAST_PER_LANDING = 3;
    constexpr int MOST_KILLS = 120;
    const std::string staging_left = "with a staging directory left";
    const std::string copy_published = "with the copy published";
    CoreLimit one_core(1);
    Command timed = cached_command(launcher, work("timed-home"));
    timed.env["PROBE_SLEEP_MS"] = "20";
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run(timed).exit_code(), 0);
    int64_t whole_run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    // The moments narrow towards the publication: a kill that came too late, or a copy
    // published once enough have been seen, lowers the latest, and one before anything
    // was made, or a staging directory once enough have been seen, raises the earliest,
    // so that a loaded machine, which stretches the unpacking, still gets its kills after
    // the rename, and one whose unpacking is a small part of the run still gets its
    // kills before it.
    int64_t earliest_us = 0;
    int64_t latest_us = whole_run_us;
    std::map<std::string, int> landings;
    for (int kills = 0; kills < MOST_KILLS && (landings[staging_left] < LEAST_PER_LANDING ||
                                               landings[copy_published] < LEAST_PER_LANDING);
         ++kills) {
        std::string home = work("home" + std::to_string(++index));
        Command killed = cached_command(launcher, home);
        killed.env["PROBE_SLEEP_MS"] = "20";
        int64_t at_us = std::uniform_int_distribution<int64_t>(earliest_us, latest_us)(rng);
        Outcome outcome;
        {
            Process process(killed);
            std::this_thread::sleep_for(std::chrono::microseconds(at_us));
            process.signal_group(SIGKILL);
            outcome = process.wait(60s);
        }
        std::string landing =
            outcome.term_signal() == SIGKILL ? "before anything was made" : "after the run's end";
        for (const auto& name :
             outcome.term_signal() == SIGKILL ? cache_entries(home) : std::vector<std::string>{}) {
            if (name.starts_with(".staging-")) {
                landing = staging_left;
            } else if (std::regex_match(name, std::regex("killed\\.run" + HASH_PATTERN))) {
                landing = copy_published;
            }
        }
        ++landings[landing];
        if (landing == "after the run's end" ||
            (landing == copy_published && landings[copy_published] >= LEAST_PER_LANDING)) {
            latest_us = std::min(latest_us, at_us);
        } else if (landing == "before anything was made" ||
                   (landing == staging_left && landings[staging_left] >= LEAST_PER_LANDING)) {
            earliest_us = std::max(earliest_us, at_us);
        }
        // Runs that a changing load made slower, then faster, can leave no moment
        // between the bounds: the search starts again.
        if (earliest_us >= latest_us) {
            earliest_us = 0;
            latest_us = whole_run_us;
        }
        SCOPED_TRACE("killed " + std::to_string(at_us) + " us into the run, " + landing + ", " +
                     home);
        expect_whole_copy_next(home);
    }
    std::string figures = "a whole first run " + std::to_string(whole_run_us / 1000) + " ms";
    for (const auto& [landing, count] : landings) {
        figures += ", " + landing + " " + std::to_string(count);
    }
    EXPECT_GE(landings[staging_left], LEAST_PER_LANDING) << figures;
    EXPECT_GE(landings[copy_published], LEAST_PER_LANDING) << figures;
    stress::report_figures("random kills: " + figures);
}

TEST_F(CacheTest, DamagedOrUnsafeCopyIsNeverRun) {
    std::string launcher = pack_cached(write_probe_tree("tree", "v1"), "tool.run");
    std::string reference = reference_copy(launcher, "tool.run");
    // A tree that whoever damaged the copy would have run instead.
    std::string planted = work("planted");
    write_tree(planted, {file_entry("probe", read_file(probe_path()), 0755),
                         file_entry("data.txt", "planted"), file_entry("lib/data.txt", "planted")});

    struct Case {
        const char* name;
        std::function<void(const std::string& copy, const std::string& root)> damage;
        bool needs_root;
        bool falls_back; // the cache root is refused, the copy left alone
    };
    auto must = [](int result, const char* what) {
        if (result != 0) {
            throw std::runtime_error(std::string(what) + ": " + strerror(errno));
        }
    };
    const Case cases[] = {
        {"a file deleted",
         [&](const std::string& copy, const std::string&) {
             must(unlink((copy + "/lib/data.txt").c_str()), "unlink");
         },
         false, false},
        {"a file truncated",
         [&](const std::string& copy, const std::string&) {
             must(truncate((copy + "/lib/data.txt").c_str(), 3), "truncate");
         },
         false, false},
        {"a file replaced by a link",
         [&](const std::string& copy, const std::string&) {
             must(unlink((copy + "/lib/data.txt").c_str()), "unlink");
             must(symlink((planted + "/data.txt").c_str(), (copy + "/lib/data.txt").c_str()),
                  "symlink");
         },
         false, false},
        // Still a link, to a target of another length: only that length tells it from
        // the payload's link.
        {"a link pointing elsewhere",
         [&](const std::string& copy, const std::string&) {
             must(unlink((copy + "/lib/current").c_str()), "unlink");
             must(symlink((planted + "/data.txt").c_str(), (copy + "/lib/current").c_str()),
                  "symlink");
         },
         false, false},
        {"the program without its execute bit",
         [&](const std::string& copy, const std::string&) {
             must(chmod((copy + "/probe").c_str(), 0644), "chmod");
         },
         false, false},
        {"a directory replaced by a link",
         [&](const std::string& copy, const std::string&) {
             remove_tree(copy + "/lib");
             must(symlink((planted + "/lib").c_str(), (copy + "/lib").c_str()), "symlink");
         },
         false, false},
        {"the copy replaced by a link",
         [&](const std::string& copy, const std::string&) {
             remove_tree(copy);
             must(symlink(planted.c_str(), copy.c_str()), "symlink");
         },
         false, false},
        {"a subdirectory writable by others",
         [&](const std::string& copy, const std::string&) {
             must(chmod((copy + "/lib").c_str(), 0777), "chmod");
         },
         false, false},
        {"a file writable by its group",
         [&](const std::string& copy, const std::string&) {
             must(chmod((copy + "/lib/data.txt").c_str(), 0664), "chmod");
         },
         false, false},
        {"a file owned by another user",
         [&](const std::string& copy, const std::string&) {
             must(chown((copy + "/lib/data.txt").c_str(), 65534, 65534), "chown");
         },
         true, false},
        {"a subdirectory owned by another user",
         [&](const std::string& copy, const std::string&) {
             must(chown((copy + "/lib").c_str(), 65534, 65534), "chown");
         },
         true, false},
        {"a link owned by another user",
         [&](const std::string& copy, const std::string&) {
             must(lchown((copy + "/lib/current").c_str(), 65534, 65534), "lchown");
         },
         true, false},
        {"the copy writable by others",
         [&](const std::string& copy, const std::string&) {
             must(chmod(copy.c_str(), 0777), "chmod");
         },
         false, false},
        {"the copy owned by another user",
         [&](const std::string& copy, const std::string&) {
             must(chown(copy.c_str(), 65534, 65534), "chown");
         },
         true, false},
        {"the cache root writable by others",
         [&](const std::string&, const std::string& root) {
             must(chmod(root.c_str(), 0777), "chmod");
         },
         false, true},
        {"the cache root owned by another user",
         [&](const std::string&, const std::string& root) {
             must(chown(root.c_str(), 65534, 65534), "chown");
         },
         true, true},
        {"the cache root replaced by a link",
         [&](const std::string&, const std::string& root) {
             must(rename(root.c_str(), (root + ".moved").c_str()), "rename");
             must(symlink((root + ".moved").c_str(), root.c_str()), "symlink");
         },
         false, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !stress::running_as_root()) {
            std::cout << "[  SKIPPED ] " << c.name << ": needs root\n";
            continue;
        }
        std::string home = work("home" + std::to_string(++index));
        run_reported(cached_command(launcher, home), "first" + std::to_string(index));
        std::string copy = only_copy(home, "tool.run");
        std::string root = cache_root(home);
        c.damage(copy, root);
        std::string before = stress::tree_snapshot(home);

        ProbeReport report =
            run_reported(cached_command(launcher, home), "second" + std::to_string(index));
        if (c.falls_back) {
            EXPECT_TRUE(ran_from_own_directory(report)) << report.exe;
            EXPECT_EQ(stress::tree_snapshot(home), before) << "the refused cache was changed";
            continue;
        }
        EXPECT_EQ(report.exe, copy + "/probe");
        EXPECT_TRUE(S_ISDIR(mode_of(copy)));
        EXPECT_EQ(only_copy(home, "tool.run"), copy) << "something else was left in the cache";
        EXPECT_EQ(stress::tree_snapshot(copy), stress::tree_snapshot(reference));
        struct stat status;
        ASSERT_EQ(lstat(copy.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(read_file(planted + "/data.txt"), "planted") << "the planted tree was touched";
    }
}

// A large tree is checked on several threads, each taking a slice of the entries: damage
// in any slice is found.
TEST_F(CacheTest, DamageAnywhereInALargeTreeIsFound) {
    std::mt19937_64 rng(stress::choose_seed());
    std::string tree = work("tree");
    std::vector<TreeEntry> entries = stress::payload_tree(rng, 1500, 3 << 20);
    write_tree(tree, entries);
    std::string launcher = pack_cached(tree, "large.run");
    std::string reference = reference_copy(launcher, "large.run");
    std::vector<std::string> files;
    for (const TreeEntry& entry : entries) {
        if (entry.kind == TreeEntry::Kind::file && entry.path != "probe") {
            files.push_back(entry.path);
        }
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 1000u);
    // Each damage at the top and deep inside: a file cut short, a file that its group may
    // write to, a directory that others may write to.
    int kind = 0;
    for (size_t at : {size_t{0}, files.size() / 3, files.size() / 2, files.size() - 1}) {
        SCOPED_TRACE(files[at]);
        std::string home = work("home" + std::to_string(at));
        run_reported(cached_command(launcher, home), "first" + std::to_string(at));
        std::string copy = only_copy(home, "large.run");
        std::string file = copy + "/" + files[at];
        std::string directory = file.substr(0, file.rfind('/'));
        switch (kind++ % 3) {
        case 0:
            ASSERT_EQ(truncate(file.c_str(), 0), 0);
            break;
        case 1:
            ASSERT_EQ(chmod(file.c_str(), 0664), 0);
            break;
        default:
            ASSERT_EQ(chmod(directory.c_str(), 0707), 0);
        }
        run_reported(cached_command(launcher, home), "second" + std::to_string(at));
        EXPECT_EQ(stress::tree_snapshot(only_copy(home, "large.run")),
                  stress::tree_snapshot(reference));
    }
}

TEST_F(CacheTest, FallsBackSilentlyWhereNoCacheCanBeUsed) {
    std::string tree = work("tree");
    std::vector<TreeEntry> entries = probe_tree("v1");
    // More than the full cache below can take.
    entries.push_back(file_entry("lib/large", std::string(1 << 20, 'x')));
    write_tree(tree, entries);
    std::string launcher = pack_cached(tree, "tool.run");

    // A cache directory whose path leaves no room for the tree's names.
    std::string deep = work("deep");
    make_directory(deep);
    while (deep.size() < 4000) {
        deep += "/" + std::string(std::min<size_t>(200, 4000 - deep.size()), 'd');
        make_directory(deep);
    }
    std::string shared = work("shared");
    make_directory(shared, 0777);
    std::string sticky = work("sticky");
    make_directory(sticky, 01777);
    // A cache in a directory of its own, and links to it: one of the user's, one in a
    // directory that others may write to.
    std::string real = work("real");
    make_directory(real, 0700);
    ASSERT_EQ(symlink(real.c_str(), work("trusted-link").c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), (shared + "/link").c_str()), 0);
    std::string other = work("other");
    make_directory(other, 0755);
    if (stress::running_as_root()) {
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    }

    struct Case {
        const char* name;
        std::function<void(Command&)> setting;
        std::string mount_options; // a tmpfs on the home's .cache (needs root)
        bool covers_etc;           // no password database (needs root)
        std::string cache_at;      // where the cache is used; empty where it is not
        bool needs_root = false;   // to give a directory to another user
    };
    const Case cases[] = {
        {"no home directory", [](Command& command) { command.env.erase("HOME"); }, "", true, ""},
        {"a relative XDG_CACHE_HOME and no home directory",
         [](Command& command) {
             command.env.erase("HOME");
             command.env["XDG_CACHE_HOME"] = "relative/cache";
         },
         "", true, ""},
        {"a read-only cache directory", [](Command&) {}, "ro", false, ""},
        {"a full cache directory", [](Command&) {}, "size=256k", false, ""},
        {"a cache directory whose programs cannot run", [](Command&) {}, "noexec", false, ""},
        {"a cache directory that others may write to",
         [&](Command& command) { command.env["XDG_CACHE_HOME"] = shared; }, "", false, ""},
        {"a cache directory below one that others may write to",
         [&](Command& command) { command.env["XDG_CACHE_HOME"] = shared + "/cache"; }, "", false,
         ""},
        {"a cache directory below another user's",
         [&](Command& command) { command.env["XDG_CACHE_HOME"] = other + "/cache"; }, "", false, "",
         true},
        {"a cache directory reached through a link in a directory others may write to",
         [&](Command& command) { command.env["XDG_CACHE_HOME"] = shared + "/link"; }, "", false,
         ""},
        {"a path too long for the tree's names",
         [&](Command& command) { command.env["XDG_CACHE_HOME"] = deep; }, "", false, ""},
        {"a sticky cache directory that others may write to",
         [&](Command& command) { command.env["XDG_CACHE_HOME"] = sticky; }, "", false, sticky},
        {"a cache directory reached through a link of the user's",
         [&](Command& command) { command.env["XDG_CACHE_HOME"] = work("trusted-link"); }, "", false,
         real},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((!c.mount_options.empty() || c.covers_etc || c.needs_root) &&
            !stress::running_as_root()) {
            std::cout << "[  SKIPPED ] " << c.name << ": needs root\n";
            continue;
        }
        std::string home = work("home" + std::to_string(++index));
        Command command = cached_command(launcher, home);
        std::unique_ptr<TmpfsMount> mount;
        if (!c.mount_options.empty()) {
            make_directory(home + "/.cache");
            mount = std::make_unique<TmpfsMount>(home + "/.cache", c.mount_options);
            ASSERT_TRUE(mount->mounted()) << mount->error();
        }
        if (c.covers_etc) {
            command.covered_directories = {"/etc"};
        }
        c.setting(command);
        ProbeReport report = run_reported(command, "report" + std::to_string(index));
        EXPECT_EQ(ran_from_own_directory(report), c.cache_at.empty()) << report.exe;
        if (!c.cache_at.empty()) {
            // By the path that was checked, without the link.
            EXPECT_EQ(report.exe_directory().substr(0, c.cache_at.size() + 9),
                      c.cache_at + "/onefile/");
            continue;
        }
        // Nothing of the attempt stays: at most an empty root.
        std::string root =
            command.env.contains("XDG_CACHE_HOME") && command.env["XDG_CACHE_HOME"].starts_with("/")
                ? command.env["XDG_CACHE_HOME"] + "/onefile"
                : cache_root(home);
        if (path_exists(root)) {
            EXPECT_EQ(list_directory(root), std::vector<std::string>{}) << root;
        }
    }
}

TEST_F(CacheTest, RepackedProgramRunsItsNewFilesAndOldCopiesGo) {
    std::string home = work("home");
    auto run_version = [&](const std::string& version) {
        std::string launcher =
            pack_cached(write_probe_tree("tree-" + version, version), "tool.run");
        Command command = cached_command(launcher, home);
        command.env["PROBE_COPY_TREE"] = work("seen-" + version);
        ProbeReport report = run_reported(command, "report-" + version);
        EXPECT_EQ(read_file(work("seen-" + version) + "/lib/data.txt"), "data of " + version);
        return report.exe_directory();
    };
    std::string first = run_version("v1");
    std::string second = run_version("v2");
    EXPECT_NE(first, second);
    // A copy used within the last day stays: its program may be run again.
    EXPECT_TRUE(path_exists(first));
    age(first);
    std::string third = run_version("v3");
    EXPECT_FALSE(path_exists(first));
    EXPECT_TRUE(path_exists(second));
    EXPECT_TRUE(path_exists(third));
    EXPECT_EQ(cache_entries(home).size(), 2u);
}

TEST_F(CacheTest, CleanUpLeavesWhatLaunchersHold) {
    std::string home = work("home");
    std::string root = cache_root(home);
    std::string first = pack_cached(write_probe_tree("tree-v1", "v1"), "tool.run");
    Command running = cached_command(first, home);
    running.ready_pipe = true;
    running.env["PROBE_SLEEP_MS"] = "120000";
    Process holder(running);
    ASSERT_TRUE(holder.wait_ready());
    std::string held_copy = only_copy(home, "tool.run");
    age(held_copy);

    // Left by runs that ended, by one still unpacking, and an old copy of another program.
    for (const char* name :
         {".staging-tool.run-x-abandoned", ".trash-abandoned", ".staging-tool.run-x-unpacking",
          "other-0123456789abcdef0123456789abcdef"}) {
        make_directory(root + "/" + name, 0700);
        write_file(root + "/" + name + "/file", "left");
        age(root + "/" + name);
    }
    int unpacking = open((root + "/.staging-tool.run-x-unpacking").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(unpacking, 0);
    ASSERT_EQ(flock(unpacking, LOCK_EX), 0);

    std::string second = pack_cached(write_probe_tree("tree-v2", "v2"), "tool.run");
    std::string second_copy = run_reported(cached_command(second, home), "second").exe_directory();
    std::vector<std::string> expected = {
        ".staging-tool.run-x-unpacking", held_copy.substr(root.size() + 1),
        "other-0123456789abcdef0123456789abcdef", second_copy.substr(root.size() + 1)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cache_entries(home), expected);
    close(unpacking);

    // Once its launcher has ended, the old copy goes with the next clean-up.
    holder.signal(SIGTERM);
    holder.wait(30s);
    std::string third = pack_cached(write_probe_tree("tree-v3", "v3"), "tool.run");
    run_reported(cached_command(third, home), "third");
    EXPECT_FALSE(path_exists(held_copy));
    EXPECT_FALSE(path_exists(root + "/.staging-tool.run-x-unpacking"));
    EXPECT_TRUE(path_exists(second_copy));
    EXPECT_TRUE(path_exists(root + "/other-0123456789abcdef0123456789abcdef"));
}

TEST_F(CacheTest, TerminationSignalsActAsWithoutTheCache) {
    std::string home = work("home");
    std::string tree = work("tree");
    std::mt19937_64 rng(stress::choose_seed());
    std::vector<TreeEntry> entries = stress::payload_tree(rng, 40, 24 << 20);
    write_tree(tree, entries);
    std::string launcher = pack_cached(tree, "signalled.run");

    // A SIGTERM during the first run's unpacking ends it by SIGTERM, with nothing kept.
    Command cold = cached_command(launcher, home);
    cold.env["PROBE_REPORT"] = work("cold-report");
    cold.strace = Strace{{"write,pwrite64:delay_enter=20000"}, {}, true, work("cold-trace")};
    {
        Process process(cold);
        ASSERT_TRUE(wait_for_written_file(cache_root(home))) << "nothing was written";
        process.signal(SIGTERM);
        Outcome outcome = process.wait(30s);
        EXPECT_EQ(outcome.term_signal(), SIGTERM) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
    }
    EXPECT_FALSE(path_exists(work("cold-report"))) << "the child program ran";
    EXPECT_EQ(cache_entries(home), std::vector<std::string>{});
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    uint64_t tree_bytes = 0;
    for (const TreeEntry& entry : entries) {
        tree_bytes += entry.kind == TreeEntry::Kind::file ? entry.content.size() : 0;
    }
    WritesBefore before = writes_before_delivery(read_strace_log(work("cold-trace")), SIGTERM);
    ASSERT_TRUE(before.delivered) << "the log shows no SIGTERM";
    EXPECT_GT(before.writes, 0) << "the signal came before the first write";
    EXPECT_EQ(before.delayed, before.writes) << "strace did not slow the writes";
    EXPECT_LT(before.bytes, tree_bytes) << "the signal came after the last write";

    // On a warm run a SIGTERM reaches the child, whose exit code the launcher returns; the
    // copy stays.
    run_reported(cached_command(launcher, home), "first");
    std::string copy = only_copy(home, "signalled.run");
    Command warm = cached_command(launcher, home);
    warm.ready_pipe = true;
    warm.env["PROBE_SLEEP_MS"] = "60000";
    warm.env["PROBE_EXIT_ON"] = "TERM:3";
    Process process(warm);
    ASSERT_TRUE(process.wait_ready());
    process.signal(SIGTERM);
    Outcome outcome = process.wait(30s);
    EXPECT_EQ(outcome.exit_code(), 3) << outcome.describe();
    EXPECT_EQ(only_copy(home, "signalled.run"), copy);
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

} // namespace
} // namespace e2e
