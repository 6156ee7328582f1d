/*
 * Builds packed executables with the onefile command line tool, runs them as child processes and
 * turns what they did into values that a test can compare. A test describes a run in a Command;
 * Process forks, prepares the child's descriptors, signals, limits and mounts, collects its output
 * through pipes and hands back an Outcome. Other functions parse what a run leaves behind:
 * directory trees, strace logs, probe reports and ELF headers. Trouble in the helpers generally
 * surfaces as a std::runtime_error, while the forked child, which cannot throw to the test, exits
 * with 127. LauncherTest gives a test its own temporary and work directories and skips it where
 * emulation would spoil the result.
 */
#include "harness.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

// The variable by which qemu-user takes the page size that its programs run with.
constexpr char EMULATOR_PAGE_SIZE[] = "QEMU_PAGESIZE";

namespace {

// Throws instead of recording a test failure, so it also serves constructors and helpers that must
// return a value. Being noreturn, it may stand at the end of such a function in place of a return.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Takes the reason from errno as it stands on entry, so it suits only calls that report failure
// through errno.
[[noreturn]] void fail_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Splitting at the first '=' keeps later ones in the value: A=b=c gives b=c. An entry
        // without '=' is dropped, and emplace keeps the first of two entries with one name.
        size_t equals = text.find('=');
        if (equals != std::string_view::npos) {
            result.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return result;
}

// Sets the mode with a separate chmod because the mode given to mkdir is reduced by the umask. A
// path that already exists is an error here, so callers that accept one check with path_exists
// first.
void make_directory(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), 0700) != 0) {
        fail_errno("mkdir " + path);
    }
    if (chmod(path.c_str(), mode) != 0) {
        fail_errno("chmod " + path);
    }
}

// Makes the missing directories above path but not path itself: /a/b/c gives /a, then /a/b. The
// search starts at index 1 so that the leading slash does not yield an empty name. Parents that
// exist keep their mode.
void make_parents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (!path_exists(parent)) {
            make_directory(parent, 0755);
        }
    }
}

// Runs the CLI with the test's own environment, which it needs to find its compiler.
void run_onefile(const std::vector<std::string>& args) {
    Command command;
    command.program = onefile_path();
    command.argv = {onefile_path()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = current_environment();
    command.timeout = 120s;
    Outcome outcome = run(command);
    // exit_code() is -1 after a signal, so a crash of the tool is reported here as well as a
    // nonzero exit.
    if (outcome.exit_code() != 0) {
        std::string line = "onefile";
        for (const auto& arg : args) {
            line += " " + arg;
        }
        fail(line + " failed: " + outcome.describe());
    }
}

// Keeps captured output on one line of a failure message. The byte is unsigned so that 0xff prints
// as \xff and is not taken for a negative number. A backslash passes unchanged, so the result is
// for reading and cannot be turned back reliably.
std::string escape_for_message(std::string_view text) {
    std::string result;
    for (unsigned char byte : text) {
        if (byte == '\n') {
            result += "\\n";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            result += escape;
        } else {
            result += static_cast<char>(byte);
        }
    }
    return result;
}

std::string streams_for_message(const Outcome& outcome) {
    return "stdout \"" + escape_for_message(outcome.out) + "\", stderr \"" +
           escape_for_message(outcome.err) + "\"";
}

// Gives poll a timeout. Rounding up matters: with 0.3 ms left the result is 1, where 0 would make
// the caller's loop spin until the deadline. The lower bound of 0 keeps a passed deadline from
// becoming a negative timeout, which poll takes as no limit; the upper bound keeps the value
// within int.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Polls condition every few milliseconds until it holds or limit passes.
template <typename Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it gets one try even with a limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Reads what fd has now into into; at end of file closes fd and sets it to -1.
void drain(int& fd, std::string& into) {
    // The descriptor must be non-blocking: on a blocking one, the read after the last byte would
    // hang as long as some process holds the write end. Because fd is a reference, the caller's
    // own variable becomes -1 at end of file, and Process::pump stops polling it.
    char buffer[65536];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            into.append(buffer, static_cast<size_t>(count));
        } else if (count == 0) {
            close(fd);
            fd = -1;
            return;
        } else if (errno != EINTR) {
            return; // EAGAIN: nothing more for now
        }
    }
}

// Sets the soft limit of resource to value, at most the hard limit.
void set_soft_limit(int resource, rlim_t value) {
    // The hard limit stays as it is. A soft limit above it would be refused, so a request for 4096
    // under a hard limit of 1024 sets 1024.
    struct rlimit limit;
    getrlimit(resource, &limit);
    limit.rlim_cur = std::min(value, limit.rlim_max);
    setrlimit(resource, &limit);
}

// Runs in the forked child: only async-signal-safe calls until the exec.
[[noreturn]] void start_program(const Command& command, const std::string& program,
                                char* const* argv, char* const* envp, int out, int err,
                                const std::vector<int>& keep, const sigset_t& mask) {
    // Puts the child in a process group whose number is its own pid, so that kill(-pid) also
    // reaches the processes it starts.
    setpgid(0, 0);
    // A copy made by dup2 does not carry close-on-exec, so the three standard streams survive the
    // exec while the pipe ends they came from do not.
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0) {
        _exit(127);
    }
    // Marks the descriptors instead of closing them, so that those in keep are still open when the
    // next loop clears their mark again.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int fd : keep) {
        fcntl(fd, F_SETFD, 0);
    }
    // Ignored signals stay ignored across an exec. Resetting them first means that the program's
    // start does not depend on what the test process inherited; the requested ones are ignored
    // afterwards, since this loop would undo them.
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, SIG_DFL); // fails harmlessly for KILL, STOP and the reserved ones
    }
    for (int sig : command.ignored_signals) {
        signal(sig, SIG_IGN);
    }
    // Replaces the inherited mask as a whole, so the program starts with just
    // command.blocked_signals blocked.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (command.umask) {
        umask(*command.umask);
    }
    if (command.nofile_soft_limit) {
        set_soft_limit(RLIMIT_NOFILE, *command.nofile_soft_limit);
    }
    if (command.core_soft_limit) {
        set_soft_limit(RLIMIT_CORE, *command.core_soft_limit);
    }
    // The child gets its own mount namespace, and making every mount in it private keeps the tmpfs
    // mounts below from spreading to the system's namespace. Both steps need mount privileges;
    // without them the child exits with 127.
    if (!command.covered_directories.empty()) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(127);
        }
        for (const auto& directory : command.covered_directories) {
            if (mount("none", directory.c_str(), "tmpfs", 0, nullptr) != 0) {
                _exit(127);
            }
        }
    }
    // Comes after the mounts, so a working directory below a covered one is looked up in the fresh
    // tmpfs and not in what lies under it.
    if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) {
        static const char message[] = "harness: chdir failed\n";
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
        _exit(127);
    }
    // Returns only on failure. The message then goes to the captured standard error and so appears
    // in Outcome::describe(), which tells this 127 apart from one that the program itself
    // returned.
    execve(program.c_str(), argv, envp);
    static const char message[] = "harness: execve failed\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(127);
}

