#pragma once

// Helpers of the onefile CLI tests: scratch trees on disk and the CLI (or any other
// program) run as a process with bounded waits.

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/temp_dir.h"

/// Makes a symbolic link at path with target verbatim (parents made as needed).
void make_link(const std::string& target, const std::string& path);
/// Returns the names in directory path, sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& path);

struct RunOptions {
    std::string cwd;                        ///< empty: the test's working directory
    mode_t umask = 022;                     ///< the child's umask
    std::map<std::string, std::string> env; ///< set in the child's environment
    uid_t uid = 0;                          ///< run as this user and group when non-zero

    RunOptions& in(const std::string& dir) {
        cwd = dir;
        return *this;
    }
    RunOptions& with_umask(mode_t mask) {
        umask = mask;
        return *this;
    }
    RunOptions& set_env(const std::string& name, const std::string& value) {
        env[name] = value;
        return *this;
    }
};

struct RunResult {
    int exit_code = -1; ///< the exit status, or -1 when it did not exit normally
    int signal = 0;     ///< the terminating signal, or 0
    std::string out;
    std::string err;
};

/// Runs program with args (argument 0 is program) and options, collecting both
/// output streams; the child is killed when it has not ended within two minutes.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

/// Starts program like run_program, with all three standard streams on /dev/null, and
/// returns its process id (-1 when fork fails).
pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

/// Waits up to two minutes for pid to end (killing it then) and returns its wait status.
int wait_for_program(pid_t pid);

/// Returns the path of program found in $PATH, or empty.
std::string find_in_path(const std::string& program);

/// Runs the onefile CLI under test.
RunResult run_onefile(const std::vector<std::string>& args, const RunOptions& options = {});

/// Returns value as the 8 little-endian bytes of a size field or trailing length.
std::string le64(uint64_t value);

/// Lays out blob bytes by hand, so that readers are checked against the format itself
/// and not against the writer.
struct BlobBytes {
    std::string bytes = "QVX";

    /// Appends a file entry: name, flags, size and data.
    BlobBytes& file(const std::string& name, uint8_t flags, const std::string& data);
    /// Appends a link entry: name, flags and target.
    BlobBytes& link(const std::string& name, uint8_t flags, const std::string& target);
    /// Returns the bytes with the end marker and the trailing length added.
    std::string finish() const;
};

/// Splits text into lines, line ends removed.
std::vector<std::string> split_lines(const std::string& text);
