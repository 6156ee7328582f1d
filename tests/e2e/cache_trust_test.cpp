// What a launcher packed with --cache trusts: a kept copy is used only where every
// directory from "/" down to it is the user's or root's alone, so that whoever could swap
// a directory on the way (another user who owns a directory above the cache, or who may
// write to one) never gets a program of theirs run; every entry of a copy must be the
// user's alone; and a run that cannot get memory says so and leaves nothing behind.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "harness.h"

namespace e2e {
namespace {

constexpr uid_t ALICE = 1001; // the user whose directories the cache lies in or below
constexpr uid_t MALLORY = 1002;

const std::string& swapper_path() {
    static const std::string path = ONEFILE_SWAPPER_PATH;
    return path;
}

void make_owned_directory(const std::string& path, mode_t mode, uid_t owner) {
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0 ||
        chown(path.c_str(), owner, owner) != 0)
        throw std::runtime_error("mkdir " + path + ": " + strerror(errno));
}

// The paths below root that the user owner does not own, or that are no directory, file
// or link: what a run as someone else left there.
std::vector<std::string> not_owned_by(const std::string& root, uid_t owner) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat status;
        if (lstat(it->path().c_str(), &status) == 0 && status.st_uid != owner)
            found.push_back(it->path().string());
    }
    return found;
}

class CacheTrustTest : public LauncherTest {
  protected:
    // Why the test cannot act as two users here; empty when it can.
    static std::string two_users_missing() {
        if (geteuid() != 0)
            return "needs root to act as two users";
        if (access("/usr/bin/setpriv", X_OK) != 0)
            return "no /usr/bin/setpriv to run as another user";
        return "";
    }

    void SetUp() override {
        // Other users must reach the launcher and their directories below the test's own.
        std::string top = work("");
        top = top.substr(0, top.size() - std::string("/work/").size());
        chmod(top.c_str(), 0755);
        make_owned_directory(work("marks"), 0777, geteuid());
        std::string tree = work("tree");
        write_tree(tree, {file_entry("probe", read_file(probe_path()), 0755),
                          file_entry("lib/data.txt", "data")});
        launcher_ = work("tool.run");
        Command pack;
        pack.program = onefile_path();
        pack.argv = {onefile_path(), "pack", "--cache"};
        if (compressed_launchers())
            pack.argv.push_back("--compress");
        pack.argv.insert(pack.argv.end(), {"--main", "probe", "-o", launcher_, tree});
        Outcome packed = run(pack);
        ASSERT_EQ(packed.exit_code(), 0) << packed.describe();
    }

    // A command that runs the launcher as user (root: as it is) with the given cache
    // settings, a TMPDIR of that user's own and a report file the user may write.
    // User 0 stands for the test's own user.
    Command as_user(uid_t user, const std::map<std::string, std::string>& settings) {
        std::string own = work("own-" + std::to_string(user));
        uid_t owner = user == 0 ? geteuid() : user;
        if (!path_exists(own)) {
            make_owned_directory(own, 0700, owner);
            make_owned_directory(own + "/tmp", 0700, owner);
        }
        Command command;
        if (user == 0) {
            command.program = launcher_;
            command.argv = {launcher_};
        } else {
            command.program = "/usr/bin/setpriv";
            command.argv = {"setpriv", "--reuid=" + std::to_string(user),
                            "--regid=" + std::to_string(user), "--clear-groups", launcher_};
        }
        command.env = settings;
        command.env["TMPDIR"] = own + "/tmp";
        command.env["PROBE_REPORT"] = own + "/report";
        return command;
    }

    // Runs command, which must succeed quietly; returns the directory its program ran in.
    std::string run_directory(const Command& command) {
        Outcome outcome = run(command);
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
        return read_report(command.env.at("PROBE_REPORT")).exe_directory();
    }

    bool ran_from_own_directory(const std::string& directory, const Command& command) {
        return std::regex_match(directory, std::regex(escape_regex(command.env.at("TMPDIR")) + "/" +
                                                      UNPACK_NAME_PATTERN));
    }

    // The name of the copy that the launcher keeps, from a run of its own in a private
    // cache.
    std::string copy_name() {
        std::string cache = work("reference-cache");
        make_owned_directory(cache, 0700, geteuid());
        std::string directory = run_directory(as_user(0, {{"XDG_CACHE_HOME", cache}}));
        EXPECT_EQ(directory.substr(0, cache.size() + 9), cache + "/onefile/");
        return directory.substr(cache.size() + 9);
    }