// The command line that runs command.program under strace as tampering says.
std::vector<std::string> strace_argv(const Strace& tampering, const Command& command) {
    // strace takes one word both as the file to run and as argument 0, so a Command in which the
    // two differ cannot be expressed on its command line.
    if (command.argv.empty() || command.argv[0] != command.program) {
        fail("under strace the program runs with its path as argument 0");
    }
    // With -DDD the tracer runs detached in a session of its own, so the forked pid stays that of
    // the program and signals to its group miss the tracer. -ttt prints the seconds.micros stamps
    // that read_strace_log parses.
    std::vector<std::string> argv = {strace_path(), "-DDD", "-qq", "-ttt"};
    if (tampering.follow_forks) {
        argv.push_back("-f");
    }
    // Without a log the trace goes to /dev/null, because strace would otherwise write it to
    // standard error and mix it into the captured output.
    argv.insert(argv.end(), {"-o", tampering.log.empty() ? "/dev/null" : tampering.log});
    // strace injects only into calls that it traces.
    std::string traced;
    for (const auto& expression : tampering.inject) {
        // The call name is what precedes the first colon: write:error=ENOSPC:when=2 adds write to
        // the traced list. An expression without a colon is taken whole.
        traced += (traced.empty() ? "" : ",") + expression.substr(0, expression.find(':'));
    }
    for (const auto& name : tampering.trace) {
        traced += (traced.empty() ? "" : ",") + name;
    }
    if (!traced.empty()) {
        argv.insert(argv.end(), {"-e", "trace=" + traced});
    }
    for (const auto& expression : tampering.inject) {
        argv.insert(argv.end(), {"-e", "inject=" + expression});
    }
    argv.push_back("--");
    argv.insert(argv.end(), command.argv.begin(), command.argv.end());
    return argv;
}

// Turns %XX back into the byte it stands for, so a%20b becomes "a b". A '%' with fewer than two
// characters after it is kept as it is; two characters that do not start with a hex digit make
// std::stoi throw.
std::string unescape(std::string_view text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Cuts at the first blank only, so "fd 3 /a b" gives "fd" and "3 /a b", and a second call on the
// rest gives "3" and "/a b". Without a blank the second part is empty, which lets a bare key such
// as "end" through.
std::pair<std::string, std::string> split_first(const std::string& text) {
    size_t space = text.find(' ');
    if (space == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, space), text.substr(space + 1)};
}

// Copies a T out of the file image after a bounds check. The offset is compared with the size
// first, because the unsigned subtraction after it would wrap around for an offset beyond the end.
template <typename T> T read_at(const std::string& image, uint64_t offset) {
    if (offset > image.size() || image.size() - offset < sizeof(T)) {
        fail("ELF structure beyond the end of the file");
    }
    // Copied with memcpy because the offset comes from the file and need not be aligned for T.
    T value;
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

} // namespace

// In the replacement, $& stands for the matched character, so a.b becomes a\.b and matches nothing
// but itself.
std::string escape_regex(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The fixed text and tmpdir are escaped, while UNPACK_NAME_PATTERN goes in as a live expression
// for the part of the name that differs from run to run.
std::string noexec_line_pattern(const std::string& tmpdir) {
    return escape_regex("Error, the unpack directory '" + tmpdir + "/") + UNPACK_NAME_PATTERN +
           escape_regex("' is on a file system mounted noexec: set TMPDIR to a directory that "
                        "allows execution.\n");
}

// Read from the environment once and kept, so a later change of ONEFILE_TEST_TARGET has no effect.
// An unset or empty variable means x86_64.
const std::string& target_arch() {
    static const std::string arch = [] {
        const char* setting = std::getenv("ONEFILE_TEST_TARGET");
        return std::string(setting != nullptr && *setting != '\0' ? setting : "x86_64");
    }();
    return arch;
}

// Treats x86_64 as the native architecture; a run for another target counts as emulated whatever
// machine it is on.
bool emulated_target() {
    return target_arch() != "x86_64";
}

std::vector<std::string> target_args() {
    return {"--target", target_arch()};
}

// The bin directory of the stub build of target_arch(), which holds its probe.
static const std::string& stub_directory() {
    static const std::string directory = [] {
        if (target_arch() == "x86_64") {
            return std::string(ONEFILE_STUB_DIR_X86_64);
        }
        // The macro may be an empty string, in which case control falls through to the failure
        // below. An exception leaves the static uninitialised, so a later call tries again and
        // fails with the same message.
        if (target_arch() == "aarch64" && *ONEFILE_STUB_DIR_AARCH64 != '\0') {
            return std::string(ONEFILE_STUB_DIR_AARCH64);
        }
        fail("this build has no stubs for the target " + target_arch());
    }();
    return directory;
}

const std::string& onefile_path() {
    static const std::string path = ONEFILE_CLI_PATH;
    return path;
}

const std::string& probe_path() {
    static const std::string path = stub_directory() + "/onefile_probe";
    return path;
}

// Empty for a target other than aarch64, so a caller has to check before running it.
std::string cross_cli_path() {
    return target_arch() == "aarch64" ? ONEFILE_CLI_AARCH64_PATH : "";
}

const std::string& strace_path() {
    static const std::string path = ONEFILE_STRACE_PATH;
    return path;
}

// Gets the wording of an error number from a helper in the target's stub build, since strerror in
// this process need not word it alike. Results are kept per number, so the helper runs once for
// each number that succeeds.
std::string launcher_error_text(int error_number) {
    static std::map<int, std::string> texts;
    auto known = texts.find(error_number);
    if (known != texts.end()) {
        return known->second;
    }
    Command command;
    command.program = stub_directory() + "/onefile_error_text";
    command.argv = {command.program, std::to_string(error_number)};
    Outcome outcome = run(command);
    // The closing newline shows that the line was written to its end; it is cut off before the
    // text is stored.
    if (outcome.exit_code() != 0 || outcome.out.empty() || outcome.out.back() != '\n') {
        fail("no error text for " + std::to_string(error_number) + ": " + outcome.describe());
    }
    std::string text = outcome.out.substr(0, outcome.out.size() - 1);
    texts.emplace(error_number, text);
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail_errno("cannot open " + path);
    }
    std::ostringstream content;
    // For an empty file this sets the fail bit on content but not on in, so the check below passes
    // and the result is an empty string.
    content << in.rdbuf();
    if (in.bad()) {
        fail("cannot read " + path);
    }
    return std::move(content).str();
}

