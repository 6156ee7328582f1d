/*
 * Makes a launcher by including the blob in a generated assembler file and letting the system's
 * compiler driver link it with the prebuilt runtime. link_launcher leads: it checks the blob,
 * writes the assembler file into the work directory, derives a build id from the inputs, and has
 * run_compiler link to a temporary path. The output is committed only after the driver exits with
 * status 0; otherwise its log is copied to standard error. The find functions locate the runtime
 * files relative to the running executable.
 */
#include "pack/launcher_link.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "pack/content_hash.h"
#include "pack/output_file.h"
#include "pack/pack_error.h"
#include "payload/blob_format.h"

extern char** environ;

namespace {

void check_readable_file(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type is
    // checked afterwards.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw PackError(path, error_text(errno));
    struct stat st;
    int stat_result = fstat(fd, &st);
    // Saved at once, because close may overwrite errno.
    int saved_errno = errno;
    close(fd);
    if (stat_result != 0)
        throw PackError(path, error_text(saved_errno));
    if (!S_ISREG(st.st_mode))
        throw PackError(path, "not a regular file");
}

void write_assembler_file(const std::string& path, const std::string& blob_path) {
    std::ofstream out(path, std::ios::binary);
    // The section is allocated but not writable, so the blob lands in a read-only
    // segment; the two symbols bracket it for the launcher's reader.
    out << ".section " << PAYLOAD_SECTION_NAME << ",\"a\"\n"
        << ".globl onefile_payload_data\n"
        << "onefile_payload_data:\n"
        << ".incbin \"" << assembler_string(blob_path) << "\"\n"
        << ".globl onefile_payload_data_end\n"
        << "onefile_payload_data_end:\n"
        << ".section .note.GNU-stack,\"\",@progbits\n";
    // Closing flushes the buffered text, so a write that fails late, as on a full disk, is still
    // seen by the test below.
    out.close();
    if (!out)
        throw PackError(path, "cannot be written");
}

void copy_to_stderr(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fwrite(text.data(), 1, text.size(), stderr);
}

// Runs argv with standard input from /dev/null and both output streams into log_path,
// and returns its wait status. Throws PackError naming out when it cannot be started.
int run_compiler(const std::vector<std::string>& argv, const std::string& log_path,
                 const std::string& out) {
    // The pointers borrow the strings of argv, which must stay unchanged until the spawn. The list
    // ends with the null pointer that exec requires.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actions_guard(
        &actions, posix_spawn_file_actions_destroy);
    // The actions run in the order they are added. Standard output is opened on the log before it
    // is duplicated, so both streams share one file offset and do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    // Termination signals stay blocked from the spawn until the child is recorded, so
    // the cleanup handler never misses a linker that is writing the output; the child
    // itself starts with them unblocked.
    sigset_t termination, previous;
    sigemptyset(&termination);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&termination, signal_number);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributes_guard(
        &attributes, posix_spawnattr_destroy);
    // This call fills previous, which becomes the child's signal mask below, so it has to come
    // first.
    sigprocmask(SIG_BLOCK, &termination, &previous);
    posix_spawnattr_setsigmask(&attributes, &previous);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    pid_t child;
    // posix_spawnp looks argv's first word up in PATH and returns the error number instead of
    // setting errno.
    int spawn_error = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
    if (spawn_error == 0)
        set_cleanup_child(child);
    // A termination signal that arrived meanwhile is delivered here, after the child has been
    // recorded.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (spawn_error != 0)
        throw PackError(out, "cannot run the compiler driver '" + argv[0] +
                                 "': " + error_text(spawn_error));

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            int saved_errno = errno;
            set_cleanup_child(0);
            throw PackError(out, "waiting for the compiler driver: " + error_text(saved_errno));
        }
    }
    // Once the child has been waited for, its process ID can be given to another process, so the
    // record must not outlive it.
    set_cleanup_child(0);
    return status;
}

} // namespace

std::string find_cli_path() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw PackError("/proc/self/exe", error.message());
    return self.string();
}

// Goes up two levels: /usr/bin/onefile gives /usr/lib/onefile.
std::string find_runtime_dir() {
    std::filesystem::path self = find_cli_path();
    return (self.parent_path().parent_path() / "lib" / "onefile").string();
}

RuntimeFiles find_runtime_files(const std::string& runtime_dir) {
    RuntimeFiles files{runtime_dir + "/onefile_main.o", runtime_dir + "/libonefile_runtime.a",
                       runtime_dir + "/libz.a"};
    for (const std::string* path : {&files.main_object, &files.archive, &files.zlib})
        check_readable_file(*path);
    return files;
}

// Quotes have no meaning here: a CXX of "ccache g++" gives two words, and a path that contains a
// blank is split as well. A CXX that is empty or all blanks falls back to c++.
std::vector<std::string> compiler_command() {
    std::vector<std::string> words;
    const char* cxx = getenv("CXX");
    std::string text = cxx != nullptr ? cxx : "";
    size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", pos);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    if (words.empty())
        words.push_back("c++");
    return words;
}

std::string assembler_string(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes.
        // As unsigned values they are copied as they are.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            // Always three digits, so that a digit that follows in the text is not read as part of
            // the escape: a newline before "7" becomes \0127.
            snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

void link_launcher(const std::string& blob_path, const std::string& out,
                   const RuntimeFiles& runtime, WorkDirectory& work) {
    check_readable_file(blob_path);
    std::string assembler_path = work.file("payload.s");
    // An absolute path makes .incbin independent of the directories that the assembler searches.
    write_assembler_file(assembler_path, std::filesystem::absolute(blob_path).string());
    std::string log_path = work.file("compiler.log");

    OutputFile output(out);
    std::vector<std::string> argv = compiler_command();
    std::string driver = argv[0];
    // Only libc is left as a shared dependency: libgcc is static, and --as-needed
    // drops the C++ libraries that the driver adds but the runtime never uses.
    const std::vector<std::string> options = {"-static-libgcc", "-Wl,--as-needed",
                                              "-Wl,--gc-sections", "-s"};
    // -s and a build id hashed from the inputs keep paths and times of this run out of
    // the output; the driver's words and options are part of the hash, the temporary
    // paths are not.
    std::vector<std::string> hashed_command = argv;
    hashed_command.insert(hashed_command.end(), options.begin(), options.end());
    std::string build_id = launcher_build_id(
        {blob_path, runtime.main_object, runtime.archive, runtime.zlib}, hashed_command);

    // A linker takes archives in the order given, so each has to come after the files that need
    // its symbols.
    for (const std::string& arg : {std::string("-o"), output.temp_path(), assembler_path,
                                   runtime.main_object, runtime.archive, runtime.zlib})
        argv.push_back(arg);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-Wl,--build-id=0x" + build_id);

    int status = run_compiler(argv, log_path, out);
    // An exit status exists only for a process that exited by itself, so WIFEXITED is asked first;
    // the message makes the same distinction.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        copy_to_stderr(log_path);
        std::string how = WIFEXITED(status)
                              ? "exited with status " + std::to_string(WEXITSTATUS(status))
                              : "was killed by signal " + std::to_string(WTERMSIG(status));
        throw PackError(out, "linking failed: " + driver + " " + how);
    }
    output.commit(0755);
}
