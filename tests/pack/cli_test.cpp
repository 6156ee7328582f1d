// The onefile CLI run as a process: its interface, its refusals, and the launchers
// that it makes.

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include "pack/blob_listing.h"
#include "pack/pack_test_support.h"
#include "pack/stubs.h"
#include "pack/text_quoting.h"

namespace {

// app prints its arguments and a data file next to it, and exits 7.
void make_small_tree(const std::string& tree) {
    write_file(tree + "/app",
               "#!/bin/sh\necho \"args:$*\"\ncat \"$(dirname \"$0\")/data/x.txt\"\nexit 7\n", 0755);
    write_file(tree + "/data/x.txt", "abc", 0644);
    make_link("app", tree + "/run");
}

// The options of a CLI run under strace from scratch: LeakSanitizer, in a sanitizer
// build, cannot work under ptrace and would fail the run.
RunOptions under_strace(const TempDir& scratch) {
    return RunOptions().in(scratch.path()).set_env("ASAN_OPTIONS", "detect_leaks=0");
}

// Leaves a socket file at path.
void make_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

std::span<const unsigned char> as_bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A relative path of exactly length bytes, in components short enough for any file system.
std::string path_of_length(size_t length) {
    std::string path;
    while (length - path.size() > 201)
        path += std::string(200, 'd') + "/";
    return path + std::string(length - path.size(), 'f');
}

// Expects exactly one line on standard error: "onefile: error: <file>: <reason...>".
void expect_error_line(const RunResult& result, const std::string& file,
                       const std::string& reason) {
    std::vector<std::string> lines = split_lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    std::string prefix = "onefile: error: " + file + ": ";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
    EXPECT_NE(lines[0].find(reason, prefix.size()), std::string::npos) << lines[0];
}

// Runs args with standard error on a new terminal and standard output on /dev/null, in
// cwd; returns what was written on the terminal and sets status to the wait status.
std::string run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                            int& status) {
    int master = -1;
    int terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return "";
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(terminal, STDERR_FILENO);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(terminal);
    std::string written;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || poll(&ready, 1, 100) < 0)
            break;
        if (ready.revents == 0)
            continue;
        char buffer[4096];
        ssize_t got = read(master, buffer, sizeof buffer);
        // EIO: the last holder of the terminal has closed it.
        if (got <= 0)
            break;
        written.append(buffer, static_cast<size_t>(got));
    }
    close(master);
    status = wait_for_program(pid);
    return written;
}

// Returns the lines of strace's log (or of a part of it) that show call with mark at
// their end, "(INJECTED)" or "(DELAYED)": the proof that a fault or a hold reached the
// call a test aims at, and not a renamed call or one made fewer times than the test
// counts on. Under -f each line begins with a process id, and a call that another
// thread's line interrupted ends on a "<... call resumed>" line, which bears the mark.
std::vector<std::string> marked_calls(const std::vector<std::string>& log, const std::string& call,
                                      const std::string& mark) {
    std::vector<std::string> marked;
    for (const std::string& line : log) {
        std::string_view rest = line;
        size_t digits = rest.find_first_not_of("0123456789");
        if (digits > 0 && digits != std::string_view::npos && rest[digits] == ' ')
            rest.remove_prefix(rest.find_first_not_of(' ', digits));
        bool named = rest.starts_with(call + "(") || rest.starts_with("<... " + call + " resumed>");
        if (named && rest.ends_with(mark))
            marked.push_back(line);
    }
    return marked;
}

// Returns the lines of the strace log at path.
std::vector<std::string> read_log(const std::string& path) {
    return split_lines(read_file(path));
}

TEST(CliTest, HelpAndVersionGoToStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        const char* start;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: onefile COMMAND"},
        {{"-h"}, "Usage: onefile COMMAND"},
        {{"pack", "--help"},
         "Usage: onefile pack --main NAME -o OUT [--compress[=LEVEL]] [--cache] [--target ARCH] "
         "[--max-glibc VER] [--max-glibcxx VER] [--depfile FILE] [--add SRC=DEST]... [--quiet] "
         "DIR\n"},
        {{"blob", "-h"},
         "Usage: onefile blob --main NAME -o OUT [--compress[=LEVEL]] [--depfile FILE] [--add "
         "SRC=DEST]... [--quiet] DIR\n"},
        {{"build", "--help"},
         "Usage: onefile build -o OUT [--compress[=LEVEL]] [--cache] [--target ARCH] "
         "[--max-glibc VER] [--max-glibcxx VER] [--no-check] BLOB\n"},
        {{"list", "--help"}, "Usage: onefile list [--json] FILE\n"},
        {{"needs", "--help"}, "Usage: onefile needs [--json] DIR|FILE\n"},
        {{"--version"}, "onefile " ONEFILE_VERSION "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        RunResult result = run_onefile(c.args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.substr(0, strlen(c.start)), c.start);
    }
    EXPECT_EQ(run_onefile({"--version"}).out, "onefile " ONEFILE_VERSION "\n");
}

// Every target this build carries is named in the help of the commands that take
// --target, the default first.
TEST(CliTest, HelpNamesTheTargetsThisBuildCarries) {
    std::string others = stub_arch_names().substr(strlen("x86_64"));
    for (const char* command : {"pack", "build"}) {
        SCOPED_TRACE(command);
        RunResult help = run_onefile({command, "--help"});
        EXPECT_NE(help.out.find("--target ARCH      the machine the launcher runs on: x86_64 (the "
                                "default)" +
                                others + "\n"),
                  std::string::npos)
            << help.out;
    }
}

// Launchers for arm64 are made here like those for x86-64, of every kind: static arm64
// executables that list their target; a main program for this machine is refused.
TEST(CliTest, Aarch64LaunchersAreMadeOfEveryKindAndForeignProgramsRefused) {
    if (stub_arch_names().find("aarch64") == std::string::npos) {
        GTEST_SKIP() << "this build carries no aarch64 stubs (the cross tools were missing)";
    }
    TempDir scratch;
    make_small_tree(scratch / "tree");
    RunOptions here = RunOptions().in(scratch.path());
    const std::vector<std::string> kinds[] = {
        {}, {"--compress"}, {"--cache"}, {"--compress", "--cache"}};
    for (const std::vector<std::string>& kind : kinds) {
        std::string out = "arm" + std::to_string(&kind - kinds) + ".run";
        SCOPED_TRACE(out);
        std::vector<std::string> args = {"pack", "--target", "aarch64"};
        args.insert(args.end(), kind.begin(), kind.end());
        args.insert(args.end(), {"--main", "app", "-o", out, "tree"});
        RunResult pack = run_onefile(args, here);
        ASSERT_EQ(pack.exit_code, 0) << pack.err;
        EXPECT_EQ(pack.err, "");
        std::string launcher = read_file(scratch / out);
        Elf64_Ehdr header;
        ASSERT_GE(launcher.size(), sizeof header);
        memcpy(&header, launcher.data(), sizeof header);
        EXPECT_EQ(header.e_machine, EM_AARCH64);
        RunResult list = run_onefile({"list", out}, here);
        EXPECT_EQ(split_lines(list.out).front(), "target aarch64") << list.out;
        RunResult json = run_onefile({"list", "--json", out}, here);
        EXPECT_NE(json.out.find("\"launcher_target\": \"aarch64\""), std::string::npos);
    }

    // This CLI is an x86-64 program, and a fine main program for x86-64 launchers.
    make_dirs(scratch / "native");
    write_file(scratch / "native/tool", read_file("/proc/self/exe"), 0755);
    RunResult refused = run_onefile(
        {"pack", "--target", "aarch64", "--main", "tool", "-o", "x.run", "native"}, here);
    EXPECT_EQ(refused.exit_code, 1);
    expect_error_line(refused, "tool", "is an x86-64 program; the target is aarch64");
    EXPECT_FALSE(std::filesystem::exists(scratch / "x.run"));
    RunResult native = run_onefile({"pack", "--main", "tool", "-o", "x.run", "native"}, here);
    EXPECT_EQ(native.exit_code, 0) << native.err;
    EXPECT_EQ(native.err, "");
}