// Creates or empties the file and writes content to it. The mode is set at the end with fchmod
// because open's mode is cut by the umask and ignored for a file that already exists.
void write_file(const std::string& path, std::string_view content, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail_errno("cannot create " + path);
    }
    // write may take fewer bytes than it was offered, so the loop goes on from where the last call
    // stopped. Empty content skips it and leaves an empty file.
    for (size_t done = 0; done < content.size();) {
        ssize_t count = write(fd, content.data() + done, content.size() - done);
        if (count < 0) {
            close(fd);
            fail_errno("cannot write " + path);
        }
        done += static_cast<size_t>(count);
    }
    // The close has to come before a launcher written this way is run: Linux refuses to execute a
    // file that is open for writing.
    if (fchmod(fd, mode) != 0 || close(fd) != 0) {
        fail_errno("cannot finish " + path);
    }
}

std::vector<std::string> list_directory(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing. A failure of
// another kind, such as a parent that may not be searched, reads as absent.
bool path_exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Removes path and what lies below it, children before their directory because rmdir takes only
// empty ones. A path that does not exist counts as done.
void remove_tree(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return;
        }
        fail_errno("cannot stat " + path);
    }
    // The status comes from lstat, so a link to a directory is unlinked here and its target is
    // left alone.
    if (!S_ISDIR(status.st_mode)) {
        if (unlink(path.c_str()) != 0) {
            fail_errno("cannot unlink " + path);
        }
        return;
    }
    // A test may leave a directory without write or search permission behind.
    chmod(path.c_str(), 0700);
    for (const auto& name : list_directory(path)) {
        remove_tree(path + "/" + name);
    }
    if (rmdir(path.c_str()) != 0) {
        fail_errno("cannot remove " + path);
    }
}

TreeEntry file_entry(std::string path, std::string content, mode_t mode) {
    return {TreeEntry::Kind::file, std::move(path), std::move(content), mode};
}

// The target travels in the content field, where write_tree picks it up. The mode is 0 because
// write_tree does not apply one to a link.
TreeEntry symlink_entry(std::string path, std::string target) {
    return {TreeEntry::Kind::symlink, std::move(path), std::move(target), 0};
}

TreeEntry directory_entry(std::string path, mode_t mode) {
    return {TreeEntry::Kind::directory, std::move(path), "", mode};
}

// Works through the entries in order and makes missing parents, root included, with mode 0755. A
// directory that is to end up without write permission therefore belongs after the entries inside
// it, or an unprivileged test cannot create them.
void write_tree(const std::string& root, const std::vector<TreeEntry>& entries) {
    for (const auto& entry : entries) {
        std::string path = root + "/" + entry.path;
        make_parents(path);
        switch (entry.kind) {
        case TreeEntry::Kind::file:
            write_file(path, entry.content, entry.mode);
            break;
        case TreeEntry::Kind::symlink:
            if (symlink(entry.content.c_str(), path.c_str()) != 0) {
                fail_errno("cannot make link " + path);
            }
            break;
        case TreeEntry::Kind::directory:
            // An earlier entry may have made this directory as a parent: after a file d/x, an
            // entry for d with mode 0500 only changes the mode of what exists.
            if (!path_exists(path)) {
                make_directory(path, entry.mode);
            } else if (chmod(path.c_str(), entry.mode) != 0) {
                fail_errno("chmod " + path);
            }
            break;
        }
    }
}

std::ostream& operator<<(std::ostream& out, const Node& node) {
    // Prints the size instead of the content so that a mismatch over a large file stays readable.
    // std::dec is needed because std::oct would stay in force on the stream and distort the size.
    return out << node.kind << " " << std::oct << node.mode << std::dec << " ("
               << node.content.size() << " bytes)";
}

// Takes a snapshot of a tree, keyed by path relative to root, with root itself under ".". Two
// snapshots can then be compared wherever their roots lie.
std::map<std::string, Node> read_tree(const std::string& root) {
    std::map<std::string, Node> nodes;
    auto add = [&](const std::filesystem::path& path, const std::string& name) {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) {
            throw std::runtime_error("cannot stat " + path.string());
        }
        // A node that is neither directory, link nor regular file, such as a FIFO, keeps '?' and
        // empty content; it is not opened, since reading one could block.
        Node node{'?', status.st_mode & 07777, ""};
        if (S_ISDIR(status.st_mode)) {
            node.kind = 'd';
        } else if (S_ISLNK(status.st_mode)) {
            node.kind = 'l';
            node.content = std::filesystem::read_symlink(path).string();
        } else if (S_ISREG(status.st_mode)) {
            node.kind = 'f';
            node.content = read_file(path.string());
        }
        nodes[name] = node;
    };
    add(root, ".");
    // The iterator does not descend through links to directories by default, so a link appears as
    // one node and a cycle of links cannot trap the walk.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        add(entry.path(), entry.path().lexically_relative(root).string());
    }
    return nodes;
}

// Puts the lowest byte first whatever the host's own byte order: 0x0102 gives the bytes 02 01 and
// six zeros.
std::string le64(uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return bytes;
}

BlobWriter::BlobWriter(std::string header) : bytes_(std::move(header)) {}

