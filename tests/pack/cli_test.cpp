// The onefile CLI run as a process: its interface, its refusals, and the launchers
// that it links.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "pack/blob_listing.h"
#include "pack/pack_test_support.h"

namespace {

#ifdef ONEFILE_RUNTIME_INSTRUMENTED
constexpr bool LAUNCHERS_LINK = false;
#else
constexpr bool LAUNCHERS_LINK = true;
#endif
constexpr const char* NO_LINK_REASON =
    "the runtime of a sanitizer build links only with the sanitizer libraries; the plain "
    "build links launchers";

// app prints its arguments and a data file next to it, and exits 7.
void make_small_tree(const std::string& tree) {
    write_file(tree + "/app",
               "#!/bin/sh\necho \"args:$*\"\ncat \"$(dirname \"$0\")/data/x.txt\"\nexit 7\n", 0755);
    write_file(tree + "/data/x.txt", "abc", 0644);
    make_link("app", tree + "/run");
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

TEST(CliTest, HelpAndVersionGoToStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        const char* start;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: onefile COMMAND"},
        {{"-h"}, "Usage: onefile COMMAND"},
        {{"pack", "--help"}, "Usage: onefile pack --main NAME -o OUT [--depfile FILE] DIR\n"},
        {{"blob", "-h"}, "Usage: onefile blob --main NAME -o OUT [--depfile FILE] DIR\n"},
        {{"build", "--help"}, "Usage: onefile build -o OUT BLOB\n"},
        {{"list", "--help"}, "Usage: onefile list [--json] FILE\n"},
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
        {"list", "--verbose", "file"},
        {"list", "--json"},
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
         "No such file or directory"},
        {"tree is a file",
         [](const TempDir& s) { write_file(s / "plain", "x"); },
         {"CMD", "--main", "app", "-o", "out/x", "plain"},
         "plain",
         "not a directory"},
        {"main missing",
         small_tree,
         {"CMD", "--main", "nothere", "-o", "out/x", "tree"},
         "tree/nothere",
         "No such file or directory"},
        {"main is a directory",
         small_tree,
         {"CMD", "--main", "data", "-o", "out/x", "tree"},
         "tree/data",
         "a directory, --main must name a regular file or a symbolic link"},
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
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::string path = s / "tree/sock";
             ASSERT_LT(path.size(), sizeof address.sun_path);
             memcpy(address.sun_path, path.c_str(), path.size() + 1);
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(fd);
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
         "tree/data/a\tb",
         "cannot be named in a depfile"},
        {"output directory missing",
         small_tree,
         {"CMD", "--main", "app", "-o", "nodir/x", "tree"},
         "nodir/x",
         "No such file or directory"},
        {"output is a directory",
         [](const TempDir& s) {
             make_small_tree(s / "tree");
             make_dirs(s / "out/x");
         },
         {"CMD", "--main", "app", "-o", "out/x", "tree"},
         "out/x",
         "Is a directory"},
        {"blob missing",
         nullptr,
         {"build", "-o", "out/x", "nope.blob"},
         "nope.blob",
         "No such file or directory"},
        {"blob is a directory",
         small_tree,
         {"build", "-o", "out/x", "tree"},
         "tree",
         "not a regular file"},
        {"listed file missing", nullptr, {"list", "nope"}, "nope", "No such file or directory"},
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
            // Only a linked launcher reaches the rename onto the directory.
            if (c.what == std::string("output is a directory") && command == std::string("pack") &&
                !LAUNCHERS_LINK)
                continue;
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
            std::vector<std::string> top = list_dir(scratch.path());
            for (const std::string& name : top)
                EXPECT_EQ(name.rfind(".onefile-", 0), std::string::npos) << name;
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

TEST(CliTest, UnreadableFileIsRefused) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    write_file(scratch / "tree/data/secret", "s", 0000);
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
        RunResult result = run_onefile({command, "--main", "app", "-o", "out/x", "tree"}, options);
        if (result.exit_code == 126 || result.exit_code == 127)
            GTEST_SKIP() << "cannot run the CLI as user " << options.uid;
        EXPECT_EQ(result.exit_code, 1);
        expect_error_line(result, "tree/data/secret", "Permission denied");
        EXPECT_EQ(list_dir(scratch / "out"), std::vector<std::string>{});
        EXPECT_EQ(list_dir(scratch / "tmp"), std::vector<std::string>{});
    }
}

