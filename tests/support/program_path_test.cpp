/*
 * Launches copies of a small probe program in child processes and compares the paths it prints
 * with those from std::filesystem. ProbeCopy supplies an executable that may be deleted, a Start
 * describes one way to launch it, run_probe carries that out and exited_with judges the result.
 * Fresh processes are needed because the path functions keep their first answers. The last test
 * calls them in the test process itself and compares buffer addresses.
 */
#include "support/program_path.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/temp_dir.h"
#include "support/child_process.h"

namespace fs = std::filesystem;

namespace {

// A private copy of the probe program that a test may run, link to and delete.
struct ProbeCopy {
    // Members are initialized in declaration order, so dir must stay ahead of bin_dir, and bin_dir
    // ahead of program.
    TempDir dir;
    std::string bin_dir = dir / "bin";
    std::string program = bin_dir + "/program_path_probe";

    ProbeCopy() {
        fs::create_directory(bin_dir);
        fs::copy_file(PROGRAM_PATH_PROBE, program);
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    }
    // Resolves links in the temporary directory's own path too, as the kernel does for
    // /proc/self/exe. It throws when the file is gone, so the tests that delete the probe call it
    // before the launch.
    std::string canonical() const {
        return fs::canonical(program).string();
    }
};

struct Start {
    const char* how;
    std::string working_directory; // empty: the test's own
    std::string search_path;       // non-empty: started by name through PATH
    std::string file;              // what is executed
    std::string argument0;
};

// Everything inside the lambda happens in the child, so the changed directory and PATH don't reach
// the test. argv[0] comes from argument0, independently of the file executed, which lets a test
// give a misleading program name. The argv pointers refer to strings owned by start and arguments,
// which stay alive throughout the call.
ChildResult run_probe(const Start& start, const std::vector<std::string>& arguments) {
    return run_in_child([&] {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(start.argument0.c_str()));
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The codes 126 and 127 separate a failed chdir from a failed exec. The probe returns 0, 1
        // or 2, so neither can be mistaken for its own result.
        if (!start.working_directory.empty() && chdir(start.working_directory.c_str()) != 0)
            _exit(126);
        if (!start.search_path.empty()) {
            // execvp searches PATH for a file name without a slash, so it has to be set before the
            // call.
            setenv("PATH", start.search_path.c_str(), 1);
            execvp(start.file.c_str(), argv.data());
        } else {
            execv(start.file.c_str(), argv.data());
        }
        // Reached just when exec failed, since a successful exec doesn't return.
        _exit(127);
    });
}

bool exited_with(const ChildResult& r, int code) {
    // The order of the tests matters: the status means something only for a finished child, and
    // the exit code only for one that exited instead of dying by a signal.
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

TEST(ProgramPathTest, IsTheSameAbsolutePathHoweverTheProgramIsStarted) {
    ProbeCopy probe;
    const std::string root = probe.dir.path();
    fs::create_symlink(probe.program, probe.dir / "absolute_link");
    // A relative target is resolved from the directory that holds the link, not from the working
    // directory, so it also works when the link is found through PATH.
    fs::create_symlink("bin/program_path_probe", probe.dir / "relative_link");
    const std::string expected = probe.canonical();

    const Start starts[] = {
        {"full path", "", "", probe.program, probe.program},
        {"full path, unrelated argument 0", "", "", probe.program, "not-the-name"},
        {"relative name", probe.bin_dir, "", "./program_path_probe", "./program_path_probe"},
        {"relative name with dot-dot", root, "", "bin/../bin/program_path_probe", "probe"},
        {"symbolic link, absolute target", "", "", probe.dir / "absolute_link", "link"},
        {"symbolic link, relative target", root, "", "./relative_link", "relative_link"},
        {"command search path", "", probe.bin_dir, "program_path_probe", "program_path_probe"},
        {"command search path to a link", "", root, "relative_link", "relative_link"},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.how);
        ChildResult r = run_probe(start, {"print"});
        ASSERT_TRUE(exited_with(r, 0)) << "status " << r.status << ", stderr: " << r.err;
        // One line each for the program path buffer, the unresolved copy and the resolved copy.
        // They agree because the kernel's link already names the real file, even after a start
        // through a symbolic link.
        EXPECT_EQ(r.out, expected + "\n" + expected + "\n" + expected + "\n");
    }
}

TEST(ProgramPathTest, LaterCallsReturnTheSameBuffersWithoutReadingTheLinkAgain) {
    ProbeCopy probe;
    const std::string expected = probe.canonical();
    // Once the file is deleted the link reads "<path> (deleted)" and realpath fails, so
    // any second read would show in the answers or end the probe.
    ChildResult r = run_probe({"delete-after", "", "", probe.program, probe.program},
                              {"delete-after", probe.program});
    ASSERT_TRUE(exited_with(r, 0)) << "status " << r.status << ", stderr: " << r.err;
    // Two answers from before the deletion, two from after it, then the pointer comparison for
    // each buffer.
    EXPECT_EQ(r.out,
              expected + "\n" + expected + "\n" + expected + "\n" + expected + "\nsame\nsame\n");
    EXPECT_FALSE(fs::exists(probe.program));
}

TEST(ProgramPathDeathTest, ARemovedProgramGivesTheLinkTextUnresolvedAndStopsResolved) {
    ProbeCopy probe;
    const std::string expected = probe.canonical();
    ChildResult r = run_probe({"delete-before", "", "", probe.program, probe.program},
                              {"delete-before", probe.program});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT)
        << "status " << r.status << ", stdout: " << r.out << ", stderr: " << r.err;
    // The probe flushes this line before it asks for the resolved copy, so the text survives the
    // abort.
    EXPECT_EQ(r.out, expected + " (deleted)\n");
}

TEST(ProgramPathTest, ResolvedAndUnresolvedCopiesAreSeparateBuffers) {
    const std::string link_text = fs::read_symlink("/proc/self/exe").string();
    const char* unresolved = get_program_path(false);
    EXPECT_EQ(std::string(unresolved), link_text);
    const char* resolved = get_program_path(true);
    EXPECT_NE(resolved, unresolved);
    EXPECT_EQ(std::string(resolved), fs::canonical(link_text).string());
    // Read a second time to show that resolving didn't write over the unresolved text.
    EXPECT_EQ(std::string(unresolved), link_text);

    const char* buffer = load_program_path();
    EXPECT_NE(buffer, unresolved);
    EXPECT_NE(buffer, resolved);
    EXPECT_EQ(std::string(buffer), link_text);
    EXPECT_EQ(get_program_path(false), unresolved);
    EXPECT_EQ(get_program_path(true), resolved);
    EXPECT_EQ(load_program_path(), buffer);
}

} // namespace