// Appends one file record: name, null byte, flags byte, eight-byte length, data. A file "a"
// holding "hi" takes 1 + 1 + 1 + 8 + 2 = 13 bytes. Neither name nor flags are checked, so a test
// can also write records that make no sense.
BlobWriter& BlobWriter::file(std::string_view name, std::string_view data, uint8_t flags) {
    bytes_.append(name);
    bytes_ += '\0';
    bytes_ += static_cast<char>(flags);
    bytes_ += le64(data.size());
    bytes_.append(data);
    return *this;
}

// Unlike a file record, this one has no length: the target ends at its null byte. The flags go in
// as passed, so whatever marks the record as a link has to be in them already.
BlobWriter& BlobWriter::link(std::string_view name, std::string_view target, uint8_t flags) {
    bytes_.append(name);
    bytes_ += '\0';
    bytes_ += static_cast<char>(flags);
    bytes_.append(target);
    bytes_ += '\0';
    return *this;
}

// The probe is read from disk once per test program and shared by all writers.
BlobWriter& BlobWriter::probe(std::string_view name) {
    static const std::string content = read_file(probe_path());
    return file(name, content, FLAG_EXECUTABLE);
}

BlobWriter& BlobWriter::raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
}

// Ends the records with a lone null byte, which stands where the next name would and so reads as
// an empty one. The length appended after it covers the header, the records and that byte but not
// its own eight: 10 bytes collected give a stored length of 11 and a blob of 19. The writer itself
// is unchanged.
std::string BlobWriter::finish() const {
    std::string blob = bytes_ + '\0';
    return blob + le64(blob.size());
}

// Only the exact value "1" turns compression on; "true" or "yes" leaves it off. The choice is made
// at the first call and holds for the whole run.
bool compressed_launchers() {
    static const bool compressed = [] {
        const char* setting = std::getenv("ONEFILE_TEST_COMPRESSED");
        return setting != nullptr && std::string_view(setting) == "1";
    }();
    return compressed;
}

// Leaves the blob beside the launcher as output.blob, so output should lie where an extra file
// does no harm. Returns output so that the call can be used directly as a launcher path.
std::string build_launcher(std::string_view blob, const std::string& output) {
    std::string blob_path = output + ".blob";
    write_file(blob_path, blob);
    // Unchecked: these tests feed launchers the damaged blobs that a checked build refuses;
    // a compressed launcher is made from a well-formed one.
    std::vector<std::string> args = {"build", compressed_launchers() ? "--compress" : "--no-check",
                                     "-o", output, blob_path};
    std::vector<std::string> target = target_args();
    args.insert(args.end(), target.begin(), target.end());
    run_onefile(args);
    return output;
}

std::string pack_launcher(const std::string& tree, const std::string& main_name,
                          const std::string& output) {
    std::vector<std::string> args = target_args();
    args.insert(args.begin(), "pack");
    if (compressed_launchers()) {
        args.push_back("--compress");
    }
    // These come last because "--" ends the options: a --compress or --target after it would be
    // taken for a path.
    args.insert(args.end(), {"--main", main_name, "-o", output, "--", tree});
    run_onefile(args);
    return output;
}

bool Outcome::exited() const {
    return WIFEXITED(status);
}

