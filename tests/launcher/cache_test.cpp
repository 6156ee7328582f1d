#include "launcher/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/blob_builder.h"
#include "common/confined_child.h"
#include "common/temp_dir.h"
#include "payload/blob_format.h"
#include "payload/unpack.h"

using namespace std::string_literals;

// What onefile would have written into the stub's settings: cache.cpp is built for this
// test to read these instead (tests/launcher/CMakeLists.txt).
extern const CacheSettings cache_settings;
const CacheSettings cache_settings = {CACHE_SETTINGS_MAGIC_TEXT,
                                      "protocol-test",
                                      {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                                       0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};

namespace {

const std::string COPY_NAME = "protocol-test-0123456789abcdef0123456789abcdef";
// Copies of other payloads of the same program.
const std::string OTHER_COPY = "protocol-test-00000000000000000000000000000000";
const std::string RECENT_COPY = "protocol-test-11111111111111111111111111111111";
const std::string HELD_COPY = "protocol-test-22222222222222222222222222222222";

constexpr int NOT_SET_UP = 2;

const std::string BLOB = small_payload();

EntryCursor entries() {
    return entries_of(BLOB);
}

// The rest runs in the confined child, which reports each step as a line on its output.

void say(const std::string& line) {
    printf("%s\n", line.c_str());
}

const char* name_of(CopyFound found) {
    switch (found) {
    case CopyFound::running:
        return "running";
    case CopyFound::none:
        return "none";
    case CopyFound::uncertain:
        return "uncertain";
    }
    return "?";
}

const char* name_of(Published published) {
    switch (published) {
    case Published::published:
        return "published";
    case Published::other_taken:
        return "other_taken";
    case Published::kept_private:
        return "kept_private";
    }
    return "?";
}

PayloadSummary summary() {
    PayloadSummary summary;
    if (check_payload(entries(), 64, summary) != PayloadCheck::fits)
        _exit(NOT_SET_UP);
    return summary;
}

// Fills the directory open at fd as the launcher unpacks a copy, and marks it with whose,
// which tells copies apart.
void fill_copy(int fd, const char* path, const char* whose) {
    if (unpack_payload({path, fd, true, nullptr}, entries(), nullptr) != UnpackResult::unpacked)
        _exit(NOT_SET_UP);
    int marker = openat(fd, "whose", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (marker < 0 || write(marker, whose, strlen(whose)) != static_cast<ssize_t>(strlen(whose)))
        _exit(NOT_SET_UP);
    close(marker);
}

// Writes a copy at path as another run would have published it.
void write_copy(const std::string& path, const char* whose) {
    if (mkdir(path.c_str(), 0700) != 0)
        _exit(NOT_SET_UP);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        _exit(NOT_SET_UP);
    fill_copy(fd, path.c_str(), whose);
    close(fd);
}

// Holds a lock on the directory at path, as a live launcher does, until the child ends.
void hold(const std::string& path, int operation) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || flock(fd, operation) != 0)
        _exit(NOT_SET_UP);
}

std::string whose(const std::string& directory) {
    std::ifstream in(directory + "/whose");
    std::string text;
    in >> text;
    return text.empty() ? "nobody's" : text;
}

void say_open() {
    say(open_cache(summary()) ? "open" : "no cache");
}

void say_found() {
    say("found "s + name_of(find_whole_copy(entries(), summary())));
}

// The staging directory, made and unpacked as the road does.
void stage() {
    int fd = begin_staging();
    if (fd < 0) {
        say("no staging");
        return;
    }
    fill_copy(fd, staging_directory(), "ours");
    say("staged");
}

// The protocol runs against a cache directory of the test's own, each run in a child of
// its own (its state is the module's, as in a launcher), confined, as the cache removes
// directories with remove_tree (common/confined_child.h).
class CacheProtocolTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string why = why_not_confinable();
        if (!why.empty())
            GTEST_SKIP() << "the cache removes directories, which runs only confined: " << why;
    }
    // Runs steps in a confined child with XDG_CACHE_HOME set to cache_home; returns the
    // lines it said, failing the test when it did not end well.
    std::string run(const std::function<void()>& steps) {
        ConfinedRun child = run_confined(scratch.path(), [&] {
            setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
            steps();
            return 0;
        });
        EXPECT_EQ(child.code, 0) << child.report << child.trouble;
        return child.report;
    }
    // The names in the cache's root, sorted, the random part of staging and trash
    // directories left out.
    std::string left_in_root() {
        std::vector<std::string> names;
        DIR* directory = opendir(root.c_str());
        if (directory == nullptr)
            return "no root";
        while (dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            for (const char* prefix : {".staging-", ".trash-"}) {
                if (name.rfind(prefix, 0) == 0 && name.find("leftover") == std::string::npos &&
                    name.find("live") == std::string::npos)
                    name = prefix;
            }
            names.push_back(name);
        }
        closedir(directory);
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const std::string& name : names)
            joined += (joined.empty() ? "" : " ") + name;
        return joined;
    }

    TempDir scratch;
    const std::string cache_home = scratch / "cache";
    const std::string root = cache_home + "/onefile";
    const std::string copy = root + "/" + COPY_NAME;
};