TEST(CliTest, UsageErrorsExitWithCode2) {
    const std::vector<std::string> cases[] = {
        {},
        {"frobnicate"},
        {"blob", "-o", "out", "tree"},
        {"blob", "--main", "app", "tree"},
        {"blob", "--main", "app", "-o", "out"},
        {"blob", "--main", "app", "-o", "out", "tree", "more"},
        {"blob", "--main"},
        {"blob", "--main", "a", "--main", "b", "-o", "out", "tree"},
        {"build", "--main", "app", "-o", "out", "blob"},
        {"pack", "--json", "--main", "app", "-o", "out", "tree"},
        {"pack", "--main", "app", "-o", "out", "tree", "--depfile"},
        {"pack", "--depfile", "a.d", "--depfile", "b.d", "--main", "app", "-o", "out", "tree"},
        {"build", "--depfile", "out.d", "-o", "out", "blob"},
        {"blob", "--target", "x86_64", "--main", "app", "-o", "out", "tree"},
        {"build", "-o", "out", "blob", "--target"},
        {"pack", "--compress=0", "--main", "app", "-o", "out", "tree"},
        {"pack", "--compress=20", "--main", "app", "-o", "out", "tree"},
        {"blob", "--compress=fast", "--main", "app", "-o", "out", "tree"},
        {"blob", "--compress=", "--main", "app", "-o", "out", "tree"},
        {"pack", "--compress", "--compress=3", "--main", "app", "-o", "out", "tree"},
        {"list", "--compress", "file"},
        {"list", "--verbose", "file"},
        {"list", "--json"},
        {"list", "--json", "--json", "file"},
        {"list", "-h", "--help"},
        {"list", ""},
        {"pack", "--main", "app", "-o", "", "tree"},
        {"pack", "--main", "app", "-o", "out", "--depfile=", "tree"},
        {"pack", "--main=", "-o", "out", "tree"},
        {"build", "--target=", "-o", "out", "blob"},
        {"build", "--no-check", "--no-check", "-o", "out", "blob"},
        {"pack", "--no-check", "--main", "app", "-o", "out", "tree"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::string joined;
        for (const std::string& arg : args)
            joined += arg + " ";
        SCOPED_TRACE(joined);
        RunResult result = run_onefile(args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        std::vector<std::string> lines = split_lines(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_EQ(lines[0].rfind("onefile: error: ", 0), 0u) << lines[0];
    }
}

TEST(CliTest, DoubleDashEndsOptions) {
    TempDir scratch;
    make_small_tree(scratch / "-tree");
    RunOptions in_scratch = RunOptions().in(scratch.path());
    RunResult blob =
        run_onefile({"blob", "--main", "app", "-o", "-out", "--", "-tree"}, in_scratch);
    EXPECT_EQ(blob.exit_code, 0) << blob.err;
    RunResult list = run_onefile({"list", "--", "-out"}, in_scratch);
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("data/x.txt"), std::string::npos) << list.out;
}

TEST(CliTest, EmptyDirectoryIsOnlyWarnedAbout) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    make_dirs(scratch / "tree/data/empty");
    RunResult result = run_onefile({"blob", "--main", "app", "-o", "x.blob", "tree"},
                                   RunOptions().in(scratch.path()));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "onefile: warning: tree/data/empty: empty directory, cannot be carried\n");
    EXPECT_EQ(access((scratch / "x.blob").c_str(), F_OK), 0);
}

TEST(CliTest, EmptyDirectoriesAreWarnedAboutInPathOrder) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    const std::vector<std::string> empty = {"tree/a", "tree/data/b", "tree/data/c/d",
                                            "tree/e", "tree/f g",    "tree/z"};
    for (auto it = empty.rbegin(); it != empty.rend(); ++it)
        make_dirs(scratch / *it);
    RunResult result = run_onefile({"blob", "--main", "app", "-o", "x.blob", "tree"},
                                   RunOptions().in(scratch.path()));
    EXPECT_EQ(result.exit_code, 0);
    std::string expected;
    for (const std::string& directory : empty)
        expected +=
            "onefile: warning: " + quote_name(directory) + ": empty directory, cannot be carried\n";
    EXPECT_EQ(result.err, expected);
}