TEST(CliTest, DepfileNamesEveryDirectoryAndFileButNoLink) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    write_file(scratch / "tree/sp ace/$#.txt", "x");
    make_dirs(scratch / "tree/empty");
    const std::string cli = std::filesystem::canonical(ONEFILE_CLI).string();
    const std::string runtime =
        std::filesystem::path(cli).parent_path().parent_path() / "lib/onefile";
    const std::string tree_part = "  tree \\\n"
                                  "  tree/data \\\n"
                                  "  tree/empty \\\n"
                                  "  tree/sp\\ ace \\\n"
                                  "  tree/app \\\n"
                                  "  tree/data/x.txt \\\n"
                                  "  tree/sp\\ ace/$$\\#.txt \\\n";
    const std::string tree_rules = "\ntree:\n\ntree/data:\n\ntree/empty:\n\ntree/sp\\ ace:\n"
                                   "\ntree/app:\n\ntree/data/x.txt:\n\ntree/sp\\ ace/$$\\#.txt:\n";
    struct Case {
        const char* command;
        std::vector<std::string> tools;
    };
    const Case cases[] = {
        {"blob", {cli}},
        {"pack",
         {runtime + "/onefile_main.o", runtime + "/libonefile_runtime.a", runtime + "/libz.a",
          cli}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        if (c.command == std::string("pack") && !LAUNCHERS_LINK)
            continue;
        std::string expected = "out: \\\n" + tree_part;
        std::string rules = tree_rules;
        for (size_t i = 0; i < c.tools.size(); i++) {
            expected += "  " + c.tools[i] + (i + 1 < c.tools.size() ? " \\\n" : "\n");
            rules += "\n" + c.tools[i] + ":\n";
        }
        RunResult result =
            run_onefile({c.command, "--main", "app", "--depfile=out.d", "-o", "out", "tree"},
                        RunOptions().in(scratch.path()));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(read_file(scratch / "out.d"), expected + rules);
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
         "  \"entries\": [\n"
         "    {\"name\": \"app\", \"kind\": \"exec file\", \"mode\": \"0745\", \"size\": 10},\n"
         "    {\"name\": \"data/x.txt\", \"kind\": \"file\", \"mode\": \"0644\", \"size\": 3},\n"
         "    {\"name\": \"run\", \"kind\": \"link\", \"mode\": \"0777\", \"target\": \"app\"}\n"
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
    if (!LAUNCHERS_LINK)
        GTEST_SKIP() << NO_LINK_REASON;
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
    EXPECT_EQ(from_launcher.out, from_blob.out);
}

TEST(CliTest, LauncherNeedsOnlyLibcAndKeepsThePayloadReadOnly) {
    if (!LAUNCHERS_LINK)
        GTEST_SKIP() << NO_LINK_REASON;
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
    std::vector<std::string> needed;
    for (const std::string& line : split_lines(dynamic.out))
        if (line.find("(NEEDED)") != std::string::npos)
            needed.push_back(line.substr(line.find('[')));
    EXPECT_EQ(needed, std::vector<std::string>{"[libc.so.6]"});

    // The segment that holds the section is found in the section-to-segment map, its
    // flags in the program header of the same index.
    RunResult segments = run_program(readelf, {"readelf", "-lW", scratch / "launcher"});
    ASSERT_EQ(segments.exit_code, 0);
    std::vector<std::string> headers;
    std::string payload_segment;
    bool in_headers = false, in_map = false;
    for (const std::string& line : split_lines(segments.out)) {
        if (line.starts_with("Program Headers:")) {
            in_headers = true;
            continue;
        }
        if (line.find("Section to Segment mapping:") != std::string::npos) {
            in_headers = false;
            in_map = true;
            continue;
        }
        std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (in_headers && !trimmed.empty() && !trimmed.starts_with("Type") &&
            !trimmed.starts_with("["))
            headers.push_back(trimmed);
        if (in_map && (line + " ").find(" .onefile_payload ") != std::string::npos)
            payload_segment = trimmed.substr(0, trimmed.find(' '));
    }
    ASSERT_FALSE(payload_segment.empty()) << segments.out;
    size_t index = std::stoul(payload_segment);
    ASSERT_LT(index, headers.size());
    const std::string& header = headers[index];
    EXPECT_TRUE(header.starts_with("LOAD")) << header;
    // Flags are the letters between the sizes and the alignment: R, W, E.
    std::string flags = header.substr(0, header.rfind(" 0x"));
    flags = flags.substr(flags.rfind(" 0x") + 1);
    flags = flags.substr(flags.find(' '));
    EXPECT_NE(flags.find('R'), std::string::npos) << header;
    EXPECT_EQ(flags.find('W'), std::string::npos) << header;
}

TEST(CliTest, BuildEmbedsAnyBlobVerbatim) {
    if (!LAUNCHERS_LINK)
        GTEST_SKIP() << NO_LINK_REASON;
    TempDir scratch;
    struct Case {
        const char* blob_name;
        std::string bytes;
    };
    const Case cases[] = {
        {"foreign.blob", std::string("XYZ not a payload\0\1\2\xff", 21)},
        {"we\"ird\\na\nme.blob", std::string("QVX\0\1\0\0\0\0\0\0\0\0", 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blob_name);
        write_file(scratch / c.blob_name, c.bytes);
        RunResult build =
            run_onefile({"build", "-o", "launcher", c.blob_name}, RunOptions().in(scratch.path()));
        ASSERT_EQ(build.exit_code, 0) << build.err;
        EXPECT_EQ(build.err, "");
        std::string launcher = read_file(scratch / "launcher");
        std::span<const unsigned char> embedded = locate_blob(as_bytes(launcher));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()),
                  c.bytes);
    }
}

