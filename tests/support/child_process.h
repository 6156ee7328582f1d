#pragma once

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/stream_capture.h"

// What a child process wrote and how it ended.
struct ChildResult {
    std::string out;
    std::string err;
    int status = 0;        // as waitpid gives it
    bool finished = false; // false when it had to be killed at the deadline
};

// Runs body in a forked child whose standard output and error go to pipes, then
// _exit(0). Collects both streams to their end and waits, all within a generous
// deadline after which the child is killed.
inline ChildResult run_in_child(const std::function<void()>& body) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    ChildResult result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        body();
        fflush(stdout);
        _exit(0);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    capture_streams(out_pipe[0], err_pipe[0], result.out, result.err, deadline);
    while (Clock::now() < deadline) {
        pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid) {
            result.finished = true;
            return result;
        }
        if (done < 0 && errno != EINTR)
            return result;
        timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &result.status, 0);
    return result;
}