TEST(CliTest, BadInputIsRefusedWithoutLeavingOutput) {
    using Setup = std::function<void(const TempDir&)>;
    const Setup small_tree = [](const TempDir& s) { make_small_tree(s / "tree"); };
    const std::string long_name = path_of_length(1024);
    struct Case {
        const char* what;
        Setup setup;
        std::vector<std::string> args; // "CMD" stands for both blob and pack
        std::string file;
        std::string reason;
    };
    const Case cases[] = {
        {"tree missing",
         nullptr,
         {"CMD", "--main", "app", "-o", "out/x", "nope"},
         "nope",
         "no such file or directory"},
        {"tree is a file",
         [](const TempDir& s) { write_file(s / "plain", "x"); },
         {"CMD", "--main", "app", "-o", "out/x", "plain"},
         "plain",
         "not a directory"},
        {"main missing",
         small_tree,
         {"CMD", "--main", "nothere", "-o", "out/x", "tree"},
         "tree/nothere",
         "no such file or directory"},
        {"main is a directory",
         small_tree,
         {"CMD", "--main", "data", "-o", "out/x", "tree"},
         "tree/data",
         "a directory, --main must name a regular file or a symbolic link"},
        {"main not executable",
         small_tree,
         {"CMD", "--main", "data/x.txt", "-o", "out/x", "tree"},
         "tree/data/x.txt",
         "--main names a file whose owner-execute bit is not set"},
        {"main a link out of the tree",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_link("/bin/sh", s / "tree/sh");
         },
         {"CMD", "--main", "sh", "-o", "out/x", "tree"},
         "tree/sh",
         "--main is a symbolic link that does not lead to a file inside the tree"},
        {"main with a trailing slash",
         small_tree,
         {"CMD", "--main", "app/", "-o", "out/x", "tree"},
         "app/",
         "--main names a directory, not a file"},
        {"main is absolute",
         small_tree,
         {"CMD", "--main", "/bin/sh", "-o", "out/x", "tree"},
         "/bin/sh",
         "not an absolute one"},
        {"main escapes",
         small_tree,
         {"CMD", "--main", "../tree/app", "-o", "out/x", "tree"},
         "../tree/app",
         "without '..'"},
        {"main behind a linked directory",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             write_file(s / "elsewhere/tool", "x", 0755);
             make_link("../elsewhere", s / "tree/bin");
         },
         {"CMD", "--main", "bin/tool", "-o", "out/x", "tree"},
         "tree/bin/tool",
         "lies outside the tree"},
        {"main is a fifo",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             ASSERT_EQ(mkfifo((s / "tree/pipe").c_str(), 0644), 0);
         },
         {"CMD", "--main", "pipe", "-o", "out/x", "tree"},
         "tree/pipe",
         "a fifo, --main must name a regular file or a symbolic link"},
        {"name too long",
         [&](const TempDir& s) {
             make_small_tree(s / "tree");
             write_file(s / ("tree/" + long_name), "x");
         },
         {"CMD", "--main", "app", "-o", "out/x", "tree"},
         "tree/" + long_name,
         "the name is 1024 bytes long"},
        {"target too long",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_link(std::string(1024, 't'), s / "tree/l");
         },
         {"CMD", "--main", "app", "-o", "out/x", "tree"},
         "tree/l",
         "the link target is 1024 bytes long"},
        {"fifo in the tree",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             ASSERT_EQ(mkfifo((s / "tree/data/pipe").c_str(), 0644), 0);
         },
         {"CMD", "--main", "app", "-o", "out/x", "tree"},
         "tree/data/pipe",
         "a fifo cannot be carried"},
        {"socket in the tree",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_socket(s / "tree/sock");
         },
         {"CMD", "--main", "app", "-o", "out/x", "tree"},
         "tree/sock",
         "a socket cannot be carried"},
        {"name a depfile cannot hold",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             write_file(s / "tree/data/a\tb", "x");
         },
         {"CMD", "--main", "app", "-o", "out/x", "--depfile", "out/x.d", "tree"},
         "'tree/data/a'$'\\t''b'",
         "cannot be named in a depfile"},
        {"name with a colon, which make reads as a rule",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             write_file(s / "tree/data/a:b", "x");
         },
         {"CMD", "--main", "app", "-o", "out/x", "--depfile", "out/x.d", "tree"},
         "tree/data/a:b",
         "cannot be named in a depfile: make, ninja or CMake would not read ':'"},
        {"output a depfile cannot name",
         small_tree,
         {"CMD", "--main", "app", "-o", "out/x;y", "--depfile", "out/x.d", "tree"},
         "'out/x;y'",
         "cannot be named in a depfile"},
        {"output directory missing",
         small_tree,
         {"CMD", "--main", "app", "-o", "nodir/x", "tree"},
         "nodir/x",
         "its directory 'nodir' does not exist (no such file or directory)"},
        {"output is a directory",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_dirs(s / "out/x");
         },
         {"CMD", "--main", "app", "-o", "out/x", "tree"},
         "out/x",
         "is a directory, not a regular file"},
        {"output is a directory named with a slash",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_dirs(s / "out/x");
         },
         {"CMD", "--main", "app", "-o", "out/x/", "tree"},
         "out/x/",
         "is a directory, not a regular file"},
        {"output ends in a slash",
         small_tree,
         {"CMD", "--main", "app", "-o", "out/new/", "tree"},
         "out/new/",
         "names a directory, not a file"},
        {"output is a fifo",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             ASSERT_EQ(mkfifo((s / "out/fifo").c_str(), 0644), 0);
         },
         {"CMD", "--main", "app", "-o", "out/fifo", "tree"},
         "out/fifo",
         "is a fifo, not a regular file"},
        {"output is a socket",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_socket(s / "out/sock");
         },
         {"CMD", "--main", "app", "-o", "out/sock", "tree"},
         "out/sock",
         "is a socket, not a regular file"},
        {"output is a device",
         small_tree,
         {"CMD", "--main", "app", "-o", "/dev/null", "tree"},
         "/dev/null",
         "is a character device, not a regular file"},
        {"output is a file of the kernel's",
         small_tree,
         {"CMD", "--main", "app", "-o", "/proc/self/mem", "tree"},
         "/proc/self/mem",
         "lies in the kernel's proc file system, where no output file can be made"},
        {"output is a link to a directory",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_link("..", s / "out/up");
         },
         {"CMD", "--main", "app", "-o", "out/up", "tree"},
         "out/up",
         "is a symbolic link to a directory, not a regular file"},
        {"output is a link that leads nowhere",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_link("missing", s / "out/dangling");
         },
         {"CMD", "--main", "app", "-o", "out/dangling", "tree"},
         "out/dangling",
         "is a symbolic link that leads to nothing"},
        {"output inside the tree",
         small_tree,
         {"CMD", "--main", "app", "-o", "tree/data/new", "tree"},
         "tree/data/new",
         "lies inside 'tree', the tree being packed"},
        {"output is a file of the tree, through a link",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_link("../tree/data/x.txt", s / "out/x");
         },
         {"CMD", "--main", "app", "-o", "out/x", "tree"},
         "out/x",
         "lies inside 'tree', the tree being packed"},
        {"depfile inside the tree",
         small_tree,
         {"CMD", "--main", "app", "-o", "out/x", "--depfile", "tree/x.d", "tree"},
         "tree/x.d",
         "lies inside 'tree', the tree being packed"},
        {"depfile is the output",
         small_tree,
         {"CMD", "--main", "app", "-o", "out/x", "--depfile", "out/../out/x", "tree"},
         "out/../out/x",
         "is the output file too"},
        {"depfile is a directory",
         small_tree,
         {"CMD", "--main", "app", "-o", "out/x", "--depfile", "out", "tree"},
         "out",
         "is a directory, not a regular file"},
        {"depfile directory missing",
         small_tree,
         {"CMD", "--main", "app", "-o", "out/x", "--depfile", "nodir/x.d", "tree"},
         "nodir/x.d",
         "its directory 'nodir' does not exist (no such file or directory)"},
        {"output is the onefile program",
         small_tree,
         {"CMD", "--main", "app", "-o", ONEFILE_CLI, "tree"},
         ONEFILE_CLI,
         "is this onefile program"},
        {"blob missing",
         nullptr,
         {"build", "-o", "out/x", "nope.blob"},
         "nope.blob",
         "no such file or directory"},
        {"blob is a directory",
         small_tree,
         {"build", "-o", "out/x", "tree"},
         "tree",
         "not a regular file"},
        {"blob is a device",
         nullptr,
         {"build", "-o", "out/x", "/dev/null"},
         "/dev/null",
         "not a regular file"},
        {"blob empty",
         [](const TempDir& s) { write_file(s / "empty.blob", ""); },
         {"build", "-o", "out/x", "empty.blob"},
         "empty.blob",
         "empty, not a payload blob"},
        {"blob foreign",
         [](const TempDir& s) {
             write_file(s / "f.blob", "\x7f"
                                      "ELF not a blob");
         },
         {"build", "-o", "out/x", "f.blob"},
         "f.blob",
         "the header is neither \"QVX\" nor \"QVZ\""},
        {"blob truncated",
         [](const TempDir& s) {
             std::string blob = BlobBytes().file("app", 1, "#!/bin/sh\n").finish();
             write_file(s / "cut.blob", blob.substr(0, blob.size() - 3));
         },
         {"build", "-o", "out/x", "cut.blob"},
         "cut.blob",
         "the trailing length after the end marker at offset 26 is missing"},
        {"blob malformed",
         [](const TempDir& s) {
             write_file(s / "bad.blob", "QVX" + std::string("app\0\1", 5) + le64(99) + "short");
         },
         {"build", "-o", "out/x", "bad.blob"},
         "bad.blob",
         "entry 'app' at offset 3: 99 data bytes run past the end of the blob"},
        {"blob with a name below a link",
         [](const TempDir& s) {
             write_file(s / "l.blob", BlobBytes()
                                          .file("app", 1, "#!/bin/sh\n")
                                          .link("etc", 2, "/etc")
                                          .file("etc/passwd", 0, "x")
                                          .finish());
         },
         {"build", "-o", "out/x", "l.blob"},
         "l.blob",
         "the name lies below the earlier link entry 'etc'"},
        {"blob without entries",
         [](const TempDir& s) { write_file(s / "none.blob", BlobBytes().finish()); },
         {"build", "-o", "out/x", "none.blob"},
         "none.blob",
         "the blob has no entries"},
        {"blob is the output",
         [](const TempDir& s) {
             write_file(s / "out/x.blob", BlobBytes().file("app", 1, "#!/bin/sh\n").finish());
         },
         {"build", "-o", "out/x.blob", "out/x.blob"},
         "out/x.blob",
         "is the blob that the launcher is made from"},
        {"listed blob with an absolute name",
         [](const TempDir& s) {
             write_file(s / "abs.blob", BlobBytes().file("/bin/sh", 1, "x").finish());
         },
         {"list", "abs.blob"},
         "abs.blob",
         "entry '/bin/sh' at offset 3: the name is absolute"},
        {"machine without a stub",
         small_tree,
         {"pack", "--main", "app", "--target", "vax", "-o", "out/x", "tree"},
         "vax",
         "not a target of this onefile (it has x86_64"},
        {"listed file missing", nullptr, {"list", "nope"}, "nope", "no such file or directory"},
        {"listed file empty",
         [](const TempDir& s) { write_file(s / "empty", ""); },
         {"list", "empty"},
         "empty",
         "neither a payload blob nor an executable"},
        {"listed file is text",
         [](const TempDir& s) { write_file(s / "t.txt", "hello\n"); },
         {"list", "t.txt"},
         "t.txt",
         "neither a payload blob"},
        {"listed blob cut short",
         [](const TempDir& s) { write_file(s / "cut.blob", std::string("QVXapp\0\1", 8)); },
         {"list", "--json", "cut.blob"},
         "cut.blob",
         "entry 'app' at offset 3: the size field runs past the end of the blob"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"blob", "pack"}) {
            if (c.args[0] != "CMD" && command != std::string("blob"))
                continue;
            struct stat null_before;
            ASSERT_EQ(stat("/dev/null", &null_before), 0);
            std::vector<std::string> args = c.args;
            if (args[0] == "CMD")
                args[0] = command;
            SCOPED_TRACE(std::string(c.what) + " (" + args[0] + ")");
            TempDir scratch;
            make_dirs(scratch / "out");
            make_dirs(scratch / "tmp");
            if (c.setup)
                c.setup(scratch);
            std::vector<std::string> out_before = list_dir(scratch / "out");
            RunResult result = run_onefile(
                args, RunOptions().in(scratch.path()).set_env("TMPDIR", scratch / "tmp"));
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.out, "");
            expect_error_line(result, c.file, c.reason);
            EXPECT_EQ(list_dir(scratch / "out"), out_before);
            EXPECT_EQ(list_dir(scratch / "tmp"), std::vector<std::string>{});
            for (const char* dir : {"", "/tree", "/tree/data"})
                for (const std::string& name : list_dir(scratch.path() + dir))
                    EXPECT_EQ(name.rfind(".onefile-", 0), std::string::npos) << dir << name;
            struct stat null_after;
            ASSERT_EQ(stat("/dev/null", &null_after), 0);
            EXPECT_TRUE(S_ISCHR(null_after.st_mode) && null_after.st_ino == null_before.st_ino);
        }
    }
}

