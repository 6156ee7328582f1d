#include "pack/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pack/pack_error.h"

namespace {

// The handler may only read plain static storage, so the paths that it removes live
// in fixed slots, each marked in use only after its text is complete.
constexpr int CLEANUP_SLOTS = 16;
char cleanup_paths[CLEANUP_SLOTS][PATH_MAX];
volatile sig_atomic_t cleanup_slot_used[CLEANUP_SLOTS];

const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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

void on_termination_signal(int signal_number) {
    int saved_errno = errno;
    for (int slot = 0; slot < CLEANUP_SLOTS; slot++)
        if (cleanup_slot_used[slot])
            unlink(cleanup_paths[slot]);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    errno = saved_errno;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

void install_cleanup_on_signal() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : CLEANUP_SIGNALS)
        sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : CLEANUP_SIGNALS)
        sigaction(signal_number, &action, nullptr);
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    std::string name_template = directory_of(path) + "/.onefile-XXXXXX";
    fd_ = mkostemp(name_template.data(), O_CLOEXEC);
    if (fd_ < 0)
        throw PackError(path, error_text(errno));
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
        throw PackError(path_, error_text(errno));
    if (chmod(temp_path_.c_str(), mode) != 0 || rename(temp_path_.c_str(), path_.c_str()) != 0)
        throw PackError(path_, error_text(errno));
    committed_ = true;
}