// Real exit codes lie between 0 and 255, so -1 cannot be mistaken for one and marks a process
// ended by a signal.
int Outcome::exit_code() const {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// No signal has the number 0, so 0 means that the process was not ended by one.
int Outcome::term_signal() const {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

std::string Outcome::describe() const {
    std::string how = exited() ? "exit code " + std::to_string(exit_code())
                               : "signal " + std::to_string(term_signal());
    return how + ", " + streams_for_message(*this);
}

// Starts the command and returns without waiting for it. The pipes and strings are made first,
// then the child is forked into start_program, and the parent keeps the read ends and a pidfd,
// which becomes readable when the child ends. pump() relies on these descriptors.
Process::Process(const Command& command) {
    int out[2];
    int err[2];
    // Stays -1 when no ready pipe is asked for; ready_fd_ then takes over that -1, which pump and
    // the destructor skip.
    int ready[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (command.ready_pipe && pipe2(ready, O_CLOEXEC) != 0)) {
        fail_errno("pipe2");
    }
    std::map<std::string, std::string> env = command.env;
    // The emulator's page size reaches every process the test starts, so that the
    // launcher's child runs with it too; read_report leaves it out again.
    if (const char* page_size = std::getenv(EMULATOR_PAGE_SIZE); page_size != nullptr) {
        // emplace does not replace an existing entry, so a page size that the command sets itself
        // wins over the one from the environment.
        env.emplace(EMULATOR_PAGE_SIZE, page_size);
    }
    std::vector<int> keep = command.inherited_fds;
    if (command.ready_pipe) {
        // The child inherits this descriptor under the same number, because start_program clears
        // its close-on-exec mark instead of copying it elsewhere.
        env["PROBE_READY_FD"] = std::to_string(ready[1]);
        keep.push_back(ready[1]);
    }

    // Everything the child needs is made before the fork.
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : env) {
        env_texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    // Pointers are taken only after env_texts has reached its final size; a later push_back could
    // move the strings and leave envp pointing at freed memory. The argument list below follows
    // the same order.
    for (auto& text : env_texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_texts = command.argv;
    std::string program = command.program;
    if (command.strace) {
        argv_texts = strace_argv(*command.strace, command);
        program = strace_path();
    }
    std::vector<char*> argv;
    for (auto& text : argv_texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : command.blocked_signals) {
        sigaddset(&mask, sig);
    }

    pid_ = fork();
    if (pid_ < 0) {
        fail_errno("fork");
    }
    // start_program does not return, so what follows runs in the parent alone.
    if (pid_ == 0) {
        start_program(command, program, argv.data(), envp.data(), out[1], err[1], keep, mask);
    }
    // Also made here, so that a signal to the group cannot come before the child has
    // made it; a failure means the child already has.
    setpgid(pid_, pid_);
    // While this process held a write end itself, reading the pipes would never reach end of file.
    close(out[1]);
    close(err[1]);
    if (command.ready_pipe) {
        close(ready[1]);
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
    ready_fd_ = ready[0];
    // drain reads until it is told that nothing is left, which needs non-blocking read ends. The
    // write ends are separate open files, so the child's own writes still block as usual.
    for (int fd : {out_fd_, err_fd_, ready_fd_}) {
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    // Called directly: this glibc's <sys/pidfd.h> declares pidfd_open without C linkage.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        // Saved because kill and waitpid may overwrite errno. The child is ended here because the
        // destructor does not run for an object whose constructor throws.
        int error = errno;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        errno = error;
        fail_errno("pidfd_open");
    }
}

Process::~Process() {
    if (pid_ > 0) {
        // Also ends what the process left running in its group, such as a probe.
        kill(-pid_, SIGKILL);
        // Follows the kill, since waiting for a process that still runs could block for good. One
        // that wait() has collected must not be waited for again.
        if (!collected_) {
            waitpid(pid_, nullptr, 0);
        }
    }
    for (int fd : {pidfd_, out_fd_, err_fd_, ready_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Waits once, until something happens or the deadline passes, and takes in whatever has arrived.
// It may also return early with nothing new, for example after an interrupting signal, so callers
// loop and check their own condition and the time.
void Process::pump(std::chrono::steady_clock::time_point deadline) {
    struct pollfd fds[4];
    int count = 0;
    // The pidfd stays readable once the process has ended; polling it further would make poll
    // return at once each time.
    if (!ended_) {
        fds[count++] = {pidfd_, POLLIN, 0};
    }
    for (int fd : {out_fd_, err_fd_, ready_fd_}) {
        if (fd >= 0) {
            fds[count++] = {fd, POLLIN, 0};
        }
    }
    if (poll(fds, static_cast<nfds_t>(count), milliseconds_until(deadline)) < 0) {
        if (errno != EINTR) {
            fail_errno("poll");
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        // Other events than POLLIN count too: when the last writer is gone poll may report just
        // POLLHUP, and drain then has to run to see the end of file.
        if (fds[i].revents == 0) {
            continue;
        }
        if (fds[i].fd == pidfd_) {
            ended_ = true;
        } else if (fds[i].fd == out_fd_) {
            drain(out_fd_, outcome_.out);
        } else if (fds[i].fd == err_fd_) {
            drain(err_fd_, outcome_.err);
        } else if (fds[i].fd == ready_fd_) {
            drain(ready_fd_, ready_text_);
        }
    }
}

// Returns true once the line "ready" has come through the ready pipe, however many pieces it
// arrives in. False comes early if there is no such pipe or its writers have closed it, otherwise
// at the limit; the process is left running. Output is collected meanwhile, so a full pipe cannot
// hold the process up.
bool Process::wait_ready(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ready_text_.find("ready\n") == std::string::npos) {
        if (ready_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pump(deadline);
    }
    return true;
}

// Reaches the one process and not its children. To be used before wait() has collected it, since
// the system may give the number to another process afterwards.
void Process::signal(int sig) const {
    if (kill(pid_, sig) != 0) {
        fail_errno("kill " + std::to_string(pid_));
    }
}

// The negative number addresses the whole process group, so children that stayed in it get the
// signal as well.
void Process::signal_group(int sig) const {
    if (kill(-pid_, sig) != 0) {
        fail_errno("kill -" + std::to_string(pid_));
    }
}

// Collects output until the process ends, then stores its status. Further calls return the stored
// outcome, since a process can be waited for just once. At the limit it kills the group and throws
// with the output so far, so a hanging program fails its test instead of blocking the run.
Outcome Process::wait(std::chrono::milliseconds limit) {
    if (collected_) {
        return outcome_;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // Set before the exception leaves, so that the destructor does not wait for the same
            // pid a second time.
            collected_ = true;
            fail("process " + std::to_string(pid_) + " still ran after " +
                 std::to_string(limit.count()) + " ms and was killed; " +
                 streams_for_message(outcome_));
        }
        pump(deadline);
    }
    // Does not block: the loop above ended because the pidfd reported that the process is over.
    if (waitpid(pid_, &outcome_.status, 0) != pid_) {
        fail_errno("waitpid");
    }
    collected_ = true;
    // What the process wrote is in the pipes now; whatever else still holds them open
    // (a child it left behind) is not waited for.
    for (int* fd : {&out_fd_, &err_fd_}) {
        if (*fd >= 0) {
            drain(*fd, fd == &out_fd_ ? outcome_.out : outcome_.err);
        }
    }
    return outcome_;
}

// The Process is destroyed on return, so whatever the command left running in its group is killed
// before the caller sees the outcome.
Outcome run(const Command& command) {
    Process process(command);
    return process.wait(command.timeout);
}

// The pid returned belongs to a process that is already collected: good for comparing with what
// was logged, not for sending signals.
RunResult run_with_pid(const Command& command) {
    Process process(command);
    Outcome outcome = process.wait(command.timeout);
    return {process.pid(), outcome};
}

// Testing for '=' right after the name keeps PATH from matching PATHS=x. The first match wins. A
// variable set to nothing gives an empty string, an absent one gives nullopt.
std::optional<std::string> ProbeReport::getenv(std::string_view name) const {
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// Drops the last component: /tmp/x/app gives /tmp/x.
std::string ProbeReport::exe_directory() const {
    return exe.substr(0, exe.rfind('/'));
}

// Turns a log into calls in the order in which they started, with signal deliveries among them. A
// missing log gives an empty list, the same as a log without calls. Interrupted calls are joined
// again, so callers can search a line for both arguments and result.
std::vector<TracedCall> read_strace_log(const std::string& path) {
    std::vector<TracedCall> calls;
    if (!path_exists(path)) {
        return calls;
    }
    // Lines are "[pid ]seconds.micros text"; with several processes, a call that another
    // line interrupted ends "<unfinished ...>" and goes on in "<... name resumed>...".
    std::map<pid_t, size_t> unfinished;
    std::istringstream lines(read_file(path));
    for (std::string text; std::getline(lines, text);) {
        std::istringstream fields(text);
        TracedCall call;
        std::string first;
        fields >> first;
        std::string time = first;
        // A time stamp contains a dot and a pid does not, which tells the two line forms apart.
        // Without a pid field, call.pid keeps its initial value.
        if (first.find('.') == std::string::npos) {
            call.pid = std::stoi(first);
            fields >> time;
        }
        size_t dot = time.find('.');
        if (dot == std::string::npos) {
            continue;
        }
        // Relies on strace printing six digits after the dot: 12.000345 becomes 12 * 1000000 + 345
        // = 12000345.
        call.time_us = std::stoll(time.substr(0, dot)) * 1000000 + std::stoll(time.substr(dot + 1));
        std::string rest;
        std::getline(fields >> std::ws, rest);
        if (rest.rfind("<... ", 0) == 0) {
            auto open_call = unfinished.find(call.pid);
            if (open_call != unfinished.end()) {
                // Joins both halves in the place of the first: "close(5 <unfinished ...>" and
                // "<... close resumed>) = 0" become "close(5) = 0". The entry keeps the time at
                // which the call began.
                std::string& line = calls[open_call->second].line;
                line.erase(line.size() - std::string(" <unfinished ...>").size());
                line += rest.substr(rest.find("resumed>") + std::string("resumed>").size());
                unfinished.erase(open_call);
            }
            continue;
        }
        // A delivery looks like "--- SIGTERM {...} ---"; the word from position 4 up to the next
        // blank becomes the name, here SIGTERM.
        if (rest.rfind("--- SIG", 0) == 0) {
            call.name = rest.substr(4, rest.find(' ', 4) - 4);
            call.line = rest;
            call.delivery = true;
            calls.push_back(call);
            continue;
        }
        size_t paren = rest.find('(');
        if (paren == std::string::npos) {
            continue; // exits
        }
        call.name = rest.substr(0, paren);
        call.line = rest;
        if (rest.size() >= 17 && rest.compare(rest.size() - 17, 17, " <unfinished ...>") == 0) {
            // Holds the index that the push_back below will give this call. An index stays right
            // when the vector grows, where a pointer would not. The 17 above is the length of "
            // <unfinished ...>" with its leading blank.
            unfinished[call.pid] = calls.size();
        }
        calls.push_back(call);
    }
    return calls;
}

// Returns calls.size() when the signal was not delivered, so the result also serves as the end of
// a loop. sigabbrev_np gives TERM for SIGTERM, hence the prefix.
size_t first_delivery(const std::vector<TracedCall>& calls, int sig) {
    const std::string sig_name = std::string("SIG") + sigabbrev_np(sig);
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].delivery && calls[i].name == sig_name) {
            return i;
        }
    }
    return calls.size();
}

// Sums up the writes that started before the first delivery of sig, or in the whole log if it was
// not delivered. The line write(3, "ab", 2) = 2 (DELAYED) adds one write, one delayed write and 2
// bytes.
WritesBefore writes_before_delivery(const std::vector<TracedCall>& calls, int sig) {
    WritesBefore before;
    size_t delivery = first_delivery(calls, sig);
    before.delivered = delivery < calls.size();
    for (size_t i = 0; i < delivery; ++i) {
        const std::string& line = calls[i].line;
        // Searches from the end because the written data, quoted in the line, may itself contain "
        // = ".
        size_t result = line.rfind(" = ");
        // A file that lies in several frames of a compressed payload is written by
        // position, its pieces on several threads.
        bool is_write = calls[i].name == "write" || calls[i].name == "pwrite64";
        // Descriptors up to 2 are the standard streams, so messages do not count as written files.
        // The name is tested first, as the argument of another call need not be a number and
        // std::stoi would throw.
        if (!is_write || std::stoi(line.substr(line.find('(') + 1)) <= 2 ||
            result == std::string::npos) {
            continue;
        }
        before.writes++;
        before.delayed += line.ends_with(" (DELAYED)");
        // A failed write shows -1 and counts as a write but adds no bytes. strtoull stops at the
        // first character that is no digit, so a trailing remark does no harm.
        if (line.compare(result + 3, 1, "-") != 0) {
            before.bytes += std::strtoull(line.c_str() + result + 3, nullptr, 10);
        }
    }
    return before;
}

// Wall clock time in microseconds, the same scale as TracedCall::time_us, so a moment noted by a
// test can be placed among traced calls.
int64_t realtime_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Replays the log up to the first writev on standard error, which it takes for the launcher's
// message, and tells what the latest mkdir or rmdir on a path containing "/onefile_" had led to by
// then. This shows whether cleaning up came before or after the message.
std::string unpack_directory_at_message(const std::vector<TracedCall>& calls) {
    std::string state = "never made";
    for (const auto& call : calls) {
        if (call.name == "writev" && call.line.rfind("writev(2,", 0) == 0) {
            return state;
        }
        if (call.line.find("/onefile_") == std::string::npos) {
            continue;
        }
        if (call.name == "mkdir") {
            state = "present";
        } else if (call.name == "rmdir") {
            state = "removed";
        }
    }
    return "no message";
}

// Reads one "key value" pair per line. Repeated argv and env lines build lists in their order, fd
// and disposition lines fill maps, and unknown keys are passed over. The report counts only if it
// has an "end" line, so one cut short is refused instead of showing up as missing values.
ProbeReport read_report(const std::string& path) {
    std::istringstream lines(read_file(path));
    ProbeReport report;
    bool complete = false;
    for (std::string line; std::getline(lines, line);) {
        auto [key, raw_value] = split_first(line);
        std::string value = unescape(raw_value);
        if (key == "pid") {
            report.pid = std::stoi(value);
        } else if (key == "ppid") {
            report.ppid = std::stoi(value);
        } else if (key == "pgid") {
            report.pgid = std::stoi(value);
        } else if (key == "sid") {
            report.sid = std::stoi(value);
        } else if (key == "argv") {
            report.argv.push_back(value);
        } else if (key == "env") {
            // Leaves out what the Process constructor may have added, so that tests compare the
            // environment they set up themselves.
            if (!value.starts_with(std::string(EMULATOR_PAGE_SIZE) + "=")) {
                report.env.push_back(value);
            }
        } else if (key == "cwd") {
            report.cwd = value;
        } else if (key == "exe") {
            report.exe = value;
        } else if (key == "fd") {
            // Split before unescaping: the target may hold blanks.
            auto [number, target] = split_first(raw_value);
            report.fds[std::stoi(number)] = unescape(target);
        } else if (key == "umask") {
            // The mask is written in octal: 022 is read as 18.
            report.umask = static_cast<mode_t>(std::stoul(value, nullptr, 8));
        } else if (key == "blocked") {
            std::istringstream numbers(value);
            for (int number; numbers >> number;) {
                report.blocked.insert(number);
            }
        } else if (key == "disposition") {
            auto [name, disposition] = split_first(value);
            report.dispositions[name] = disposition;
        } else if (key == "nofile") {
            auto [soft, hard] = split_first(value);
            report.nofile_soft = std::stoull(soft);
            report.nofile_hard = std::stoull(hard);
        } else if (key == "core") {
            // Read as a signed number so that -1 converts to the largest rlim_t, which is
            // RLIM_INFINITY; a plain number converts unchanged.
            report.core_soft = static_cast<rlim_t>(std::stoll(value));
        } else if (key == "pagesize") {
            report.page_size = std::stol(value);
        } else if (key == "end") {
            complete = true;
        }
    }
    if (!complete) {
        fail("incomplete probe report " + path);
    }
    return report;
}

// Returns the first section of that name or null. The pointer leads into this object's own list
// and is good only while that list lives unchanged.
const ElfFacts::Section* ElfFacts::section(std::string_view name) const {
    for (const auto& entry : sections) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// Collects segments, sections and needed libraries from the file's bytes. Structures are fetched
// through read_at, so a truncated file ends in an exception and not in a read past the image.
ElfFacts read_elf(const std::string& path) {
    std::string image = read_file(path);
    auto header = read_at<Elf64_Ehdr>(image, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        fail(path + " is no 64-bit little-endian ELF file");
    }
    ElfFacts facts;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        // Steps by the entry size that the header states, as the format allows it to differ from
        // the size of the structure.
        auto segment = read_at<Elf64_Phdr>(image, header.e_phoff + i * header.e_phentsize);
        facts.segments.push_back({segment.p_type, segment.p_flags, segment.p_offset,
                                  segment.p_vaddr, segment.p_filesz, segment.p_memsz});
    }
    std::vector<Elf64_Shdr> headers;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        headers.push_back(read_at<Elf64_Shdr>(image, header.e_shoff + i * header.e_shentsize));
    }
    // Reads the name at offset in a string table. It ends at the first null byte, or at the end of
    // the image if none follows, where c_str() supplies one.
    auto string_at = [&](const Elf64_Shdr& table, uint64_t offset) {
        if (offset >= table.sh_size || table.sh_offset + table.sh_size > image.size()) {
            fail("string beyond its table in " + path);
        }
        return std::string(image.c_str() + table.sh_offset + offset);
    };
    // Also refuses a file without section headers: the list is then empty and even index 0 lies
    // outside it.
    if (header.e_shstrndx >= headers.size()) {
        fail("no section name table in " + path);
    }
    for (const auto& section : headers) {
        facts.sections.push_back({string_at(headers[header.e_shstrndx], section.sh_name),
                                  section.sh_addr, section.sh_offset, section.sh_size,
                                  section.sh_flags});
        // For a dynamic section, sh_link is the index of the string table that holds its library
        // names, so an index out of range leaves nothing to look them up in.
        if (section.sh_type != SHT_DYNAMIC || section.sh_link >= headers.size()) {
            continue;
        }
        for (uint64_t offset = 0; offset + sizeof(Elf64_Dyn) <= section.sh_size;
             offset += sizeof(Elf64_Dyn)) {
            auto entry = read_at<Elf64_Dyn>(image, section.sh_offset + offset);
            // DT_NULL ends the list; the section may go on with unused entries.
            if (entry.d_tag == DT_NULL) {
                break;
            }
            if (entry.d_tag == DT_NEEDED) {
                facts.needed.push_back(string_at(headers[section.sh_link], entry.d_un.d_val));
            }
        }
    }
    return facts;
}

// Tells whether pid still runs, from its entry in /proc. A zombie counts as gone: it has ended,
// and its entry stays just until its parent collects it.
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) {
        return false;
    }
    // The state follows the command name, which is in parentheses and may hold anything.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return false;
    }
    // The state is one blank after the parenthesis: in "42 (a) b) S 1" the last ')' is found and
    // the letter two places on is S.
    char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
    return poll_until([pid] { return !process_alive(pid); }, limit);
}

bool wait_for_path(const std::string& path, std::chrono::milliseconds limit) {
    return poll_until([&path] { return path_exists(path); }, limit);
}

// Waits for a regular file with content somewhere below directory, a sign that writing is under
// way. Empty files do not count, since a file exists before its first byte arrives.
bool wait_for_written_file(const std::string& directory, std::chrono::milliseconds limit) {
    auto written = [&directory] {
        // The tree changes under the walk: whatever cannot be read is passed over.
        std::error_code error;
        // Uses the forms that report through error instead of throwing. An error ends this walk
        // only; poll_until starts a new one a few milliseconds later.
        for (std::filesystem::recursive_directory_iterator it(directory, error), end;
             !error && it != end; it.increment(error)) {
            std::error_code status_error;
            // The check of status_error is needed because file_size returns the largest possible
            // value on failure, which would pass the test for more than zero.
            if (it->is_regular_file(status_error) && it->file_size(status_error) > 0 &&
                !status_error) {
                return true;
            }
        }
        return false;
    };
    return poll_until(written, limit);
}

// Narrows the calling thread to at most count of the cores it may use; processes started from it
// inherit this. count must be at least 1, because the kernel refuses an empty set.
CoreLimit::CoreLimit(int count) {
    sched_getaffinity(0, sizeof original_, &original_);
    cpu_set_t limited;
    CPU_ZERO(&limited);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; cpu++) {
        // Picks among the cores allowed now, which need not begin at 0: with cores 4 to 7 allowed,
        // a count of 2 takes 4 and 5.
        if (CPU_ISSET(cpu, &original_)) {
            CPU_SET(cpu, &limited);
            taken++;
        }
    }
    sched_setaffinity(0, sizeof limited, &limited);
}