TEST(CliTest, DeviceInTheTreeIsRefused) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    if (mknod((scratch / "tree/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
    RunResult result = run_onefile({"blob", "--main", "app", "-o", "x.blob", "tree"},
                                   RunOptions().in(scratch.path()));
    EXPECT_EQ(result.exit_code, 1);
    expect_error_line(result, "tree/null", "a character device cannot be carried");
    EXPECT_EQ(access((scratch / "x.blob").c_str(), F_OK), -1);
}

// Every unreadable file is named in the one error line, up to ten of them.
TEST(CliTest, UnreadableFilesAreRefusedAndNamed) {
    struct Case {
        int unreadable; ///< files data/s00, data/s01, ...
        const char* reason;
    };
    const Case cases[] = {
        {1, "permission denied"},
        {3, "permission denied, as are 'tree/data/s01' and 'tree/data/s02'"},
        {13, "permission denied, as are 'tree/data/s01', 'tree/data/s02', 'tree/data/s03', "
             "'tree/data/s04', 'tree/data/s05', 'tree/data/s06', 'tree/data/s07', "
             "'tree/data/s08', 'tree/data/s09' and 3 more files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unreadable);
        TempDir scratch;
        make_small_tree(scratch / "tree");
        for (int i = 0; i < c.unreadable; i++) {
            std::string name = (i < 10 ? "s0" : "s") + std::to_string(i);
            write_file(scratch / "tree/data" + "/" + name, "s", 0000);
        }
        make_dirs(scratch / "out");
        make_dirs(scratch / "tmp");
        RunOptions options = RunOptions().in(scratch.path()).set_env("TMPDIR", scratch / "tmp");
        if (geteuid() == 0) {
            // Root reads any file: the CLI runs as nobody instead, in a tree that nobody
            // may walk.
            options.uid = 65534;
            for (const char* dir : {"", "/tree", "/tree/data"})
                chmod((scratch.path() + dir).c_str(), 0755);
            chmod((scratch / "out").c_str(), 0777);
            chmod((scratch / "tmp").c_str(), 0777);
        }
        for (const char* command : {"blob", "pack"}) {
            SCOPED_TRACE(command);
            RunResult result =
                run_onefile({command, "--main", "app", "-o", "out/x", "tree"}, options);
            if (result.exit_code == 126 || result.exit_code == 127)
                GTEST_SKIP() << "cannot run the CLI as user " << options.uid;
            EXPECT_EQ(result.exit_code, 1);
            expect_error_line(result, "tree/data/s00", c.reason);
            EXPECT_TRUE(result.err.ends_with(std::string(c.reason) + "\n")) << result.err;
            EXPECT_EQ(list_dir(scratch / "out"), std::vector<std::string>{});
            EXPECT_EQ(list_dir(scratch / "tmp"), std::vector<std::string>{});
        }
    }
}

// A file that changes while it is packed is refused in either mode, from what was read
// of it: strace (-P: on the calls that concern that file alone) holds the CLI for five
// seconds at the first copy or read of its data, the test grows or shrinks it meanwhile,
// and the copy then goes on with the size the scan saw. The runs go side by side.
TEST(CliTest, FileChangedWhileItIsPackedIsRefused) {
    std::string strace = find_in_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* name;
        const char* mode; ///< an option of pack, or ""
        const char* call; ///< the call that moves the file's data
        std::function<void(const std::string&)> change;
    };
    const auto grow = [](const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        std::string more(5000000, 'g');
        EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        close(fd);
    };
    const auto shrink = [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 1000), 0); };
    const Case cases[] = {
        {"raw, grows", "", "copy_file_range", grow},
        {"raw, shrinks", "", "copy_file_range", shrink},
        {"compressed, grows", "--compress", "pread64", grow},
        {"compressed, shrinks", "--compress", "pread64", shrink},
    };
    struct Run {
        TempDir scratch;
        pid_t cli = -1;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case& c : cases) {
        auto run = std::make_unique<Run>();
        const TempDir& scratch = run->scratch;
        make_small_tree(scratch / "tree");
        write_file(scratch / "tree/z/grow.txt", std::string(1 << 20, 'x'));
        make_dirs(scratch / "out");
        std::vector<std::string> args = {"sh",
                                         "-c",
                                         "exec \"$@\" 2>err",
                                         "sh",
                                         strace,
                                         "-f",
                                         "-qq",
                                         "-o",
                                         "trace",
                                         "-P",
                                         scratch / "tree/z/grow.txt",
                                         "-e",
                                         std::string("inject=") + c.call + ":delay_enter=5s:when=1",
                                         ONEFILE_CLI,
                                         "pack"};
        if (*c.mode != '\0')
            args.push_back(c.mode);
        for (const char* arg : {"--main", "app", "-o", "out/v.run", "tree"})
            args.push_back(arg);
        run->cli = start_program("/bin/sh", args, under_strace(scratch));
        ASSERT_GT(run->cli, 0);
        runs.push_back(std::move(run));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const TempDir& scratch = runs[i]->scratch;
        const std::string held = std::string(cases[i].call) + "(";
        while (read_file(scratch / "trace").find(held) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            poll(nullptr, 0, 10);
        cases[i].change(scratch / "tree/z/grow.txt");
    }
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const TempDir& scratch = runs[i]->scratch;
        int status = wait_for_program(runs[i]->cli);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_FALSE(marked_calls(read_log(scratch / "trace"), cases[i].call, "(DELAYED)").empty())
            << "no delayed " << cases[i].call << " in the log:\n"
            << read_file(scratch / "trace");
        RunResult result;
        result.err = read_file(scratch / "err");
        expect_error_line(result, "tree/z/grow.txt", "the file changed while it was packed");
        EXPECT_EQ(list_dir(scratch / "out"), std::vector<std::string>{});
    }
}

// A pack that runs for more than a second shows its progress on a terminal, one line
// rewritten in place and then a summary, and nothing when standard error is not a
// terminal or --quiet is given: strace (-P: on the calls that concern the large file
// alone) holds the CLI for three seconds at the first copy or read of its data.
TEST(CliTest, ProgressIsShownOnATerminalOnly) {
    std::string strace = find_in_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* name;
        const char* option; ///< of pack, or ""
        const char* call;   ///< the call that moves the large file's data
        bool terminal;
        bool shown;
    };
    const Case cases[] = {
        {"raw", "", "copy_file_range", true, true},
        {"compressed", "--compress", "pread64", true, true},
        {"--quiet", "--quiet", "copy_file_range", true, false},
        {"not a terminal", "", "copy_file_range", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        make_small_tree(scratch / "tree");
        write_file(scratch / "tree/z/large", std::string(1 << 20, 'x'));
        std::vector<std::string> args = {strace,
                                         "-f",
                                         "-qq",
                                         "-o",
                                         scratch / "trace",
                                         "-P",
                                         scratch / "tree/z/large",
                                         "-e",
                                         std::string("inject=") + c.call + ":delay_enter=3s:when=1",
                                         ONEFILE_CLI,
                                         "pack"};
        if (*c.option != '\0')
            args.push_back(c.option);
        for (const char* arg : {"--main", "app", "-o", "out.run", "tree"})
            args.push_back(arg);
        std::string written;
        if (c.terminal) {
            int status = -1;
            written = run_on_terminal(args, scratch.path(), status);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << written;
        } else {
            RunResult result = run_program(strace, args, under_strace(scratch));
            EXPECT_EQ(result.exit_code, 0) << result.err;
            written = result.out + result.err;
        }
        EXPECT_FALSE(marked_calls(read_log(scratch / "trace"), c.call, "(DELAYED)").empty())
            << "no delayed " << c.call << " in the log:\n"
            << read_file(scratch / "trace");
        if (!c.shown) {
            EXPECT_EQ(written, "");
            continue;
        }
        // The terminal turns each line end into "\r\n".
        const std::string line = "\r\033[Konefile: 2 of 3 files, 0.0 MB of 1.0 MB";
        EXPECT_NE(written.find(line), std::string::npos) << written;
        EXPECT_EQ(written.find("\n"), written.size() - 1) << "one line, ended once: " << written;
        const std::string summary = "\r\033[Konefile: packed 3 files, 1.0 MB";
        size_t last = written.rfind("\r\033[K");
        EXPECT_EQ(written.compare(last, summary.size(), summary), 0) << written;
        EXPECT_EQ(written.find("ratio") != std::string::npos, *c.option != '\0') << written;
    }
}