TEST_F(CacheProtocolTest, FirstRunPublishesAndTheNextRunsTheCopy) {
    EXPECT_EQ(run([&] {
                  say_open();
                  say_found();
                  stage();
                  say("publish "s + name_of(publish_staging(entries(), summary())));
                  say(copy_directory() == copy ? "runs the copy" : "runs elsewhere");
                  clean_cache();
              }),
              "open\nfound none\nstaged\npublish published\nruns the copy\n");
    EXPECT_EQ(left_in_root(), COPY_NAME);
    EXPECT_EQ(whose(copy), "ours");

    EXPECT_EQ(run([&] {
                  say_open();
                  say_found();
                  say(copy_directory() == copy ? "runs the copy" : "runs elsewhere");
                  say(cache_directory() == root ? "in the root" : "elsewhere");
              }),
              "open\nfound running\nruns the copy\nin the root\n");
    EXPECT_EQ(left_in_root(), COPY_NAME);
}

// Between the search and the publishing, another run may have published, or left a
// damaged copy; the copy that a run ends up in is whole, and the staging directory is
// shared only when it became the copy.
TEST_F(CacheProtocolTest, PublishingEndsInOneOfThreeWays) {
    struct Case {
        const char* what;
        std::function<void(const std::string& copy)> meanwhile;
        const char* published;
        const char* runs_in; // whose copy the run runs: the copy's, or its staging's alone
        bool in_copy;
        std::string left;
    };
    auto damage = [](const std::string& path) {
        if (unlink((path + "/d/data").c_str()) != 0)
            _exit(NOT_SET_UP);
    };
    const Case cases[] = {
        {"no copy meanwhile", [](const std::string&) {}, "published", "ours", true, COPY_NAME},
        {"another run's whole copy", [](const std::string& c) { write_copy(c, "theirs"); },
         "other_taken", "theirs", true, COPY_NAME},
        {"a damaged copy, which is removed",
         [&](const std::string& c) {
             write_copy(c, "theirs");
             damage(c);
         },
         "published", "ours", true, COPY_NAME},
        {"a damaged copy that a live launcher holds",
         [&](const std::string& c) {
             write_copy(c, "theirs");
             damage(c);
             hold(c, LOCK_SH);
         },
         "kept_private", "ours", false, ".staging- " + COPY_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected = "open\nfound none\nstaged\npublish "s + c.published + "\nruns " +
                               c.runs_in + (c.in_copy ? " in the copy\n" : " in its staging\n");
        EXPECT_EQ(run([&] {
                      say_open();
                      say_found();
                      stage();
                      c.meanwhile(copy);
                      Published published = publish_staging(entries(), summary());
                      say("publish "s + name_of(published));
                      if (published == Published::other_taken)
                          abandon_staging();
                      const char* directory = published == Published::kept_private
                                                  ? staging_directory()
                                                  : copy_directory();
                      say("runs " + whose(directory) +
                          (directory == copy ? " in the copy" : " in its staging"));
                  }),
                  expected);
        EXPECT_EQ(left_in_root(), c.left);
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
}

// A copy that is not whole is never run: none is found, and it goes unless a live
// launcher holds it.
TEST_F(CacheProtocolTest, DamagedCopyIsNotTaken) {
    struct Case {
        const char* what;
        std::function<void(const std::string& copy)> damage;
        bool held;
    };
    auto check = [](bool done) {
        if (!done)
            _exit(NOT_SET_UP);
    };
    const Case cases[] = {
        {"a file missing",
         [&](const std::string& c) { check(unlink((c + "/d/data").c_str()) == 0); }, false},
        {"a file of another size",
         [&](const std::string& c) { check(truncate((c + "/d/data").c_str(), 1) == 0); }, false},
        {"the program not executable",
         [&](const std::string& c) { check(chmod((c + "/main").c_str(), 0600) == 0); }, false},
        {"a directory others may write to",
         [&](const std::string& c) { check(chmod((c + "/d").c_str(), 0777) == 0); }, false},
        {"the copy itself others may write to",
         [&](const std::string& c) { check(chmod(c.c_str(), 0777) == 0); }, false},
        {"a file missing, the copy held",
         [&](const std::string& c) { check(unlink((c + "/d/data").c_str()) == 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run([&] {
                      say_open();
                      write_copy(copy, "theirs");
                      c.damage(copy);
                      if (c.held)
                          hold(copy, LOCK_SH);
                      say_found();
                  }),
                  "open\nfound none\n");
        EXPECT_EQ(left_in_root(), c.held ? COPY_NAME : "");
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
}

// After a run that published, the clean-up removes what no live launcher holds: other
// payloads' copies unused for a day, staging and trash directories of ended runs. A run
// that only ran the copy cleans nothing.
TEST_F(CacheProtocolTest, CleaningRemovesOnlyWhatNoRunHolds) {
    struct Case {
        const char* what;
        bool publishes;
        std::string left;
    };
    const std::string everything = ".staging-leftover .staging-live .trash-leftover notes " +
                                   OTHER_COPY + " " + COPY_NAME + " " + RECENT_COPY + " " +
                                   HELD_COPY;
    const Case cases[] = {
        {"after publishing", true,
         ".staging-live notes " + COPY_NAME + " " + RECENT_COPY + " " + HELD_COPY},
        {"after running the copy", false, everything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run([&] {
            say_open();
            const timespec two_days_ago[2] = {{0, UTIME_OMIT}, {time(nullptr) - 2 * 24 * 3600, 0}};
            for (const std::string& name : {OTHER_COPY, RECENT_COPY, HELD_COPY})
                write_copy(root + "/" + name, "other");
            for (const std::string& name : {OTHER_COPY, HELD_COPY}) {
                if (utimensat(AT_FDCWD, (root + "/" + name).c_str(), two_days_ago, 0) != 0)
                    _exit(NOT_SET_UP);
            }
            hold(root + "/" + HELD_COPY, LOCK_SH);
            for (const char* name :
                 {".staging-leftover", ".staging-live", ".trash-leftover", "notes"}) {
                if (mkdir((root + "/" + name).c_str(), 0700) != 0)
                    _exit(NOT_SET_UP);
            }
            hold(root + "/.staging-live", LOCK_EX);
            if (c.publishes) {
                say_found();
                stage();
                publish_staging(entries(), summary());
            } else {
                write_copy(copy, "theirs");
                say_found();
            }
            clean_cache();
        });
        EXPECT_EQ(left_in_root(), c.left);
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
}

// A cache directory that someone else could change is not used, nor one where programs
// may not run; nothing is made in it.
TEST_F(CacheProtocolTest, UntrustedOrNoexecCacheDirectoryIsNotUsed) {
    struct Case {
        const char* what;
        std::function<bool(const std::string& cache_home)> arrange; // false: cannot here
    };
    const Case cases[] = {
        {"writable by others",
         [](const std::string& home) {
             return mkdir(home.c_str(), 0777) == 0 && chmod(home.c_str(), 0777) == 0;
         }},
        {"on a file system mounted noexec",
         [](const std::string& home) {
             return mkdir(home.c_str(), 0700) == 0 &&
                    mount("tmpfs", home.c_str(), "tmpfs", MS_NOEXEC, "size=64k,mode=0700") == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.arrange(cache_home)) {
            ADD_FAILURE() << "cannot arrange the cache directory: " << strerror(errno);
            continue;
        }
        EXPECT_EQ(run([&] { say_open(); }), "no cache\n");
        EXPECT_EQ(left_in_root(), "no root");
        umount(cache_home.c_str());
        rmdir(cache_home.c_str());
    }
}

} // namespace
