#pragma once

// Helpers of the end-to-end tests: they build real launchers with the onefile CLI, run
// them with the probe as the child program, and read back what the probe saw.
//
// A helper that cannot do its part (a file that cannot be written, a CLI that fails, a
// process that outlives its limit) throws std::runtime_error; GoogleTest reports that as
// a failure of the running test, with the message.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_dir.h"

namespace e2e {

using namespace std::chrono_literals;

/// The message of a launcher whose blob does not start with the payload header.
inline constexpr std::string_view HEADER_MESSAGE = "Error, couldn't find attached data header.\n";

/// A regular expression for the name of an unpack directory: "onefile_", the process
/// id, the microseconds and the random token, joined by '_'.
inline const std::string UNPACK_NAME_PATTERN = "onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}";

/// Returns text with a backslash before every character that a regular expression
/// (ECMAScript) would take as an operator, so that it matches only itself.
std::string escape_regex(const std::string& text);

/// A regular expression for the line that follows the exec's report when the unpack
/// directory, below tmpdir, is on a file system mounted noexec; with its line end.
std::string noexec_line_pattern(const std::string& tmpdir);

/// The machine that the launchers of this run are for: ONEFILE_TEST_TARGET, "x86_64"
/// when it is unset. The suites about the launcher's run are registered once more for
/// each other target the build carries, whose launchers and probe then run under
/// qemu-user through binfmt_misc, with the page size of QEMU_PAGESIZE.
const std::string& target_arch();

/// True when target_arch() is not the machine the tests run on.
bool emulated_target();

/// The arguments that make the CLI write launchers for target_arch().
std::vector<std::string> target_args();

/// Absolute paths of the built tools, fixed when the tests were configured; the probe
/// and the error text tool are those of target_arch().
const std::string& onefile_path();
const std::string& probe_path();
const std::string& strace_path();
/// The CLI built for target_arch(); empty when the build made none.
std::string cross_cli_path();

/// The launcher's C library's text for error_number, as its messages hold it.
std::string launcher_error_text(int error_number);

/// Returns the whole content of path; throws when it cannot be read.
std::string read_file(const std::string& path);

/// Writes content to path, created or truncated, with exactly mode (the umask does not
/// apply). Throws on failure.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);

/// Returns the names in directory, without "." and "..", sorted; throws when it cannot
/// be read.
std::vector<std::string> list_directory(const std::string& directory);

/// Returns true when path exists, as anything (a dangling link counts).
bool path_exists(const std::string& path);

/// Removes path and everything below it, making directories writable first; a missing
/// path is no error. Throws when something stays.
void remove_tree(const std::string& path);

/// One entry of a tree written for packing.
struct TreeEntry {
    enum class Kind { file, symlink, directory };
    Kind kind;
    std::string path;    // relative to the tree's root
    std::string content; // a file's bytes or a link's target
    mode_t mode;         // files and directories; exact, the umask does not apply
};

TreeEntry file_entry(std::string path, std::string content, mode_t mode = 0644);
TreeEntry symlink_entry(std::string path, std::string target);
TreeEntry directory_entry(std::string path, mode_t mode = 0755);

/// Writes entries below root, in order; missing parent directories are made 0755.
/// Throws on failure.
void write_tree(const std::string& root, const std::vector<TreeEntry>& entries);

/// One object of a tree: its kind ('d', 'f' or 'l'), mode, and a file's content or a
/// link's target.
struct Node {
    char kind;
    mode_t mode;
    std::string content;

    bool operator==(const Node&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Node& node);

/// Everything below root (root itself as "."), without following links. Throws when an
/// object cannot be read.
std::map<std::string, Node> read_tree(const std::string& root);

/// Flag bits of a blob entry.
inline constexpr uint8_t FLAG_EXECUTABLE = 1;
inline constexpr uint8_t FLAG_SYMLINK = 2;

/// Returns value as 8 bytes, least significant first.
std::string le64(uint64_t value);

/// Crafts blobs byte by byte, independent of the onefile CLI: any header, entries with
/// any flags byte, raw bytes anywhere.
class BlobWriter {
  public:
    explicit BlobWriter(std::string header = "QVX");