// Further sources go into the pack at their destinations, in one byte-wise order with
// the tree, each by the rules of the tree; the main file may come from any of them, and
// the depfile names every source.
TEST(CliTest, AddPlacesFurtherSourcesInThePack) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    write_file(scratch / "more/a.txt", "a");
    write_file(scratch / "more/sub/b", "b", 0755);
    make_link("a.txt", scratch / "more/link");
    write_file(scratch / "tool", "#!/bin/sh\necho tool \"$@\"\n", 0755);
    RunOptions in_scratch = RunOptions().in(scratch.path()).with_umask(022);
    RunResult pack = run_onefile({"pack", "--main", "bin/tool", "--add", "more=share/more", "-o",
                                  "x.run", "--add=tool=bin/tool", "--depfile", "x.d", "tree"},
                                 in_scratch);
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    RunResult list = run_onefile({"list", "x.run"}, in_scratch);
    std::vector<std::string> names;
    for (const std::string& line : split_lines(list.out))
        if (!line.starts_with("total") && !line.starts_with("target "))
            names.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names,
              (std::vector<std::string>{"bin/tool", "app", "data/x.txt", "run", "share/more/a.txt",
                                        "share/more/link", "share/more/sub/b"}))
        << list.out;
    EXPECT_EQ(list.out.rfind("target x86_64\nexec file  -rwxr--r-x", 0), 0u) << list.out;
    EXPECT_NE(list.out.find("-> a.txt  share/more/link"), std::string::npos) << list.out;
    RunResult run = run_program(scratch / "x.run", {"x.run", "hi"});
    EXPECT_EQ(run.out, "tool hi\n") << run.err;
    std::string depfile = read_file(scratch / "x.d");
    for (const char* source : {"  more \\\n", "  more/sub \\\n", "  more/a.txt \\\n",
                               "  more/sub/b \\\n", "  tool \\\n", "  tree/data/x.txt \\\n"})
        EXPECT_NE(depfile.find(source), std::string::npos) << source << depfile;
}

TEST(CliTest, AddRefusesSourcesThatCollide) {
    struct Case {
        const char* name;
        std::vector<std::string> adds;
        std::string output;
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"the same name twice",
         {"--add", "other/x.txt=data/x.txt"},
         "x.run",
         "other/x.txt",
         "collides with 'tree/data/x.txt': both would be packed as 'data/x.txt'"},
        {"below a file of the tree",
         {"--add", "more=app/sub"},
         "x.run",
         "more/a.txt",
         "would be packed as 'app/sub/a.txt', below 'tree/app', which is packed as a file"},
        {"a destination outside the pack",
         {"--add", "more=../up"},
         "x.run",
         "../up",
         "--add takes a destination inside the pack, without '..'"},
        {"an absolute destination",
         {"--add", "more=/abs"},
         "x.run",
         "/abs",
         "--add takes a destination relative to the pack, not an absolute one"},
        {"a missing source", {"--add", "gone=x"}, "x.run", "gone", "no such file or directory"},
        {"the output is a source",
         {"--add", "other/x.txt=y"},
         "other/x.txt",
         "other/x.txt",
         "is 'other/x.txt', a file being packed"},
        {"the output lies in a source",
         {"--add", "more=m"},
         "more/x.run",
         "more/x.run",
         "lies inside 'more', the tree being packed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        make_small_tree(scratch / "tree");
        write_file(scratch / "more/a.txt", "a");
        write_file(scratch / "other/x.txt", "x");
        std::vector<std::string> args = {"pack", "--main", "app", "-o", c.output};
        args.insert(args.end(), c.adds.begin(), c.adds.end());
        args.push_back("tree");
        RunResult result = run_onefile(args, RunOptions().in(scratch.path()));
        EXPECT_EQ(result.exit_code, 1);
        expect_error_line(result, c.file, c.reason);
        EXPECT_FALSE(std::filesystem::exists(scratch / "x.run"));
    }
    RunResult usage = run_onefile({"pack", "--main", "app", "-o", "x", "--add", "nodest", "tree"});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.err.find("--add takes SRC=DEST, not 'nodest'"), std::string::npos) << usage.err;
}

// The stamp keeps its time while the tree stays as it was, so that a build tool that
// compares times takes what was made from the tree as up to date.
TEST(CliTest, StampIsRewrittenOnlyWhenTheTreeChanged) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    RunOptions in_scratch = RunOptions().in(scratch.path());
    auto stamp = [&] {
        RunResult result = run_onefile({"stamp", "-o", "tree.stamp", "tree"}, in_scratch);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out + result.err, "");
    };
    auto stamp_time = [&] {
        struct stat st;
        EXPECT_EQ(stat((scratch / "tree.stamp").c_str(), &st), 0);
        return st.st_mtim.tv_sec;
    };
    stamp();
    const std::string first = read_file(scratch / "tree.stamp");
    EXPECT_EQ(first.size(), 33u) << first;
    struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (scratch / "tree.stamp").c_str(), old_times, 0), 0);
    stamp();
    EXPECT_EQ(stamp_time(), 1000000) << "rewritten, though the tree is as it was";
    write_file(scratch / "tree/data/x.txt", "abd");
    stamp();
    EXPECT_NE(stamp_time(), 1000000) << "left as it was, though a file changed";
    EXPECT_NE(read_file(scratch / "tree.stamp"), first);

    RunResult inside = run_onefile({"stamp", "-o", "tree/s", "tree"}, in_scratch);
    EXPECT_EQ(inside.exit_code, 1);
    expect_error_line(inside, "tree/s", "lies inside 'tree', the tree being packed");
}

TEST(CliTest, DepfileNamesEveryDirectoryAndFileButNoLink) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    write_file(scratch / "tree/sp ace/(x){y}!.txt", "x");
    make_dirs(scratch / "tree/empty");
    const std::string cli = std::filesystem::canonical(ONEFILE_CLI).string();
    const std::string tree_part = "  tree \\\n"
                                  "  tree/data \\\n"
                                  "  tree/empty \\\n"
                                  "  tree/sp\\ ace \\\n"
                                  "  tree/app \\\n"
                                  "  tree/data/x.txt \\\n"
                                  "  tree/sp\\ ace/(x){y}!.txt \\\n";
    const std::string tree_rules =
        "\ntree:\n\ntree/data:\n\ntree/empty:\n\ntree/sp\\ ace:\n"
        "\ntree/app:\n\ntree/data/x.txt:\n\ntree/sp\\ ace/(x){y}!.txt:\n";
    // The launcher stubs are inside the CLI, so the CLI stands for them.
    for (const char* command : {"blob", "pack"}) {
        SCOPED_TRACE(command);
        RunResult result =
            run_onefile({command, "--main", "app", "--depfile=out.d", "-o", "out", "tree"},
                        RunOptions().in(scratch.path()));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(read_file(scratch / "out.d"),
                  "out: \\\n" + tree_part + "  " + cli + "\n" + tree_rules + "\n" + cli + ":\n");
    }
}

