// Unpacking as a real launcher run does it: the tree that the child finds, how file data
// reach the disk, the limits of an entry path, and what a failed unpacking leaves.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;

constexpr size_t CHUNK = 32768;

// Bytes that differ from chunk to chunk, so a chunk written twice or out of place shows.
std::string pattern_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

size_t chunks_of(size_t size) {
    return (size + CHUNK - 1) / CHUNK;
}

const std::string& probe_bytes() {
    static const std::string bytes = read_file(probe_path());
    return bytes;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// A umask as it is written: "022".
std::string umask_text(mode_t mask) {
    char text[8];
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mask));
    return text;
}

class UnpackTest : public LauncherTest {};

TEST_F(UnpackTest, PackedTreeIsReproducedByteForByteWithItsModes) {
    const std::string big = pattern_bytes(100000, 1);
    const std::string script = "#!/bin/sh\nexit 0\n";
    std::string tree = work("tree");
    write_tree(tree, {
                         file_entry("probe", probe_bytes(), 0755),
                         file_entry("bin/tool", script, 0750),
                         file_entry("bin/owner-only", script, 0700),
                         file_entry("data/empty", "", 0644),
                         file_entry("data/private.txt", "text\n", 0600),
                         file_entry("data/deep/er/still/big.bin", big, 0644),
                         file_entry("data/deep/er/empty-executable", "", 0755),
                         file_entry("name with blanks \xc3\xbc\xff", "odd name", 0644),
                         symlink_entry("links/to-file", "../data/private.txt"),
                         symlink_entry("links/to-directory", "../data"),
                         symlink_entry("links/dangling", "nowhere/at all"),
                         symlink_entry("links/absolute", "/nonexistent/target"),
                     });
    std::string launcher = pack_launcher(tree, "probe", work("launcher"));
    // Only the owner-execute bit travels: plain files are 0666 less the umask, executable
    // ones get owner execute and, being group-readable, others execute.
    struct Case {
        mode_t umask;
        mode_t plain;
        mode_t executable;
    };
    const Case cases[] = {{022, 0644, 0745}, {002, 0664, 0765}};
    for (const Case& c : cases) {
        std::string name = umask_text(c.umask);
        SCOPED_TRACE("umask " + name);
        std::string copy = work("copy" + name);
        std::string report = work("report" + name);
        Command command = launcher_command(launcher);
        command.umask = c.umask;
        command.env["PROBE_COPY_TREE"] = copy;
        command.env["PROBE_REPORT"] = report;

        Outcome outcome = run(command);

        ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
        const std::map<std::string, Node> expected = {
            // The unpack directory carries the mark of a live run (the sticky bit).
            {".", {'d', 01700, ""}},
            {"probe", {'f', c.executable, probe_bytes()}},
            {"bin", {'d', 0700, ""}},
            {"bin/tool", {'f', c.executable, script}},
            {"bin/owner-only", {'f', c.executable, script}},
            {"data", {'d', 0700, ""}},
            {"data/empty", {'f', c.plain, ""}},
            {"data/private.txt", {'f', c.plain, "text\n"}},
            {"data/deep", {'d', 0700, ""}},
            {"data/deep/er", {'d', 0700, ""}},
            {"data/deep/er/still", {'d', 0700, ""}},
            {"data/deep/er/still/big.bin", {'f', c.plain, big}},
            {"data/deep/er/empty-executable", {'f', c.executable, ""}},
            {"name with blanks \xc3\xbc\xff", {'f', c.plain, "odd name"}},
            {"links", {'d', 0700, ""}},
            {"links/to-file", {'l', 0777, "../data/private.txt"}},
            {"links/to-directory", {'l', 0777, "../data"}},
            {"links/dangling", {'l', 0777, "nowhere/at all"}},
            {"links/absolute", {'l', 0777, "/nonexistent/target"}},
        };
        std::map<std::string, Node> found = read_tree(copy);
        for (const auto& [path, node] : expected) {
            SCOPED_TRACE(path);
            auto seen = found.find(path);
            ASSERT_NE(seen, found.end());
            EXPECT_EQ(seen->second, node);
            found.erase(seen);
        }
        EXPECT_TRUE(found.empty()) << "unexpected: " << found.begin()->first;
        EXPECT_FALSE(path_exists(read_report(report).exe_directory()));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(UnpackTest, FileDataReachTheFileInChunksOfAtMost32768Bytes) {
    struct Case {
        size_t size;
        std::vector<size_t> writes;
    };
    const Case cases[] = {
        {0, {}}, {1, {1}}, {32768, {32768}}, {32769, {32768, 1}}, {65536, {32768, 32768}},
    };
    BlobWriter blob;
    blob.probe();
    std::vector<size_t> expected_writes;
    for (size_t left = probe_bytes().size(); left > 0; left -= std::min(left, CHUNK)) {
        expected_writes.push_back(std::min(left, CHUNK));
    }
    for (const auto& c : cases) {
        blob.file("size-" + std::to_string(c.size), pattern_bytes(c.size, c.size));
        expected_writes.insert(expected_writes.end(), c.writes.begin(), c.writes.end());
    }
    std::string launcher = build_launcher(blob.finish(), work("launcher"));
    std::string log = work("trace");
    std::string copy = work("copy");
    Command command = launcher_command(launcher);
    command.strace = Strace{{}, {"write", "openat"}, false, log};
    command.env["PROBE_COPY_TREE"] = copy;

    Outcome outcome = run(command);

    ASSERT_EQ(outcome.exit_code(), 0) << outcome.describe();
    // The bytes written to the files, by the results of write(FD, ...) = N for the
    // descriptors that the openat calls creating them returned.
    std::vector<size_t> writes;
    std::set<std::string> file_fds;
    for (const auto& call : read_strace_log(log)) {
        std::string result = call.line.substr(call.line.rfind(" = ") + 3);
        if (call.name == "openat" && call.line.find("O_CREAT") != std::string::npos) {
            file_fds.insert(result);
        } else if (call.name == "write" &&
                   file_fds.count(call.line.substr(6, call.line.find(',') - 6)) != 0) {
            writes.push_back(std::stoul(result));
        }
    }
    EXPECT_EQ(writes, expected_writes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(read_file(copy + "/size-" + std::to_string(c.size)),
                  pattern_bytes(c.size, c.size));
    }
}

// TMPDIR is used, never made: a missing one (or a missing parent of it) fails the run
// with a message that names the unpack directory and what chose it, and nothing is made.
TEST_F(UnpackTest, MissingTemporaryDirectoryIsNotMade) {
    for (const std::string& missing : {tmpdir() + "/one", tmpdir() + "/one/two"}) {
        SCOPED_TRACE(missing);
        std::string report = work("report");
        Command command = launcher_command(build_probe_launcher());
        command.env["TMPDIR"] = missing;
        command.env["PROBE_REPORT"] = report;

        Outcome outcome = run(command);

        EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
        EXPECT_TRUE(std::regex_match(
            outcome.err,
            std::regex(escape_regex("Error, couldn't make the unpack directory '" + missing + "/") +
                       UNPACK_NAME_PATTERN +
                       escape_regex("': " + launcher_error_text(ENOENT) +
                                    " (TMPDIR chooses where it goes).\n"))))
            << outcome.err;
        EXPECT_FALSE(path_exists(report));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(UnpackTest, EntryPathOf4095BytesIsWrittenAndOneOf4096AbortsBeforeAnythingIsMade) {
    // The entry lies in a directory of its own, so "nothing made" covers the directory.
    const std::string name = "sub/" + std::string(200, 'f');
    // The unpack directory's name holds the launcher's process id, known only once it
    // runs: a shell learns its own id, pads TMPDIR to the length asked for and becomes
    // the launcher. Each path component stays within 255 bytes.
    std::string base = tmpdir() + "/deep";
    const size_t around_pad = 1 + 9 + 1 + 6 + 1 + 11 + 1; // /pad/onefile_<pid>_<us>_<rnd>/
    size_t room = 4095 - base.size() - around_pad - name.size();
    // Whole levels of 200 bytes leave 50 to 250 bytes for the pad and the process id.
    for (size_t level = 0, levels = (room - 50) / 201; level < levels; ++level) {
        base += "/" + std::string(200, 'd');
    }
    const size_t fixed = base.size() + around_pad + name.size();
    const char script[] = "pid=$$\n"
                          "pad=$(printf \"%$((TARGET - FIXED - ${#pid}))s\" '' | tr ' ' p)\n"
                          "TMPDIR=\"$BASE/$pad\"\n"
                          "mkdir -p \"$TMPDIR\"\n"
                          "export TMPDIR\n"
                          "ulimit -c 0\n"
                          "exec \"$LAUNCHER\"\n";
    std::string launcher =
        build_launcher(BlobWriter().probe().file(name, "at the limit").file("later", "x").finish(),
                       work("launcher"));
    struct Case {
        size_t length;
        bool aborts;
    };
    const Case cases[] = {{4095, false}, {4096, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string copy = work("copy" + std::to_string(c.length));
        std::string report = work("report" + std::to_string(c.length));
        Command command = launcher_command(launcher);
        command.program = "/bin/sh";
        command.argv = {"sh", "-c", script};
        command.env = {{"TARGET", std::to_string(c.length)},
                       {"FIXED", std::to_string(fixed)},
                       {"BASE", base},
                       {"LAUNCHER", launcher},
                       {"PROBE_COPY_TREE", copy},
                       {"PROBE_REPORT", report}};

        RunResult result = run_with_pid(command);

        size_t pad = c.length - fixed - std::to_string(result.pid).size();
        ASSERT_TRUE(pad >= 1 && pad <= 255) << pad;
        std::string tmp = base + "/" + std::string(pad, 'p');
        if (!c.aborts) {
            ASSERT_TRUE(path_exists(tmp)) << result.outcome.describe();
            ASSERT_EQ(result.outcome.exit_code(), 0) << result.outcome.describe();
            EXPECT_EQ(read_report(report).exe_directory().size() + 1 + name.size(), c.length);
            EXPECT_EQ(read_file(copy + "/" + name), "at the limit");
            EXPECT_EQ(read_file(copy + "/later"), "x");
            EXPECT_EQ(list_directory(tmp), std::vector<std::string>{});
        } else {
            // Found before anything is written: the TMPDIR that the shell made stays empty.
            EXPECT_EQ(result.outcome.term_signal(), SIGABRT) << result.outcome.describe();
            EXPECT_EQ(result.outcome.out, "");
            EXPECT_EQ(result.outcome.err, "");
            EXPECT_FALSE(path_exists(copy));
            EXPECT_EQ(list_directory(tmp), std::vector<std::string>{});
        }
    }
}

TEST_F(UnpackTest, ModeThatCannotBeReadOrSetIsReportedAndTheRunGoesOn) {
    struct Case {
        // The probe's own mode is the first read and the second set, after the unpack
        // directory's mark.
        const char* inject;
        std::string message;
        mode_t umask;
        mode_t tool_mode;
        mode_t plain;      // a file without the execute flag
        mode_t executable; // the probe, whose mode is read and set
    };
    const Case cases[] = {
        {"fchmod:error=EPERM:when=3", "fchmod: " + launcher_error_text(EPERM) + "\n", 022, 0644,
         0644, 0745},
        {"fstat:error=EIO:when=2", "fstat: " + launcher_error_text(EIO) + "\n", 022, 0700, 0644,
         0745},
        {"fchmod:error=EPERM:when=3", "fchmod: " + launcher_error_text(EPERM) + "\n", 002, 0664,
         0664, 0765},
        {"fstat:error=EIO:when=2", "fstat: " + launcher_error_text(EIO) + "\n", 002, 0700, 0664,
         0765},
    };
    std::string launcher = build_launcher(BlobWriter()
                                              .probe()
                                              .file("tool", "#!/bin/sh\n", FLAG_EXECUTABLE)
                                              .file("after", "later")
                                              .finish(),
                                          work("launcher"));
    for (const auto& c : cases) {
        std::string name = c.inject + std::string(" umask ") + umask_text(c.umask);
        SCOPED_TRACE(name);
        std::string copy = work("copy-" + name);
        std::string trace = work("trace-" + name);
        Command command = launcher_command(launcher);
        command.umask = c.umask;
        command.strace = Strace{{c.inject}, {}, false, trace};
        command.env["PROBE_COPY_TREE"] = copy;
        command.env["PROBE_EXIT"] = "7";

        Outcome outcome = run(command);

        EXPECT_EQ(outcome.exit_code(), 7) << outcome.describe();
        EXPECT_EQ(outcome.err, c.message);
        EXPECT_EQ(outcome.out, "");
        std::map<std::string, Node> found = read_tree(copy);
        EXPECT_EQ(found["probe"].mode, c.executable);
        EXPECT_EQ(found["tool"], (Node{'f', c.tool_mode, "#!/bin/sh\n"}));
        EXPECT_EQ(found["after"], (Node{'f', c.plain, "later"}));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        std::string call = std::string(c.inject).substr(0, std::string(c.inject).find(':'));
        int injected = 0;
        for (const auto& traced : read_strace_log(trace)) {
            injected += traced.name == call && traced.line.find("(INJECTED)") != std::string::npos;
        }
        EXPECT_EQ(injected, 1) << "the log shows no injected " << call;
    }
}

// A full /tmp must not stay full, and a retry must not add another tree: the message
// comes first, with the unpack directory still there, then the directory goes.
TEST_F(UnpackTest, FailedUnpackingIsReportedThenRemovesWhatWasWritten) {
    const std::string data = pattern_bytes(3 * CHUNK, 3);
    const std::string unpack_failure = "Error, couldn't unpack file to target path.: ";
    struct Case {
        const char* name;
        std::string inject;
        std::string message; // <dir> stands for the unpack directory
    };
    // The launcher's first close is the random device's; its files are opened below the
    // unpack directory's descriptor, the probe's first, then data/second's.
    const Case cases[] = {
        {"open fails", "openat:error=EACCES:when=2",
         "Error, failed to open '<dir>/data/second' for writing.\n"},
        // The first chunk of data/second reaches the file.
        {"write fails",
         "write:error=ENOSPC:when=" + std::to_string(chunks_of(probe_bytes().size()) + 2),
         unpack_failure + launcher_error_text(ENOSPC) + "\n"},
        {"close fails", "close:error=EIO:when=3", unpack_failure + launcher_error_text(EIO) + "\n"},
        {"link cannot be made", "symlinkat:error=EPERM",
         "Error, failed to open '<dir>/later' for writing.\n"},
    };
    std::string launcher = build_launcher(
        BlobWriter().probe().file("data/second", data).link("later", "data/second").finish(),
        work("launcher"));
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string report = work("report");
        std::string log = work("trace" + std::to_string(++index));
        Command command = launcher_command(launcher);
        command.strace = Strace{{c.inject}, {"mkdir", "rmdir", "writev"}, false, log};
        command.env["PROBE_REPORT"] = report;

        RunResult result = run_with_pid(command);

        std::vector<TracedCall> calls = read_strace_log(log);
        // The first directory made is the unpack directory.
        std::string directory;
        for (const auto& call : calls) {
            if (call.name == "mkdir" && directory.empty()) {
                directory = call.line.substr(7, call.line.find('"', 7) - 7);
            }
        }
        EXPECT_EQ(result.outcome.exit_code(), 2) << result.outcome.describe();
        EXPECT_EQ(result.outcome.err, replace_all(c.message, "<dir>", directory));
        EXPECT_EQ(result.outcome.out, "");
        EXPECT_FALSE(path_exists(report));
        EXPECT_EQ(unpack_directory_at_message(calls), "present");
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(UnpackTest, FullFileSystemEndsTheRunAndLeavesItEmpty) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::string mounted = work("small");
    std::filesystem::create_directory(mounted);
    TmpfsMount small(mounted, "size=1m");
    ASSERT_TRUE(small.mounted()) << small.error();
    const std::string big = pattern_bytes(2 << 20, 4);
    std::string launcher =
        build_launcher(BlobWriter().probe().file("big", big).finish(), work("launcher"));
    Command command = launcher_command(launcher);
    command.env["TMPDIR"] = mounted;

    Outcome outcome = run(command);

    EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
    EXPECT_EQ(outcome.err,
              "Error, couldn't unpack file to target path.: " + launcher_error_text(ENOSPC) + "\n");
    EXPECT_EQ(list_directory(mounted), std::vector<std::string>{});
    struct statvfs file_system;
    ASSERT_EQ(statvfs(mounted.c_str(), &file_system), 0);
    EXPECT_EQ(file_system.f_bfree, file_system.f_blocks) << "the file system stays filled";
}

// Every entry is looked at before the first is written, so a blob that cannot be
// unpacked whole leaves nothing at all, not even the unpack directory or a missing
// TMPDIR. A name that would lead out of the unpack directory is malformed too: none of
// those below may make anything beside it.
TEST_F(UnpackTest, MalformedDataBehindTheHeaderIsRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::string blob;
    };
    const std::string long_text(1024, 'n');
    const Case cases[] = {
        {"data running past the end",
         BlobWriter().probe().raw("big\0\0"s + le64(1 << 20) + "only this").bytes()},
        {"size field cut short", BlobWriter().probe().raw("cut\0\0\x05\0\0"s).bytes()},
        {"no end marker", BlobWriter().probe().bytes()},
        {"name of 1024 bytes", BlobWriter().probe().file(long_text, "x").finish()},
        {"link target of 1024 bytes", BlobWriter().probe().link("l", long_text).finish()},
        {"first name of 1024 bytes", BlobWriter().file(long_text, "x").finish()},
        {"name up and out", BlobWriter().probe().file("../escaped", "x").finish()},
        {"link up and out", BlobWriter().probe().link("../escaped", "probe").finish()},
        {"absolute name", BlobWriter().probe().file(tmpdir() + "/escaped", "x").finish()},
        {"first name absolute", BlobWriter().file(tmpdir() + "/escaped", "x").finish()},
        {"empty component", BlobWriter().probe().file("data//file", "x").finish()},
        {"dot component", BlobWriter().probe().file("data/./file", "x").finish()},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string launcher = build_launcher(c.blob, work("launcher" + std::to_string(++index)));
        std::string report = work("report");
        Command command = launcher_command(launcher);
        command.env["TMPDIR"] = tmpdir() + "/missing";
        command.env["PROBE_REPORT"] = report;

        Outcome outcome = run(command);

        EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
        EXPECT_EQ(outcome.err, "Error, attached data is malformed.\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(path_exists(report));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(UnpackTest, PayloadWithoutEntriesMakesNothingAndCannotStartAChild) {
    Command command = launcher_command(build_launcher(BlobWriter().finish(), work("launcher")));
    // Unpacking would make these missing directories too.
    command.env["TMPDIR"] = tmpdir() + "/missing/below";

    Outcome outcome = run(command);

    EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
    EXPECT_EQ(outcome.err,
              "Error, couldn't launch child (exec): " + launcher_error_text(ENOENT) + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
}

} // namespace
} // namespace e2e
