/*
 * Starts child programs for the tests and builds the links, blob bytes and listings they work
 * with. A call of run_onefile goes through run_program, which forks, prepares the child in
 * exec_in_child, reads both output pipes and only then reaps the child with wait_for_program.
 * start_program prepares its child the same way but discards the output and returns at once, so
 * its caller has to pass the pid to wait_for_program later.
 */
#include "pack/pack_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/stream_capture.h"

namespace fs = std::filesystem;

void make_link(const std::string& target, const std::string& path) {
    make_parent_dirs(path);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// A directory that cannot be opened gives an empty list instead of an exception. The names are
// sorted because the system returns them in no fixed order.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Lowest byte first: 258 becomes 02 01 and six zero bytes.
std::string le64(uint64_t value) {
    std::string bytes;
    for (int i = 0; i < 8; i++)
        bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

// The length stands before the data, so the data may hold zero bytes; a link's target has no
// length and ends at its zero byte instead.
BlobBytes& BlobBytes::file(const std::string& name, uint8_t flags, const std::string& data) {
    bytes += name + '\0' + static_cast<char>(flags) + le64(data.size()) + data;
    return *this;
}

BlobBytes& BlobBytes::link(const std::string& name, uint8_t flags, const std::string& target) {
    bytes += name + '\0' + static_cast<char>(flags) + target + '\0';
    return *this;
}

// The size counts the closing zero byte but not itself: without entries the result is one zero
// byte and the number 1, nine bytes in all.
std::string BlobBytes::finish() const {
    std::string done = bytes + '\0';
    return done + le64(done.size());
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Exit code 126 means that the directory or user could not be set, 127 that the program did not
// start. _exit leaves the buffers copied from the parent unflushed.
[[noreturn]] static void exec_in_child(const std::string& program, std::vector<char*>& argv,
                                       const RunOptions& options) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    umask(options.umask);
    for (const auto& [name, value] : options.env)
        setenv(name.c_str(), value.c_str(), 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    // Groups go first, since after setuid the process may no longer change them. A uid of 0 keeps
    // the current user.
    if (options.uid != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0))
        _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// The pointers borrow from args, which must outlive the result; execv needs the null at the end.
static std::vector<char*> argv_of(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
    std::vector<char*> argv = argv_of(args);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        exec_in_child(program, argv, options);
    }
    return pid;
}

// Returns the raw wait status, to be read with WIFEXITED and its kin. The pid must be a child not
// yet reaped.
int wait_for_program(pid_t pid) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "process " << pid << " did not end within the deadline";
            break;
        }
        poll(nullptr, 0, 10);
    }
    return status;
}

std::string find_in_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    RunResult result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    std::vector<char*> argv = argv_of(args);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        exec_in_child(program, argv, options);
    }
    // While the parent holds these write ends open, reading would never reach the end of the
    // output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    // Reading comes before waiting, because a child that fills a pipe blocks until someone empties
    // it.
    capture_streams(out_pipe[0], err_pipe[0], result.out, result.err, deadline);
    int status = wait_for_program(pid);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

RunResult run_onefile(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{ONEFILE_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(ONEFILE_CLI, argv, options);
}