TEST(CliTest, ListShowsEntriesAsTheyWillBeUnpacked) {
    TempDir scratch;
    write_file(scratch / "tree/app", "#!/bin/sh\n", 0755);
    write_file(scratch / "tree/data/x.txt", "abc", 0640);
    make_link("app", scratch / "tree/run");
    std::string blob = scratch / "small.blob";
    ASSERT_EQ(run_onefile({"blob", "--main", "app", "-o", blob, scratch / "tree"}).exit_code, 0);

    struct Case {
        mode_t umask;
        bool json;
        const char* expected;
    };
    const Case cases[] = {
        {022, false,
         "exec file  -rwxr--r-x      10  app\n"
         "file       -rw-r--r--       3  data/x.txt\n"
         "link       lrwxrwxrwx  -> app  run\n"
         "total 67 bytes\n"},
        {077, false,
         "exec file  -rwx------      10  app\n"
         "file       -rw-------       3  data/x.txt\n"
         "link       lrwxrwxrwx  -> app  run\n"
         "total 67 bytes\n"},
        {022, true,
         "{\n"
         "  \"format_version\": 1,\n"
         "  \"entries\": [\n"
         "    {\"name\": \"app\", \"name_base64\": \"YXBw\", \"kind\": \"exec file\", \"mode\": "
         "\"0745\", \"size\": 10},\n"
         "    {\"name\": \"data/x.txt\", \"name_base64\": \"ZGF0YS94LnR4dA==\", \"kind\": "
         "\"file\", "
         "\"mode\": \"0644\", \"size\": 3},\n"
         "    {\"name\": \"run\", \"name_base64\": \"cnVu\", \"kind\": \"link\", \"mode\": "
         "\"0777\", "
         "\"target\": \"app\", \"target_base64\": \"YXBw\"}\n"
         "  ],\n"
         "  \"total_size\": 67\n"
         "}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.umask << " json " << c.json);
        std::vector<std::string> args{"list"};
        if (c.json)
            args.push_back("--json");
        args.push_back(blob);
        RunResult result = run_onefile(args, RunOptions().with_umask(c.umask));
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, c.expected);
    }
}

TEST(CliTest, BlobModeFollowsTheUmask) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    for (mode_t mask : {022, 077}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        std::string blob = scratch / ("umask" + std::to_string(mask) + ".blob");
        ASSERT_EQ(run_onefile({"blob", "--main", "app", "-o", blob, "tree"},
                              RunOptions().in(scratch.path()).with_umask(mask))
                      .exit_code,
                  0);
        struct stat st;
        ASSERT_EQ(stat(blob.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    }
}

TEST(CliTest, PackedLauncherRunsTheMainEntryAndListsLikeItsBlob) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    make_dirs(scratch / "tmp");
    RunOptions options =
        RunOptions().in(scratch.path()).with_umask(077).set_env("TMPDIR", scratch / "tmp");
    RunResult pack = run_onefile({"pack", "--main", "app", "-o", "launcher", "tree"}, options);
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    EXPECT_EQ(pack.out, "");
    EXPECT_EQ(pack.err, "");
    EXPECT_EQ(list_dir(scratch / "tmp"), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(stat((scratch / "launcher").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "whatever the umask";

    RunResult run = run_program(scratch / "launcher", {"launcher", "one two", "three"});
    EXPECT_EQ(run.exit_code, 7) << run.err;
    EXPECT_EQ(run.out, "args:one two three\nabc");

    ASSERT_EQ(run_onefile({"blob", "--main", "app", "-o", "tree.blob", "tree"}, options).exit_code,
              0);
    RunResult from_launcher = run_onefile({"list", "--json", "launcher"}, options);
    RunResult from_blob = run_onefile({"list", "--json", "tree.blob"}, options);
    EXPECT_EQ(from_launcher.exit_code, 0) << from_launcher.err;
    // A launcher's listing names its target first; the rest is the blob's.
    ASSERT_FALSE(from_blob.out.empty());
    EXPECT_EQ(from_launcher.out, "{\n  \"launcher_target\": \"x86_64\"," + from_blob.out.substr(1));
}

// readelf's view of a packed file: no interpreter, no dynamic section, and the payload an
// allocated section that is all of a read-only loaded segment.
// A compressed launcher unpacks and lists like the raw one; only the last line of the
// listing tells the stored size from the unpacked one. build makes one from a raw blob
// with --compress, and picks the decoding stub for a compressed blob by itself.
TEST(CliTest, CompressedLauncherRunsAndListsLikeTheRawOne) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    RunOptions here = RunOptions().in(scratch.path());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"pack", "--main", "app", "-o", "raw.run", "tree"},
             {"pack", "--compress", "--main", "app", "-o", "packed.run", "tree"},
             {"blob", "--main", "app", "-o", "raw.blob", "tree"},
             {"blob", "--compress=7", "--main", "app", "-o", "compressed.blob", "tree"},
             {"build", "--compress=1", "-o", "from-raw.run", "raw.blob"},
             {"build", "-o", "from-compressed.run", "compressed.blob"}}) {
        RunResult made = run_onefile(args, here);
        ASSERT_EQ(made.exit_code, 0) << args[0] << " " << args[1] << ": " << made.err;
    }
    std::vector<std::string> raw_lines = split_lines(run_onefile({"list", "raw.run"}, here).out);
    ASSERT_FALSE(raw_lines.empty());
    for (const char* launcher : {"packed.run", "from-raw.run", "from-compressed.run"}) {
        SCOPED_TRACE(launcher);
        RunResult run = run_program(scratch / launcher, {launcher, "x"});
        EXPECT_EQ(run.exit_code, 7) << run.err;
        EXPECT_EQ(run.out, "args:x\nabc");
        std::vector<std::string> lines = split_lines(run_onefile({"list", launcher}, here).out);
        ASSERT_EQ(lines.size(), raw_lines.size());
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines[i], raw_lines[i]);
        std::string unpacked = raw_lines.back().substr(strlen("total "));
        unpacked = unpacked.substr(0, unpacked.find(' '));
        EXPECT_NE(
            lines.back().find(", compressed with zstd in 1 frames from " + unpacked + " bytes"),
            std::string::npos)
            << lines.back();
        std::string json = run_onefile({"list", "--json", launcher}, here).out;
        EXPECT_NE(json.find("\"compression\": \"zstd\",\n  \"frames\": 1,\n  \"unpacked_size\": " +
                            unpacked + "\n}"),
                  std::string::npos)
            << json;
    }
    // The compressed blob file itself lists as the launcher made from it does, but for
    // the launcher's line of its target.
    std::string from_launcher = run_onefile({"list", "from-compressed.run"}, here).out;
    ASSERT_TRUE(from_launcher.starts_with("target x86_64\n")) << from_launcher;
    EXPECT_EQ(run_onefile({"list", "compressed.blob"}, here).out,
              from_launcher.substr(strlen("target x86_64\n")));
    RunResult twice =
        run_onefile({"build", "--compress", "-o", "twice.run", "compressed.blob"}, here);
    EXPECT_EQ(twice.exit_code, 1);
    expect_error_line(twice, "compressed.blob", "already compressed");
}