TEST(CliTest, SameTreeGivesByteIdenticalLaunchers) {
    if (!LAUNCHERS_LINK)
        GTEST_SKIP() << NO_LINK_REASON;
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
    for (const std::string& leak : {scratch_name, std::string("tmp-a"), std::string("launcher-a"),
                                    std::string("payload.s"), std::string("payload.blob")})
        EXPECT_EQ(launcher_a.find(leak), std::string::npos) << leak;
}

TEST(CliTest, CompilerFailureIsPassedThrough) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    make_dirs(scratch / "out");
    make_dirs(scratch / "tmp");
    std::string failing = scratch / "failing-cc";
    write_file(failing, "#!/bin/sh\necho 'fake-cc: cannot link this' >&2\nexit 3\n", 0755);
    struct Case {
        std::string cxx;
        std::string passed_through;
        std::string reason;
    };
    const Case cases[] = {
        {failing, "fake-cc: cannot link this\n",
         "linking failed: " + failing + " exited with status 3"},
        {scratch / "no-such-cc", "",
         "cannot run the compiler driver '" + (scratch / "no-such-cc") +
             "': No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cxx);
        RunResult result = run_onefile({"pack", "--main", "app", "-o", "out/launcher", "tree"},
                                       RunOptions()
                                           .in(scratch.path())
                                           .set_env("CXX", c.cxx)
                                           .set_env("TMPDIR", scratch / "tmp"));
        EXPECT_EQ(result.exit_code, 1);
        ASSERT_EQ(result.err.substr(0, c.passed_through.size()), c.passed_through);
        RunResult rest = result;
        rest.err = result.err.substr(c.passed_through.size());
        expect_error_line(rest, "out/launcher", c.reason);
        EXPECT_EQ(list_dir(scratch / "out"), std::vector<std::string>{});
        EXPECT_EQ(list_dir(scratch / "tmp"), std::vector<std::string>{});
    }
}