// Restores the set saved by the constructor. It acts on the calling thread, so the object should
// be destroyed on the thread that made it.
CoreLimit::~CoreLimit() {
    sched_setaffinity(0, sizeof original_, &original_);
}

// Sorts the options into mount flags and text for tmpfs: "noexec,size=1m" sets MS_NOEXEC and
// passes on "size=1m". A failed mount does not throw; its reason is kept in error_, so the test
// can decide what to do without the mount.
TmpfsMount::TmpfsMount(const std::string& path, const std::string& options) : path_(path) {
    unsigned long flags = MS_NOSUID | MS_NODEV;
    std::string data;
    std::istringstream parts(options);
    for (std::string part; std::getline(parts, part, ',');) {
        if (part == "noexec") {
            flags |= MS_NOEXEC;
        } else if (part == "ro") {
            flags |= MS_RDONLY;
        } else {
            data += (data.empty() ? "" : ",") + part;
        }
    }
    if (mount("tmpfs", path.c_str(), "tmpfs", flags, data.c_str()) != 0) {
        error_ = "mount -t tmpfs -o " + options + " " + path + ": " + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
    // Detaching works even while a process still uses the mount. The failure is recorded rather
    // than thrown, because an exception leaving a destructor ends the program.
    if (mounted_ && umount2(path_.c_str(), MNT_DETACH) != 0) {
        ADD_FAILURE() << "cannot unmount " << path_ << ": " << std::strerror(errno);
    }
}

namespace {

// Where qemu-user itself keeps a test from seeing what it checks, on every emulated
// target: the test of that name is skipped there, with the reason, and runs natively
// only. The reasons complete "under qemu-user, the emulator ...".
struct NativeOnly {
    // Suite and test joined by a dot, the form that LauncherTest::SetUp builds for the running
    // test.
    const char* name;
    const char* reason;
};
constexpr char QEMU_SIGNAL_LINE[] =
    "prints its own line (\"qemu: uncaught target signal N ...\") on standard error when its "
    "program ends by a signal";
constexpr char QEMU_UNDER_STRACE[] =
    "is what strace traces: the faults go into the emulator's own system calls, not the "
    "launcher's";
constexpr char QEMU_SIGNAL_DISPOSITIONS[] =
    "catches every signal in the host process, so a program neither sees the dispositions "
    "it was started with nor hands an ignored one on across exec";
// Names are compared exactly, so a test that is renamed needs its new name here, or it runs under
// the emulator again.
const NativeOnly NATIVE_ONLY[] = {
    {"ChildTest.LauncherHandsOnHowTheChildEnded", QEMU_SIGNAL_LINE},
    {"TerminationTest.RunEndsAsTheApplicationEndedOrByTheSignalItWasAskedToStopWith",
     QEMU_SIGNAL_LINE},
    {"UnpackTest.EntryPathOf4095BytesIsWrittenAndOneOf4096AbortsBeforeAnythingIsMade",
     QEMU_SIGNAL_LINE},
    {"ChildTest.FailedLaunchIsReportedWithTheSystemsTextAndLeavesNothing", QEMU_UNDER_STRACE},
    {"ChildTest.TerminationSignalBeforeTheExecEndsTheChildProcessByDefault", QEMU_UNDER_STRACE},
    {"UnpackTest.ModeThatCannotBeReadOrSetIsReportedAndTheRunGoesOn", QEMU_UNDER_STRACE},
    {"UnpackTest.FailedUnpackingIsReportedThenRemovesWhatWasWritten", QEMU_UNDER_STRACE},
    {"TerminationTest.RequestBeforeTheForkEndsTheRunByItsSignal", QEMU_UNDER_STRACE},
    {"ChildTest.ChildStartsWithTheSignalStateTheLauncherWasGiven", QEMU_SIGNAL_DISPOSITIONS},
    {"ChildTest.IgnoredTerminationSignalsStayIgnoredInBothProcesses", QEMU_SIGNAL_DISPOSITIONS},
    {"TerminationTest.FirstProcessOfAPidNamespaceExitsWith128PlusTheSignal",
     "ends a program by raising its signal and then waits for it forever, and the first "
     "process of a PID namespace ignores that signal"},
    {"EnvironmentTest.WithoutProcTheRunStopsBeforeAnythingIsWritten",
     "answers /proc/self/exe itself, so the launcher finds its path without /proc"},
};

// Returns why the emulator cannot run this target's programs; empty when it can.
std::string emulator_problem() {
    const std::string entry = "/proc/sys/fs/binfmt_misc/qemu-" + target_arch();
    std::ifstream status(entry);
    std::string first;
    if (!status || !std::getline(status, first)) {
        return entry + " is missing: qemu-user is not registered in binfmt_misc (see what " +
               target_arch() + ".register_emulator says)";
    }
    // The first line of a binfmt_misc entry gives its state, so an entry that is registered but
    // switched off is reported as "disabled".
    if (first != "enabled") {
        return entry + " is " + first;
    }
    return "";
}

} // namespace

// Runs before each test body. For a native target it does nothing; for an emulated one it skips
// the test if the emulator is not set up or the test is listed in NATIVE_ONLY. GTEST_SKIP returns
// from this function and keeps the body from running.
void LauncherTest::SetUp() {
    if (!emulated_target()) {
        return;
    }
    // Looked up once per test program, so later tests are skipped for the same reason without
    // reading /proc again.
    static const std::string problem = emulator_problem();
    if (!problem.empty()) {
        GTEST_SKIP() << "cannot run " << target_arch() << " programs: " << problem;
    }
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (const NativeOnly& native : NATIVE_ONLY) {
        if (name == native.name) {
            GTEST_SKIP() << "native only: under qemu-user, the emulator " << native.reason;
        }
    }
}

// Both paths are built from root_, which therefore has to be initialised before them. Launchers
// and blobs go to the work directory, apart from tmpdir_, so that they do not show up in
// tmpdir_leftovers().
LauncherTest::LauncherTest() : tmpdir_(root_ / "tmp"), work_(root_ / "work") {
    make_directory(tmpdir_, 0700);
    make_directory(work_, 0755);
}

// Only forms the path; nothing is created.
std::string LauncherTest::work(std::string_view name) const {
    return work_ + "/" + std::string(name);
}

// Argument 0 is the program's path, as strace_argv demands. TMPDIR is the one variable set here:
// the test's own environment is not handed on, so a test adds what else its launcher needs.
Command LauncherTest::launcher_command(const std::string& launcher,
                                       const std::vector<std::string>& args) const {
    Command command;
    command.program = launcher;
    command.argv = {launcher};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = {{"TMPDIR", tmpdir_}};
    return command;
}

// Builds the smallest useful launcher: a blob whose single record is the probe program.
std::string LauncherTest::build_probe_launcher(const std::string& name) const {
    return build_launcher(BlobWriter().probe().finish(), work(name));
}

// An empty list after a run means that the launcher removed what it unpacked.
std::vector<std::string> LauncherTest::tmpdir_leftovers() const {
    return list_directory(tmpdir_);
}

} // namespace e2e
