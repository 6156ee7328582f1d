#include "child/reclaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "child/remove_tree.h"
#include "payload/unpack.h"
#include "support/bounded.h"
#include "support/threads.h"

// The reclaiming runs beside the application, on a thread of its own: the main thread
// stays in its wait, so termination signals are acted on as promptly as ever, and the
// child's end only has to stop the walk at its next entry, a few microseconds away,
// instead of waiting for a whole tree to go.
static pthread_t reclaim_thread;
static bool reclaiming;
// When the walk must stop, on the monotonic clock, in nanoseconds; 0 while it may go on.
static int64_t stop_at_ns;
static char reclaim_parent[PATH_BUFFER_SIZE];
static const char* reclaim_own_name;
// The walk recurses once per directory level, with a small buffer on each.
constexpr size_t RECLAIM_STACK_SIZE = 8 << 20;
// The work may go on this long after the run's own tree is removed, which it overlaps.
// None: the look through a TMPDIR of 10,000 entries alone takes milliseconds, which a
// run whose application ends at once would feel; what is left goes to the next run.
constexpr int64_t RECLAIM_FINISH_BUDGET_NS = 0;
constexpr size_t LISTING_BUFFER_SIZE = 4096;
constexpr size_t UNPACK_TIME_DIGITS = 6;
constexpr size_t UNPACK_TOKEN_LENGTH = 11;

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

static bool is_token_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool is_unpack_directory_name(const char* name) {
    constexpr char PREFIX[] = "onefile_";
    if (strncmp(name, PREFIX, sizeof PREFIX - 1) != 0)
        return false;
    const char* at = name + sizeof PREFIX - 1;
    const char* digits = at;
    while (is_digit(*at))
        at++;
    if (at == digits || *at++ != '_')
        return false;
    for (size_t i = 0; i < UNPACK_TIME_DIGITS; i++) {
        if (!is_digit(*at++))
            return false;
    }
    if (*at++ != '_')
        return false;
    for (size_t i = 0; i < UNPACK_TOKEN_LENGTH; i++) {
        if (!is_token_char(*at++))
            return false;
    }
    return *at == '\0';
}

// True when status is of a directory that a dead or live run of this user made on the
// temporary directory's file system: a mount on a name of the form is not the runs'.
static bool is_marked_run_directory(const struct stat& status, dev_t device) {
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && status.st_dev == device &&
           (status.st_mode & LIVE_RUN_MARK) != 0;
}

// Removes the directory name below parent_fd when it is a dead run's. Returns true when
// it was removed whole.
static bool reclaim_one(int parent_fd, const char* parent, const char* name, dev_t device,
                        bool (*should_stop)()) {
    struct stat seen;
    if (fstatat(parent_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !is_marked_run_directory(seen, device))
        return false;
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The mark is looked at again once the lock is held: a run sets it only while it
    // holds the lock, so a marked directory whose lock is free is a dead run's. The
    // same directory must still lie under the name, for the removal goes by it.
    struct stat locked;
    bool dead = flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &locked) == 0 &&
                is_marked_run_directory(locked, device) && locked.st_ino == seen.st_ino;
    bool removed = false;
    if (dead) {
        char path[PATH_BUFFER_SIZE];
        copy_bounded(path, parent, sizeof path);
        append_bounded(path, "/", sizeof path);
        append_bounded(path, name, sizeof path);
        removed = remove_tree_until(path, should_stop) == 0 &&
                  fstatat(parent_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0;
    }
    // The lock goes with the last descriptor, once the directory is gone.
    close(fd);
    return removed;
}

int reclaim_dead_runs(const char* tmp_directory, const char* own_name, int cap,
                      bool (*should_stop)()) {
    int parent_fd = open(tmp_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0)
        return 0;
    struct stat parent_status;
    if (fstat(parent_fd, &parent_status) != 0) {
        close(parent_fd);
        return 0;
    }
    static char buffer[LISTING_BUFFER_SIZE] alignas(DirectoryRecord);
    int removed = 0;
    bool stopped = false;
    while (!stopped && removed < cap) {
        long got = syscall(SYS_getdents64, parent_fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got && removed < cap;) {
            const auto* entry = reinterpret_cast<const DirectoryRecord*>(buffer + at);
            at += entry->length;
            if (should_stop != nullptr && should_stop()) {
                stopped = true;
                break;
            }
            if (!is_unpack_directory_name(entry->name))
                continue;
            if (own_name != nullptr && strcmp(entry->name, own_name) == 0)
                continue;
            if (entry->type != DT_DIR && entry->type != DT_UNKNOWN)
                continue;
            if (reclaim_one(parent_fd, tmp_directory, entry->name, parent_status.st_dev,
                            should_stop))
                removed++;
        }
    }
    close(parent_fd);
    return removed;
}

static int64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

static bool stop_is_requested() {
    int64_t stop_at = __atomic_load_n(&stop_at_ns, __ATOMIC_RELAXED);
    return stop_at != 0 && monotonic_ns() >= stop_at;
}

static void* run_reclaiming(void*) {
    reclaim_dead_runs(reclaim_parent, reclaim_own_name, RECLAIM_DIRECTORY_CAP, stop_is_requested);
    return nullptr;
}

void start_reclaiming(const char* unpack_directory) {
    copy_bounded(reclaim_parent, unpack_directory, sizeof reclaim_parent);
    char* slash = strrchr(reclaim_parent, '/');
    if (slash == nullptr)
        return;
    reclaim_own_name = unpack_directory + (slash - reclaim_parent) + 1;
    // A TMPDIR of "/" leaves the parent empty.
    if (slash == reclaim_parent)
        slash++;
    *slash = '\0';
    reclaiming =
        start_helper_threads(&reclaim_thread, 1, RECLAIM_STACK_SIZE, run_reclaiming, nullptr) == 1;
}

void stop_reclaiming() {
    if (!reclaiming)
        return;
    __atomic_store_n(&stop_at_ns, monotonic_ns() + RECLAIM_FINISH_BUDGET_NS, __ATOMIC_RELAXED);
    pthread_join(reclaim_thread, nullptr);
    reclaiming = false;
}