TEST(CliTest, CompilerCommandIsSplitOnBlanks) {
    if (!LAUNCHERS_LINK)
        GTEST_SKIP() << NO_LINK_REASON;
    TempDir scratch;
    make_small_tree(scratch / "tree");
    std::string wrapper = scratch / "cc-wrapper";
    std::string marker = scratch / "wrapper-ran";
    write_file(wrapper,
               "#!/bin/sh\n[ \"$1\" = --marker ] || exit 9\nshift\ntouch '" + marker +
                   "'\nexec c++ \"$@\"\n",
               0755);
    RunResult result = run_onefile(
        {"pack", "--main", "app", "-o", "launcher", "tree"},
        RunOptions().in(scratch.path()).set_env("CXX", "  " + wrapper + " \t--marker  "));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(run_program(scratch / "launcher", {"launcher"}).exit_code, 7);
}

TEST(CliTest, TerminationSignalRemovesTemporaryFiles) {
    TempDir scratch;
    make_small_tree(scratch / "tree");
    make_dirs(scratch / "out");
    make_dirs(scratch / "tmp");
    // The stand-in compiler says where it is and then waits to be ended.
    std::string ready = scratch / "ready";
    write_file(scratch / "slow-cc",
               "#!/bin/sh\necho $$ > '" + ready + ".new'\nmv '" + ready + ".new' '" + ready +
                   "'\nexec sleep 120\n",
               0755);
    pid_t cli = start_program(ONEFILE_CLI,
                              {ONEFILE_CLI, "pack", "--main", "app", "-o", "out/launcher", "tree"},
                              RunOptions()
                                  .in(scratch.path())
                                  .set_env("CXX", scratch / "slow-cc")
                                  .set_env("TMPDIR", scratch / "tmp"));
    ASSERT_GT(cli, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        poll(nullptr, 0, 10);
    std::string compiler_pid = read_file(ready);
    ASSERT_FALSE(compiler_pid.empty()) << "the stand-in compiler did not start";
    EXPECT_NE(list_dir(scratch / "tmp"), std::vector<std::string>{});

    kill(cli, SIGTERM);
    int status = wait_for_program(cli);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(list_dir(scratch / "out"), std::vector<std::string>{});
    EXPECT_EQ(list_dir(scratch / "tmp"), std::vector<std::string>{});
    if (kill(std::stoi(compiler_pid), 0) == 0) {
        ADD_FAILURE() << "the compiler outlived the CLI";
        kill(std::stoi(compiler_pid), SIGKILL);
    }
}

TEST(CliTest, InstalledTreeFindsItsRuntime) {
    if (!LAUNCHERS_LINK)
        GTEST_SKIP() << NO_LINK_REASON;
    TempDir scratch;
    std::string prefix = scratch / "prefix";
    RunResult install = run_program(
        ONEFILE_CMAKE, {ONEFILE_CMAKE, "--install", ONEFILE_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    for (const char* file : {"bin/onefile", "lib/onefile/onefile_main.o",
                             "lib/onefile/libonefile_runtime.a", "lib/onefile/libz.a"})
        EXPECT_EQ(access((prefix + "/" + file).c_str(), R_OK), 0) << file;

    make_small_tree(scratch / "tree");
    std::string installed = prefix + "/bin/onefile";
    RunResult pack = run_program(installed, {installed, "pack", "--main", "app", "-o",
                                             scratch / "launcher", scratch / "tree"});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    RunResult run = run_program(scratch / "launcher", {"launcher", "x"});
    EXPECT_EQ(run.exit_code, 7);
    EXPECT_EQ(run.out, "args:x\nabc");
}

} // namespace
