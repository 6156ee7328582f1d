#include "pack/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "pack/file_io.h"
#include "pack/pack_error.h"
#include "pack/text_quoting.h"

namespace {

// The handler may only read plain static storage, so the paths that it removes live
// in fixed slots, each marked in use only after its text is complete.
constexpr int CLEANUP_SLOTS = 16;
char cleanup_paths[CLEANUP_SLOTS][PATH_MAX];
volatile sig_atomic_t cleanup_slot_used[CLEANUP_SLOTS];

// Returns the slot that now holds path, or -1 when none is free or the path does not
// fit; such a path is then only removed on the ordinary failure paths.
int register_cleanup_path(const std::string& path) {
    if (path.size() >= PATH_MAX)
        return -1;
    for (int slot = 0; slot < CLEANUP_SLOTS; slot++) {
        if (cleanup_slot_used[slot])
            continue;
        memcpy(cleanup_paths[slot], path.c_str(), path.size() + 1);
        cleanup_slot_used[slot] = 1;
        return slot;
    }
    return -1;
}

void unregister_cleanup_path(int slot) {
    if (slot >= 0)
        cleanup_slot_used[slot] = 0;
}

void on_ending_signal(int signal_number) {
    int saved_errno = errno;
    for (int slot = 0; slot < CLEANUP_SLOTS; slot++)
        if (cleanup_slot_used[slot])
            unlink(cleanup_paths[slot]);
    // Blocked while the handler runs, the signal is delivered again with its default
    // action as soon as the handler returns; a fault recurs at the same instruction.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    errno = saved_errno;
}

// True for the signals whose default action neither ends nor stops the process, and for
// those that cannot be caught.
bool leaves_the_process_running(int signal_number) {
    switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
        return true;
    default:
        return false;
    }
}

// Blocks every signal for the lifetime of the object, so that a temporary file and its
// cleanup slot come into being together.
class SignalBlock {
  public:
    SignalBlock() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalBlock() {
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    sigset_t saved_;
};

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Returns the absolute path of path's directory with every link in it resolved, and
// path's last component after it. Throws PackError naming name when the directory is
// not there, saying so.
std::string canonical_path(const std::string& path, const std::string& name) {
    std::string directory;
    try {
        directory = real_path(directory_of(path), name);
    } catch (const PackError& error) {
        if (error.reason() != error_text(ENOENT))
            throw;
        throw PackError(name, "its directory " + quote_name(directory_of(path), true) +
                                  " does not exist (" + error.reason() + ")");
    }
    std::string base = path.substr(path.rfind('/') + 1);
    return directory == "/" ? "/" + base : directory + "/" + base;
}

// Throws unless st describes a regular file.
void refuse_unless_regular(const struct stat& st, const std::string& name, const char* before) {
    if (!S_ISREG(st.st_mode))
        throw PackError(name, std::string(before) + describe_file_type(st.st_mode) +
                                  ", not a regular file");
}

// Refuses a target in one of the kernel's own file systems (/proc, /sys, …), whose
// files look regular but can be neither made beside nor replaced.
void refuse_kernel_file_system(const std::string& target, const std::string& name) {
    struct statfs file_system;
    if (statfs(directory_of(target).c_str(), &file_system) != 0)
        return;
    const char* what = nullptr;
    switch (file_system.f_type) {
    case PROC_SUPER_MAGIC:
        what = "proc";
        break;
    case SYSFS_MAGIC:
        what = "sysfs";
        break;
    case DEBUGFS_MAGIC:
        what = "debugfs";
        break;
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
        what = "cgroup";
        break;
    default:
        return;
    }
    throw PackError(name, std::string("lies in the kernel's ") + what +
                              " file system, where no output file can be made");
}

} // namespace

void install_cleanup_on_signal() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_ending_signal;
    sigfillset(&action.sa_mask);
    for (int signal_number = 1; signal_number <= SIGRTMAX; signal_number++) {
        if (leaves_the_process_running(signal_number))
            continue;
        struct sigaction current;
        // Numbers that the C library keeps for itself fail here and are left alone.
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            continue;
        sigaction(signal_number, &action, nullptr);
    }
}

OutputPath resolve_output(const std::string& name) {
    OutputPath output;
    output.name = name;
    struct stat st;
    if (!name.empty() && name.back() == '/') {
        if (stat(name.c_str(), &st) == 0)
            refuse_unless_regular(st, name, "is ");
        throw PackError(name, "names a directory, not a file");
    }
    if (lstat(name.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw PackError(name, error_text(errno));
        output.target = canonical_path(name, name);
        refuse_kernel_file_system(output.target, name);
        return output;
    }
    if (S_ISLNK(st.st_mode)) {
        if (stat(name.c_str(), &st) != 0) {
            if (errno == ENOENT)
                throw PackError(name, "is a symbolic link that leads to nothing; an output is "
                                      "written through a link only onto an existing file");
            throw PackError(name, error_text(errno));
        }
        refuse_unless_regular(st, name, "is a symbolic link to ");
        output.target = real_path(name, name);
    } else {
        refuse_unless_regular(st, name, "is ");
        output.target = canonical_path(name, name);
    }
    refuse_kernel_file_system(output.target, name);
    output.exists = true;
    output.device = st.st_dev;
    output.inode = st.st_ino;
    return output;
}

OutputFile::OutputFile(const OutputPath& output) : name_(output.name), target_(output.target) {
    std::string name_template = directory_of(target_) + "/.onefile-XXXXXX";
    SignalBlock block;
    fd_ = mkostemp(name_template.data(), O_CLOEXEC);
    if (fd_ < 0)
        throw PackError(name_, error_text(errno));
    temp_path_ = name_template;
    slot_ = register_cleanup_path(temp_path_);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0)
        close(fd_);
    if (!committed_)
        unlink(temp_path_.c_str());
    unregister_cleanup_path(slot_);
}

void OutputFile::commit(mode_t mode) {
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        throw PackError(name_, error_text(errno));
    // The target was checked when the output was resolved; this narrows the time in which
    // a directory or a device could take its place and be replaced by the rename.
    struct stat st;
    if (lstat(target_.c_str(), &st) == 0)
        refuse_unless_regular(st, name_, "is now ");
    if (chmod(temp_path_.c_str(), mode) != 0 || rename(temp_path_.c_str(), target_.c_str()) != 0)
        throw PackError(name_, error_text(errno));
    committed_ = true;
}