    /// A file entry: name, NUL, flags, 8-byte size, data. The flags byte is written as
    /// given, also when it has the link bit.
    BlobWriter& file(std::string_view name, std::string_view data, uint8_t flags = 0);
    /// A link entry: name, NUL, flags, target, NUL.
    BlobWriter& link(std::string_view name, std::string_view target, uint8_t flags = FLAG_SYMLINK);
    /// The probe as an executable file entry.
    BlobWriter& probe(std::string_view name = "probe");
    /// Bytes appended as they are.
    BlobWriter& raw(std::string_view bytes);

    /// Header and entries so far, without end marker and trailing length.
    const std::string& bytes() const {
        return bytes_;
    }
    /// The complete blob: bytes(), the end marker, and the trailing length.
    std::string finish() const;

  private:
    std::string bytes_;
};

/// True when the launchers that build_launcher and pack_launcher make carry compressed
/// payloads: the suites about the launcher's run are registered a second time with
/// ONEFILE_TEST_COMPRESSED=1 in their environment, to run with the stub that decodes.
bool compressed_launchers();

/// Writes blob next to output (output + ".blob") and runs `onefile build --no-check -o
/// output` on it, so that any bytes, damaged ones too, become the launcher's payload
/// (with --compress instead when compressed_launchers(); the blob must then be well
/// formed).
/// Returns output; throws with the CLI's messages when it fails.
std::string build_launcher(std::string_view blob, const std::string& output);

/// Runs `onefile pack --main main_name -o output tree` (with --compress when
/// compressed_launchers()). Returns output; throws with the CLI's messages when it fails.
std::string pack_launcher(const std::string& tree, const std::string& main_name,
                          const std::string& output);

/// System calls of a launcher tampered with by strace (-e inject=): the way to reach the
/// failures of a healthy machine in a static executable, which a preloaded library
/// cannot. The launcher stays the process started (strace -DDD runs the tracer apart, in
/// a session of its own), so its id, its exit status and the signals sent to it are its
/// own.
struct Strace {
    /// The expressions of -e inject=, such as "write:error=ENOSPC:when=3"; calls are
    /// counted per traced thread. Each system call named is traced.
    std::vector<std::string> inject;
    /// Further system calls to trace, for log.
    std::vector<std::string> trace;
    /// Traces the launcher's helper threads, which write and remove the tree of a payload
    /// of several entries on a machine of several cores, and the child process (-f),
    /// from the fork through its exec.
    bool follow_forks = false;
    /// The file that receives the trace, each line with the process id and the time in
    /// microseconds (-ttt); empty for none.
    std::string log;
};

/// What to start and in which setting. The process always runs in a process group of
/// its own, with standard input from /dev/null and standard output and error captured.
struct Command {
    std::string program;
    /// The complete argument vector, argument 0 included; empty for none at all.
    std::vector<std::string> argv;
    /// The complete environment.
    std::map<std::string, std::string> env;
    /// The working directory; empty keeps the test's.
    std::string cwd;
    /// Runs the program under strace; argv[0] must then be the program.
    std::optional<Strace> strace;
    /// Passes the write end of a pipe and names it in PROBE_READY_FD (see
    /// Process::wait_ready).
    bool ready_pipe = false;
    /// Descriptors of the test process that stay open in the new process, same numbers.
    std::vector<int> inherited_fds;
    /// Signal dispositions and mask the process starts with; all others are default.
    std::vector<int> ignored_signals;
    std::vector<int> blocked_signals;
    std::optional<mode_t> umask;
    std::optional<rlim_t> nofile_soft_limit;
    /// The soft limit of core file sizes, at most the hard limit (RLIM_INFINITY: the
    /// hard limit).
    std::optional<rlim_t> core_soft_limit;
    /// Directories covered by empty tmpfs mounts in a mount namespace of the process's
    /// own (needs root); the process fails with 127 when that cannot be made.
    std::vector<std::string> covered_directories;
    /// The limit for run(); a process still running then is killed and run() throws.
    std::chrono::milliseconds timeout = 60s;
};

/// How a process ended and what it wrote.
struct Outcome {
    int status = 0; // as from waitpid
    std::string out;
    std::string err;