    // Plants, below directory (owned by owner), a cache whose copy runs a program that
    // leaves a mark: what an attacker would have the launcher run.
    std::string plant_foreign_cache(const std::string& directory, uid_t owner) {
        std::string mark = work("marks/pwned-" + std::to_string(owner));
        std::string copy = directory + "/onefile/" + copy_name();
        for (const std::string& path : {directory, directory + "/onefile", copy})
            make_owned_directory(path, 0755, owner);
        write_file(copy + "/probe", "#!/bin/sh\necho \"ran as $(id -u)\" >> " + mark + "\n", 0755);
        chown((copy + "/probe").c_str(), owner, owner);
        return mark;
    }

    // Starts the swapper as user, exchanging a and b for as long as it runs.
    std::unique_ptr<Process> start_swapper(uid_t user, const std::string& a, const std::string& b) {
        Command command;
        command.program = "/usr/bin/setpriv";
        command.argv = {"setpriv",
                        "--reuid=" + std::to_string(user),
                        "--regid=" + std::to_string(user),
                        "--clear-groups",
                        swapper_path(),
                        a,
                        b};
        auto swapper = std::make_unique<Process>(command);
        return swapper;
    }

    // Runs command 200 times while user exchanges a and b as fast as it can; each run
    // must go to a directory of its own.
    void run_while_swapping(const Command& command, uid_t user, const std::string& a,
                            const std::string& b) {
        std::unique_ptr<Process> swapper = start_swapper(user, a, b);
        for (int i = 0; i < 200; ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            std::string directory = run_directory(command);
            if (!ran_from_own_directory(directory, command)) {
                ADD_FAILURE() << directory;
                break;
            }
        }
        swapper->signal(SIGTERM);
        swapper->wait(30s);
    }

    std::string launcher_;
};

