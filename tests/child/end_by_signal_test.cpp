// The launcher's own end by a signal: the caller sees the signal, whatever the launcher
// had installed or blocked for it, and no core file of the launcher's.

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "child/child.h"
#include "common/temp_dir.h"

namespace {

class EndBySignalDeathTest : public testing::Test {
  protected:
    TempDir scratch;
};

void ignore_signal(int) {}

// Holds for the status of a process killed by signal_number without a core dump.
auto killed_without_core(int signal_number) {
    return [signal_number](int status) {
        return WIFSIGNALED(status) && WTERMSIG(status) == signal_number && !WCOREDUMP(status);
    };
}

TEST_F(EndBySignalDeathTest, EndsByTheSignalThroughAHandlerAndABlockWithoutACoreFile) {
    struct Case {
        const char* name;
        int signal_number;
    };
    // SIGQUIT and SIGSEGV would write a core file by default; SIGTERM would not.
    const Case cases[] = {{"TERM", SIGTERM}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                // As the launcher leaves it: a handler installed and the signal
                // blocked, and a core file allowed and written into a directory the
                // test can look into.
                if (chdir(scratch.path().c_str()) != 0)
                    _exit(3);
                struct rlimit core;
                getrlimit(RLIMIT_CORE, &core);
                core.rlim_cur = core.rlim_max;
                setrlimit(RLIMIT_CORE, &core);
                signal(c.signal_number, ignore_signal);
                sigset_t blocked;
                sigemptyset(&blocked);
                sigaddset(&blocked, c.signal_number);
                sigprocmask(SIG_BLOCK, &blocked, nullptr);
                end_by_signal(c.signal_number);
            },
            killed_without_core(c.signal_number), "");
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "a core file was written";
    }
}

// The first process of a PID namespace, as the launcher is in a container, cannot be
// ended by its own signal: it exits with 128 + the signal's number instead.
TEST_F(EndBySignalDeathTest, FirstProcessOfAPidNamespaceExitsWith128PlusTheSignal) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a PID namespace needs root";
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWPID) != 0)
                _exit(3);
            pid_t first = fork();
            if (first == 0)
                end_by_signal(SIGTERM);
            int status = 0;
            waitpid(first, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status));
        },
        testing::ExitedWithCode(128 + SIGTERM), "");
}

} // namespace