    bool exited() const;
    /// The exit code; -1 when the process did not exit.
    int exit_code() const;
    /// The ending signal; 0 when the process was not ended by one.
    int term_signal() const;
    /// A one-line account for failure messages.
    std::string describe() const;
};

/// A started process, see Command. The destructor kills its process group and collects
/// it when it still runs.
class Process {
  public:
    explicit Process(const Command& command);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const {
        return pid_;
    }
    /// Waits until "ready\n" arrives on the ready pipe. Returns false when the pipe is
    /// closed before (every holder ended) or limit passes first.
    bool wait_ready(std::chrono::milliseconds limit = 30s);
    /// Sends sig to the process alone, or to its whole process group.
    void signal(int sig) const;
    void signal_group(int sig) const;
    /// Waits until the process ends and returns how. When limit passes first, kills the
    /// process group and throws.
    Outcome wait(std::chrono::milliseconds limit = 60s);

  private:
    // Waits until the process ends or one of its pipes has something, at most until
    // deadline, and takes in what there is.
    void pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int ready_fd_ = -1;
    bool ended_ = false;
    bool collected_ = false;
    Outcome outcome_;
    std::string ready_text_;
};

/// Starts command, waits for its end within command.timeout and returns how it ended.
Outcome run(const Command& command);

/// How a run ended, with the process id it had.
struct RunResult {
    pid_t pid;
    Outcome outcome;
};

/// Like run(), and gives the process id too, to find what the launcher named after it.
RunResult run_with_pid(const Command& command);

/// What the probe wrote in its report (see probe.cpp).
struct ProbeReport {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    pid_t sid = 0;
    std::vector<std::string> argv;
    std::vector<std::string> env; // "NAME=VALUE", in order
    std::string cwd;
    std::string exe;
    std::map<int, std::string> fds; // descriptor -> link target
    mode_t umask = 0;
    std::set<int> blocked;
    std::map<std::string, std::string> dispositions; // "TERM" -> default|ignore|handler
    rlim_t nofile_soft = 0;
    rlim_t nofile_hard = 0;
    rlim_t core_soft = 0;
    long page_size = 0; // as the system told the probe

    /// The value of name, or nothing when it is not set.
    std::optional<std::string> getenv(std::string_view name) const;
    /// The directory that held the probe: the unpack directory, when the probe is the
    /// first entry at the top level.
    std::string exe_directory() const;
};

/// Parses the probe's report at path; throws when it is missing or incomplete.
ProbeReport read_report(const std::string& path);

/// One system call in the log of a Strace run, or one signal delivered: the process
/// (0 when only the launcher was traced), when it began or came, in microseconds (the
/// realtime clock), the call's name or the signal's ("SIGTERM"), and the line as strace
/// wrote it (a call that another process's line interrupted is joined up again).
struct TracedCall {
    pid_t pid = 0;
    int64_t time_us = 0;
    std::string name;
    std::string line;
    /// A signal's delivery to the process ("--- SIGTERM {...} ---"), not a call.
    bool delivery = false;
};

/// Reads the log of a Strace run, calls and deliveries in the order in which they began
/// or came; a missing log gives none.
std::vector<TracedCall> read_strace_log(const std::string& path);

/// The position in calls of the first delivery of sig, or calls.size() when there is none.
size_t first_delivery(const std::vector<TracedCall>& calls, int sig);

/// The writes to files (descriptors above 2, by write or pwrite64) that a log shows
/// before the first delivery of sig: how many, how many of them strace delayed (delay_enter), and
/// the bytes they wrote.
struct WritesBefore {
    bool delivered = false;
    int writes = 0;
    int delayed = 0;
    uint64_t bytes = 0;
};
WritesBefore writes_before_delivery(const std::vector<TracedCall>& calls, int sig);

/// The microseconds of the realtime clock, which strace's times are in.
int64_t realtime_us();

/// What the unpack directory was when the launcher wrote its first message to standard
/// error, from a log that traces mkdir, rmdir and writev: "never made", "present" or
/// "removed"; "no message" when there is none.
std::string unpack_directory_at_message(const std::vector<TracedCall>& calls);

/// The facts of an ELF file that the tests check.
struct ElfFacts {
    struct Section {
        std::string name;
        uint64_t address, offset, size, flags;
    };
    struct Segment {
        uint32_t type, flags;
        uint64_t offset, address, file_size, memory_size;
    };
    std::vector<std::string> needed; // DT_NEEDED entries, in order
    std::vector<Section> sections;
    std::vector<Segment> segments;