// Root running with another user's home (sudo -E, a service with HOME set): that user owns
// the directory above the cache and could exchange it at any moment, so root uses no cache
// there and makes nothing in that user's tree.
TEST_F(CacheTrustTest, RootWithAnotherUsersHomeMakesNothingThereAndRunsNothingOfTheirs) {
    if (std::string missing = two_users_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    std::string home = work("alice");
    make_owned_directory(home, 0755, ALICE);
    std::string mark = plant_foreign_cache(home + "/evil", ALICE);
    // The same run in a home of root's own keeps its copy: the setting can use a cache.
    std::string root_home = work("root-home");
    make_owned_directory(root_home, 0755, geteuid());
    std::string kept = run_directory(as_user(0, {{"HOME", root_home}}));
    EXPECT_EQ(kept.substr(0, root_home.size() + 16), root_home + "/.cache/onefile/");

    Command command = as_user(0, {{"HOME", home}});
    run_while_swapping(command, ALICE, home + "/.cache", home + "/evil");
    EXPECT_FALSE(path_exists(mark)) << read_file(mark);
    EXPECT_EQ(not_owned_by(home, ALICE), std::vector<std::string>{});
    EXPECT_EQ(list_directory(command.env.at("TMPDIR")), std::vector<std::string>{});
}

// Two users: the cache lies in a directory that another user may write to, who could swap
// it between the check of the copy and the exec of its program.
TEST_F(CacheTrustTest, CacheBelowADirectoryOthersMayWriteToIsNeverUsed) {
    if (std::string missing = two_users_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    // Alice owns the test's directories down to her cache, so that only the shared
    // directory stands between her and a trusted path.
    std::string shared = work("shared");
    make_owned_directory(shared, 0777, geteuid());
    std::string mark = plant_foreign_cache(shared + "/evil", MALLORY);
    std::string top = work("");
    top = top.substr(0, top.size() - std::string("/work/").size());
    ASSERT_EQ(chown(top.c_str(), ALICE, ALICE), 0);
    std::string own_cache = work("alice-cache");
    make_owned_directory(own_cache, 0700, ALICE);

    Command trusted = as_user(ALICE, {{"XDG_CACHE_HOME", own_cache}});
    EXPECT_EQ(run_directory(trusted).substr(0, own_cache.size() + 9), own_cache + "/onefile/")
        << "the setting cannot use a cache at all";

    Command command = as_user(ALICE, {{"XDG_CACHE_HOME", shared + "/cache"}});
    run_while_swapping(command, MALLORY, shared + "/cache", shared + "/evil");
    EXPECT_FALSE(path_exists(mark)) << read_file(mark);
    EXPECT_EQ(not_owned_by(shared, MALLORY), std::vector<std::string>{})
        << "alice's runs made something in the shared directory";
}

// Whatever the umask, a first run's copy is the user's alone, and later runs take it.
TEST_F(CacheTrustTest, CopyMadeUnderAnyUmaskIsTheUsersAloneAndIsReused) {
    for (mode_t mask : {mode_t{002}, mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        std::string cache = work("cache-" + std::to_string(mask));
        make_owned_directory(cache, 0700, geteuid());
        Command command = as_user(0, {{"XDG_CACHE_HOME", cache}});
        command.umask = mask;
        std::string first = run_directory(command);
        ASSERT_EQ(first.substr(0, cache.size() + 9), cache + "/onefile/");
        struct stat status;
        ASSERT_EQ(stat((first + "/lib/data.txt").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 022, 0u);
        ino_t inode = status.st_ino;
        EXPECT_EQ(run_directory(command), first);
        ASSERT_EQ(stat((first + "/lib/data.txt").c_str(), &status), 0);
        EXPECT_EQ(status.st_ino, inode) << "the copy was unpacked again";
    }
}

// Memory that runs out anywhere, from the first allocation on: the run either goes through
// or ends with the memory message alone, exit 2, with nothing of its own left (no staging
// directory, no directory in TMPDIR), and a kept copy is never taken for damaged.
TEST_F(CacheTrustTest, MemoryThatRunsOutAnywhereIsReportedAsSuchAndLeavesNothing) {
    std::string cache = work("cache");
    make_owned_directory(cache, 0700, geteuid());
    for (bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "a run with a kept copy" : "a first run");
        std::string kept;
        ino_t kept_inode = 0;
        if (warm) {
            kept = run_directory(as_user(0, {{"XDG_CACHE_HOME", cache}}));
            struct stat status;
            ASSERT_EQ(stat((kept + "/lib/data.txt").c_str(), &status), 0);
            kept_inode = status.st_ino;
        }
        int memory_failures = 0;
        int injected_runs = 0;
        int from = 1;
        for (; from <= 60; ++from) {
            SCOPED_TRACE("every mmap from the " + std::to_string(from) + ". on fails");
            Command command = as_user(0, {{"XDG_CACHE_HOME", cache}});
            std::string log = work("trace");
            command.strace =
                Strace{{"mmap:error=ENOMEM:when=" + std::to_string(from) + "+"}, {}, false, log};
            remove(command.env.at("PROBE_REPORT").c_str());
            Outcome outcome = run(command);
            bool injected = read_file(log).find("(INJECTED)") != std::string::npos;
            if (outcome.exit_code() == 2) {
                EXPECT_EQ(outcome.out, "Error, couldn't allocate memory.\n") << outcome.describe();
                EXPECT_EQ(outcome.err, "");
                EXPECT_TRUE(injected);
                ++memory_failures;
            } else {
                EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
            }
            if (path_exists(cache + "/onefile")) {
                for (const std::string& name : list_directory(cache + "/onefile"))
                    EXPECT_NE(name[0], '.') << name << " was left in the cache";
            }
            EXPECT_EQ(list_directory(command.env.at("TMPDIR")), std::vector<std::string>{});
            if (warm) {
                struct stat status;
                ASSERT_EQ(stat((kept + "/lib/data.txt").c_str(), &status), 0)
                    << "the kept copy went";
                EXPECT_EQ(status.st_ino, kept_inode) << "the kept copy was unpacked again";
            }
            if (!injected)
                break;
            ++injected_runs;
        }
        EXPECT_LE(from, 60) << "the run never got past the failing allocations";
        EXPECT_GE(injected_runs, 1) << "no allocation of the launcher's failed";
        // The decoder's memory: its index, its slots and its contexts. A raw payload's
        // run needs none but a kept copy's check, which falls back.
        if (compressed_launchers()) {
            EXPECT_GE(memory_failures, 1) << "no run ended for want of memory";
        }
    }
}

} // namespace
} // namespace e2e