TEST(CliTest, LauncherIsStaticAndKeepsThePayloadInAReadOnlySegment) {
    std::string readelf = find_in_path("readelf");
    if (readelf.empty())
        GTEST_SKIP() << "readelf is not installed";
    TempDir scratch;
    make_small_tree(scratch / "tree");
    ASSERT_EQ(run_onefile({"pack", "--main", "app", "-o", scratch / "launcher", scratch / "tree"})
                  .exit_code,
              0);

    RunResult dynamic = run_program(readelf, {"readelf", "-dW", scratch / "launcher"});
    ASSERT_EQ(dynamic.exit_code, 0);
    EXPECT_NE(dynamic.out.find("There is no dynamic section in this file."), std::string::npos)
        << dynamic.out;

    RunResult layout = run_program(readelf, {"readelf", "-lSW", scratch / "launcher"});
    ASSERT_EQ(layout.exit_code, 0);
    EXPECT_EQ(layout.out.find("INTERP"), std::string::npos) << layout.out;
    // The section's line: "[Nr] Name Type Address Off Size ES Flg Lk Inf Al".
    std::string section_address, section_flags;
    // The segments in order, and the map from segment index to its sections.
    std::vector<std::string> headers;
    std::string payload_segment;
    bool in_headers = false, in_map = false;
    for (const std::string& line : split_lines(layout.out)) {
        std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (line.find(" .onefile_payload ") != std::string::npos && trimmed.starts_with("[")) {
            std::vector<std::string> fields;
            std::istringstream words(trimmed.substr(trimmed.find(']') + 1));
            for (std::string word; words >> word;)
                fields.push_back(word);
            ASSERT_GE(fields.size(), 7u) << line;
            EXPECT_EQ(fields[1], "PROGBITS") << line;
            section_address = fields[2];
            section_flags = fields[6];
        }
        if (line.starts_with("Program Headers:")) {
            in_headers = true;
            continue;
        }
        if (line.find("Section to Segment mapping:") != std::string::npos) {
            in_headers = false;
            in_map = true;
            continue;
        }
        if (in_headers && !trimmed.empty() && !trimmed.starts_with("Type") &&
            !trimmed.starts_with("["))
            headers.push_back(trimmed);
        if (in_map && (line + " ").find(" .onefile_payload ") != std::string::npos)
            payload_segment = trimmed;
    }
    EXPECT_EQ(section_flags, "A") << "allocated, neither writable nor executable";
    ASSERT_FALSE(payload_segment.empty()) << layout.out;
    std::istringstream map_fields(payload_segment);
    size_t index;
    std::string only;
    map_fields >> index >> only;
    EXPECT_EQ(only, ".onefile_payload");
    EXPECT_FALSE(map_fields >> only) << "the payload segment holds other sections too";
    ASSERT_LT(index, headers.size());
    // "LOAD offset vaddr paddr filesz memsz flags align"
    std::istringstream header(headers[index]);
    std::string type, offset, vaddr, paddr, filesz, memsz, flags, align;
    header >> type >> offset >> vaddr >> paddr >> filesz >> memsz >> flags >> align;
    EXPECT_EQ(type, "LOAD") << headers[index];
    EXPECT_EQ(flags, "R") << headers[index];
    EXPECT_TRUE(align.starts_with("0x")) << "more flags than R: " << headers[index];
    EXPECT_EQ(std::stoull(vaddr, nullptr, 16), std::stoull(section_address, nullptr, 16));
}

// build embeds the blob as it is: a checked one that a launcher unpacks and runs, and
// with --no-check any bytes at all, which is how the launcher tests reach damaged blobs.
TEST(CliTest, BuildEmbedsTheBlobVerbatim) {
    TempDir scratch;
    const std::string runnable =
        BlobBytes().file("app", 1, "#!/bin/sh\necho built \"$@\"\nexit 4\n").finish();
    struct Case {
        const char* blob_name;
        std::string bytes;
        bool no_check;
    };
    const Case cases[] = {
        {"runnable.blob", runnable, false},
        {"runnable-unchecked.blob", runnable, true},
        {"foreign.blob", std::string("XYZ not a payload\0\1\2\xff", 21), true},
        {"we\"ird\\na\nme.blob", std::string("QVX\0\1\0\0\0\0\0\0\0\0", 12), true},
        {"empty.blob", "", true},
        {"repeated.blob", BlobBytes().file("a", 1, "x").file("a", 1, "y").finish(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blob_name);
        write_file(scratch / c.blob_name, c.bytes);
        std::vector<std::string> args{"build", "-o", "launcher", c.blob_name};
        if (c.no_check)
            args.insert(args.begin() + 1, "--no-check");
        RunResult build = run_onefile(args, RunOptions().in(scratch.path()));
        ASSERT_EQ(build.exit_code, 0) << build.err;
        EXPECT_EQ(build.err, "");
        std::string launcher = read_file(scratch / "launcher");
        std::span<const unsigned char> embedded = locate_blob(as_bytes(launcher));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()),
                  c.bytes);
        if (c.bytes == runnable) {
            RunResult run = run_program(scratch / "launcher", {"launcher", "x"});
            EXPECT_EQ(run.exit_code, 4) << run.err;
            EXPECT_EQ(run.out, "built x\n");
        }
    }
}

// -o onto a symbolic link writes the file that the link leads to; the link stays.
TEST(CliTest, OutputThroughALinkReplacesTheFileItLeadsTo) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    write_file(scratch / "dist/tool.run", "old");
    make_link("dist/tool.run", scratch / "tool.run");
    make_link("tool.run", scratch / "chain.run");
    for (const char* output : {"tool.run", "chain.run"}) {
        SCOPED_TRACE(output);
        RunResult pack = run_onefile({"pack", "--main", "app", "-o", output, "tree"},
                                     RunOptions().in(scratch.path()));
        ASSERT_EQ(pack.exit_code, 0) << pack.err;
        struct stat st;
        ASSERT_EQ(lstat((scratch / output).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        EXPECT_EQ(list_dir(scratch / "dist"), std::vector<std::string>{"tool.run"});
        RunResult run = run_program(scratch / output, {output, "via link"});
        EXPECT_EQ(run.exit_code, 7) << run.err;
        EXPECT_EQ(run.out, "args:via link\nabc");
        write_file(scratch / "dist/tool.run", "old");
    }
}

// The depfile is put in place before the output: when that fails (strace fails the
// first rename), the output that was there stays as it was, and a build tool still sees
// it as out of date.
TEST(CliTest, FailedDepfileLeavesTheOutputAsItWas) {
    std::string strace = find_in_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    TempDir scratch;
    make_small_tree(scratch / "tree");
    for (const char* command : {"blob", "pack"}) {
        SCOPED_TRACE(command);
        write_file(scratch / "out/x", "old");
        const std::string trace = scratch / (std::string("trace-") + command);
        RunResult result =
            run_program(strace,
                        {strace, "-qq", "-o", trace, "-e", "trace=rename", "-e",
                         "inject=rename:error=EIO:when=1", ONEFILE_CLI, command, "--main", "app",
                         "-o", "out/x", "--depfile", "out/x.d", "tree"},
                        under_strace(scratch));
        std::vector<std::string> failed = marked_calls(read_log(trace), "rename", "(INJECTED)");
        ASSERT_EQ(failed.size(), 1u) << "not one injected rename in the log:\n" << read_file(trace);
        EXPECT_NE(failed[0].find("/out/x.d\") = -1 EIO"), std::string::npos) << failed[0];
        EXPECT_EQ(result.exit_code, 1);
        expect_error_line(result, "out/x.d", "input/output error");
        EXPECT_EQ(read_file(scratch / "out/x"), "old");
        EXPECT_EQ(list_dir(scratch / "out"), std::vector<std::string>{"x"});
    }
}

TEST(CliTest, SameTreeGivesByteIdenticalLaunchers) {
    TempDir scratch;
    // The same files made in opposite orders, at other paths, with other times and
    // other permission bits besides the owner-execute bit.
    std::string first = scratch / "one/tree";
    std::string second = scratch / "two/elsewhere/tree";
    make_small_tree(first);
    write_file(first + "/lib/libx.so", std::string(100000, 'x'), 0755);
    write_file(second + "/lib/libx.so", std::string(100000, 'x'), 0700);
    make_link("app", second + "/run");
    write_file(second + "/data/x.txt", "abc", 0600);
    write_file(second + "/app", read_file(first + "/app"), 0744);
    struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (second + "/app").c_str(), old_times, 0), 0);
    make_dirs(scratch / "tmp-a");
    make_dirs(scratch / "tmp-bbbbbbbb");
    make_dirs(scratch / "b");

    RunResult a = run_onefile(
        {"pack", "--main", "app", "-o", "launcher-a", "tree"},
        RunOptions().in(scratch / "one").with_umask(022).set_env("TMPDIR", scratch / "tmp-a"));
    RunResult b = run_onefile({"pack", "--main", "./app", "-o", "../../b/launcher", "tree"},
                              RunOptions()
                                  .in(scratch / "two/elsewhere")
                                  .with_umask(077)
                                  .set_env("TMPDIR", scratch / "tmp-bbbbbbbb"));
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    std::string launcher_a = read_file(scratch / "one/launcher-a");
    std::string launcher_b = read_file(scratch / "b/launcher");
    ASSERT_FALSE(launcher_a.empty());
    EXPECT_TRUE(launcher_a == launcher_b) << "the launchers differ";
    // No path of the run is kept inside.
    std::string scratch_name = scratch.path().substr(scratch.path().rfind('/') + 1);
    for (const std::string& leak :
         {scratch_name, std::string("tmp-a"), std::string("launcher-a"), std::string(".onefile-")})
        EXPECT_EQ(launcher_a.find(leak), std::string::npos) << leak;
}