    const Section* section(std::string_view name) const;
};

/// Reads the ELF header, section and program headers and the dynamic section of a
/// 64-bit little-endian file; throws when path is no such file.
ElfFacts read_elf(const std::string& path);

/// Returns true when pid names a process that has not ended (a zombie has ended).
bool process_alive(pid_t pid);

/// Waits until pid has ended, for at most limit. Returns false when it still runs.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = 30s);

/// Waits until path exists, for at most limit. Returns false when it does not.
bool wait_for_path(const std::string& path, std::chrono::milliseconds limit = 30s);

/// Waits until a regular file somewhere below directory holds data, for at most limit;
/// a directory that is missing meanwhile holds none. Returns false when none does.
bool wait_for_written_file(const std::string& directory, std::chrono::milliseconds limit = 30s);

/// A tmpfs mounted for a test (root only), unmounted with the object.
class TmpfsMount {
  public:
    /// Mounts a tmpfs with options (as for mount -o: size=, nr_inodes=, and noexec and ro,
    /// which become mount flags) at path, an existing directory. On failure mounted() is
    /// false and error() says why.
    TmpfsMount(const std::string& path, const std::string& options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const {
        return mounted_;
    }
    const std::string& error() const {
        return error_;
    }

  private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

/// Restricts the test process, and so the launchers it starts, to its first count
/// allowed cores while it lives.
class CoreLimit {
  public:
    explicit CoreLimit(int count);
    ~CoreLimit();
    CoreLimit(const CoreLimit&) = delete;
    CoreLimit& operator=(const CoreLimit&) = delete;

  private:
    cpu_set_t original_;
};

/// Base of the launcher tests: a private directory per test, holding "tmp", the TMPDIR
/// of every launcher the test runs, so what a run leaves behind can be checked exactly,
/// and "work" for blobs, trees, launchers and reports.
class LauncherTest : public testing::Test {
  protected:
    LauncherTest();

    /// Skips a test that cannot run under emulation, saying why (see NATIVE_ONLY in
    /// harness.cpp), and every test of an emulated target when the emulator is not
    /// registered in binfmt_misc.
    void SetUp() override;

    /// The launchers' TMPDIR.
    const std::string& tmpdir() const {
        return tmpdir_;
    }
    /// A path in the work directory.
    std::string work(std::string_view name) const;

    /// A command for launcher with argument 0 its path, then args, and an environment
    /// holding only TMPDIR=tmpdir().
    Command launcher_command(const std::string& launcher,
                             const std::vector<std::string>& args = {}) const;

    /// Builds work(name) from a blob that holds the probe alone.
    std::string build_probe_launcher(const std::string& name = "launcher") const;

    /// The names left in tmpdir().
    std::vector<std::string> tmpdir_leftovers() const;

  private:
    TempDir root_;
    std::string tmpdir_;
    std::string work_;
};

} // namespace e2e
