#pragma once

// Running code that removes files in a child process that can remove nothing of anyone
// else's. A remover that climbs out of its tree (through "..", the one way up) must find
// nothing there that it may delete: the child gives up root for a user id that owns
// nothing on the machine but the tree the test hands it, so a runaway walk meets
// permission errors everywhere else and stops at the first one.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/stream_capture.h"

// Far above the ids of users and of the ranges given to containers: no file outside a
// confined test's own tree belongs to it. Not the usual "nobody" (65534), whose files
// other tests may hold at the same time.
constexpr uid_t CONFINED_ID = 2147400000;

// The exit status of a child that could not give up root; body's own results stay below.
constexpr int NOT_CONFINED = 126;

// How a confined child ended.
struct ConfinedRun {
    int code = -1;       // what body returned; -1 when it did not end by returning
    std::string report;  // what body wrote to standard output
    std::string trouble; // its standard error, and how it ended when it did not return
};

/// Empty when this process can confine a child (it runs as root); otherwise why not, for
/// the test's skip.
inline std::string why_not_confinable() {
    if (geteuid() != 0)
        return "a confined child needs root, to become a user that owns nothing";
    return "";
}

/// Gives name (below parent_fd), and everything below it when it is a directory, to
/// CONFINED_ID, without following links; descends through descriptors, so the depth
/// of a path does not matter. Returns false when an entry cannot be given.
inline bool give_to_confined(int parent_fd, const char* name) {
    if (fchownat(parent_fd, name, CONFINED_ID, CONFINED_ID, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOTDIR || errno == ELOOP;
    DIR* directory = fdopendir(fd);
    if (directory == nullptr) {
        close(fd);
        return false;
    }
    bool given = true;
    while (dirent* entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            given = give_to_confined(dirfd(directory), entry->d_name) && given;
    }
    closedir(directory);
    return given;
}

/// Gives the directory tree (a scratch directory of the test's) to CONFINED_ID, then runs
/// body in a forked child that has dropped root for CONFINED_ID (no supplementary
/// groups; real, effective and saved ids alike) and found that root cannot be had back.
/// body's return value (0 to 125) is the child's exit status. Waits at most 120 s, then
/// kills the child. The child is not a test: it reports through its output and status.
inline ConfinedRun run_confined(const std::string& tree, const std::function<int()>& body) {
    using Clock = std::chrono::steady_clock;
    ConfinedRun run;
    if (!give_to_confined(AT_FDCWD, tree.c_str())) {
        run.trouble = "cannot give " + tree + " to the confined user: " + strerror(errno);
        return run;
    }
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        run.trouble = std::string("pipe: ") + strerror(errno);
        return run;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (setgroups(0, nullptr) != 0 || setresgid(CONFINED_ID, CONFINED_ID, CONFINED_ID) != 0 ||
            setresuid(CONFINED_ID, CONFINED_ID, CONFINED_ID) != 0) {
            fprintf(stderr, "cannot drop root: %s\n", strerror(errno));
            _exit(NOT_CONFINED);
        }
        if (setresuid(0, 0, 0) == 0 || geteuid() != CONFINED_ID || getegid() != CONFINED_ID ||
            getgroups(0, nullptr) != 0) {
            fprintf(stderr, "root could be had back\n");
            _exit(NOT_CONFINED);
        }
        int code = body();
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        run.trouble = std::string("fork: ") + strerror(errno);
        return run;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    capture_streams(out_pipe[0], err_pipe[0], run.report, run.trouble, deadline);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            run.trouble += std::string("waitpid: ") + strerror(errno);
            return run;
        }
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.trouble += "killed at the deadline";
            return run;
        }
        timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != NOT_CONFINED)
        run.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.trouble += "ended by signal " + std::to_string(WTERMSIG(status));
    return run;
}