// Packing needs nothing but the CLI: no compiler, no linker, no other program. strace
// counts every program started while the CLI packs, with an empty environment and a
// PATH that holds nothing.
TEST(CliTest, PackingRunsNoOtherProgram) {
    std::string strace = find_in_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    TempDir scratch;
    make_small_tree(scratch / "tree");
    make_dirs(scratch / "empty-path");
    std::string trace = scratch / "trace";
    // LeakSanitizer, in a sanitizer build, cannot work under ptrace.
    RunResult pack = run_program("/usr/bin/env",
                                 {"env", "-i", "PATH=" + (scratch / "empty-path"),
                                  "ASAN_OPTIONS=detect_leaks=0", strace, "-f", "-qq", "-o", trace,
                                  "-e", "trace=execve,execveat,vfork,clone,clone3,fork",
                                  ONEFILE_CLI, "pack", "--main", "app", "-o", "launcher", "tree"},
                                 RunOptions().in(scratch.path()));
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    // Threads of the CLI itself (the directories are read on several) start no program.
    std::vector<std::string> calls;
    for (const std::string& call : split_lines(read_file(trace)))
        if (call.find("CLONE_THREAD") == std::string::npos)
            calls.push_back(call);
    ASSERT_EQ(calls.size(), 1u) << read_file(trace);
    EXPECT_NE(calls[0].find("execve(\"" ONEFILE_CLI "\""), std::string::npos) << calls[0];
    RunResult run = run_program(scratch / "launcher", {"launcher", "x"});
    EXPECT_EQ(run.exit_code, 7) << run.err;
}

// Every signal that ends the CLI removes its temporary files first: strace holds the CLI
// for two seconds at each write after the stub, so while the depfile is written both it
// and the launcher exist under temporary names beside OUT when the signal comes (it
// reaches the CLI once the held write may go on). The CLIs run side by side.
TEST(CliTest, EndingSignalsRemoveTheTemporaryFiles) {
    std::string strace = find_in_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    const int signals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGPIPE,
                           SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ, SIGRTMIN + 1};
    struct Run {
        int signal;
        TempDir scratch;
        pid_t cli = -1;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (int signal_number : signals) {
        auto run = std::make_unique<Run>();
        run->signal = signal_number;
        const TempDir& scratch = run->scratch;
        make_small_tree(scratch / "tree");
        make_dirs(scratch / "out");
        make_dirs(scratch / "tmp");
        run->cli =
            start_program(strace,
                          {strace, "-DDD", "-qq", "-o", "trace", "-e", "trace=write", "-e",
                           "inject=write:delay_enter=2s:when=2+", ONEFILE_CLI, "pack", "--main",
                           "app", "-o", "out/launcher", "--depfile", "out/launcher.d", "tree"},
                          under_strace(scratch).set_env("TMPDIR", scratch / "tmp"));
        ASSERT_GT(run->cli, 0);
        runs.push_back(std::move(run));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (const auto& run : runs) {
        SCOPED_TRACE(strsignal(run->signal));
        while (list_dir(run->scratch / "out").size() < 2 &&
               std::chrono::steady_clock::now() < deadline)
            poll(nullptr, 0, 10);
        EXPECT_EQ(list_dir(run->scratch / "out").size(), 2u)
            << "the temporary files did not appear";
        kill(run->cli, run->signal);
    }
    for (const auto& run : runs) {
        SCOPED_TRACE(strsignal(run->signal));
        int status = wait_for_program(run->cli);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == run->signal) << status;
        std::vector<std::string> log = read_log(run->scratch / "trace");
        auto delivery = std::find_if(log.begin(), log.end(), [](const std::string& line) {
            return line.starts_with("--- SIG");
        });
        EXPECT_FALSE(marked_calls({log.begin(), delivery}, "write", "(DELAYED)").empty())
            << "no write was held before the signal came:\n"
            << read_file(run->scratch / "trace");
        EXPECT_EQ(list_dir(run->scratch / "out"), std::vector<std::string>{});
        EXPECT_EQ(list_dir(run->scratch / "tmp"), std::vector<std::string>{});
    }
}

// A signal that the CLI was started with ignored stays ignored, as under nohup: the CLI,
// held by strace for two seconds at each write after the stub, has its handler on
// SIGTERM but none on SIGHUP, gets SIGHUP, goes on and makes its launcher.
TEST(CliTest, IgnoredSignalsStayIgnored) {
    std::string strace = find_in_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    TempDir scratch;
    make_small_tree(scratch / "tree");
    make_dirs(scratch / "out");
    // SIG_IGN survives exec, through strace to the CLI.
    std::string script = "trap '' HUP; exec " + strace +
                         " -qq -o trace -e trace=write -e inject=write:delay_enter=2s:when=2+ " +
                         ONEFILE_CLI + " pack --main app -o out/launcher tree";
    pid_t tracer = start_program("/bin/sh", {"sh", "-c", script}, under_strace(scratch));
    ASSERT_GT(tracer, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string children_file =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    pid_t cli = 0;
    while ((cli == 0 || list_dir(scratch / "out").empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::istringstream children(read_file(children_file));
        children >> cli;
        poll(nullptr, 0, 10);
    }
    ASSERT_GT(cli, 0) << "the CLI did not start";
    // SigIgn and SigCgt are masks in hexadecimal, bit n - 1 for signal n.
    std::map<std::string, unsigned long long> masks;
    for (const std::string& line :
         split_lines(read_file("/proc/" + std::to_string(cli) + "/status")))
        if (line.starts_with("SigIgn:") || line.starts_with("SigCgt:"))
            masks[line.substr(0, 6)] = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_TRUE(masks["SigIgn"] >> (SIGHUP - 1) & 1) << "SIGHUP is no longer ignored";
    EXPECT_TRUE(masks["SigCgt"] >> (SIGTERM - 1) & 1) << "SIGTERM has no handler";
    EXPECT_EQ(kill(cli, SIGHUP), 0) << "the CLI had ended before the signal";
    int status = wait_for_program(tracer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> log = read_log(scratch / "trace");
    EXPECT_FALSE(marked_calls(log, "write", "(DELAYED)").empty()) << "no write was held:\n"
                                                                  << read_file(scratch / "trace");
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& line) { return line.starts_with("--- SIGHUP "); }),
              log.end())
        << "SIGHUP did not reach the CLI:\n"
        << read_file(scratch / "trace");
    RunResult run = run_program(scratch / "out/launcher", {"launcher"});
    EXPECT_EQ(run.exit_code, 7);
}

// The installed CLI is the whole packing tool: copied alone into an empty directory and
// run with an empty environment, it packs a launcher that runs.
TEST(CliTest, InstalledCliAloneIsTheWholePackingTool) {
    TempDir scratch;
    std::string prefix = scratch / "prefix";
    RunResult install = run_program(
        ONEFILE_CMAKE, {ONEFILE_CMAKE, "--install", ONEFILE_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    EXPECT_EQ(access((prefix + "/bin/onefile").c_str(), X_OK), 0);
    EXPECT_EQ(access((prefix + "/lib/onefile").c_str(), F_OK), -1) << "a runtime directory";

    make_dirs(scratch / "alone");
    std::string alone = scratch / "alone/onefile";
    ASSERT_TRUE(std::filesystem::copy_file(prefix + "/bin/onefile", alone));
    make_small_tree(scratch / "tree");
    RunResult pack = run_program("/usr/bin/env", {"env", "-i", alone, "pack", "--main", "app", "-o",
                                                  scratch / "launcher", scratch / "tree"});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    RunResult run = run_program(scratch / "launcher", {"launcher", "x"});
    EXPECT_EQ(run.exit_code, 7);
    EXPECT_EQ(run.out, "args:x\nabc");
}

} // namespace
