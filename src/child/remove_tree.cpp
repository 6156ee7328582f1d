#include "child/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The walk goes through directory descriptors, never through path strings: a
// directory that is swapped for a symbolic link while the walk runs cannot lead it
// out of the tree, since every level is opened relative to the one above it with
// O_NOFOLLOW.
constexpr int DIRECTORY = 1;
constexpr int NOT_A_DIRECTORY = 0;

// The bytes of directory entries read at a time at each level: a few entries of the
// longest names. The walk allocates nothing, so a run whose memory is gone still removes
// its tree.
constexpr size_t ENTRY_BUFFER_SIZE = 1024;

// Tells a directory from anything else without following a link: by the type that the
// directory read reports, which spares one status read per entry, or, where the file
// system does not report it, by the entry's status. Returns -1 when that cannot be read.
static int entry_kind(int directory_fd, const DirectoryRecord* entry) {
    if (entry->type != DT_UNKNOWN)
        return entry->type == DT_DIR ? DIRECTORY : NOT_A_DIRECTORY;
    struct stat status;
    if (fstatat(directory_fd, entry->name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return S_ISDIR(status.st_mode) ? DIRECTORY : NOT_A_DIRECTORY;
}

// Returns true when the directory open at fd lies on device; false when it lies on
// another file system, or cannot be told to lie on this one.
static bool is_on_device(int fd, dev_t device) {
    struct stat status;
    return fstat(fd, &status) == 0 && status.st_dev == device;
}

// Removes one entry of the directory open at directory_fd; 0 when it is gone or is a
// mount point left in place, -1 when the walk must stop.
static int remove_entry(int directory_fd, const DirectoryRecord* entry, dev_t device,
                        bool (*should_stop)());

// Removes what the directory open at directory_fd holds, and closes it. A read error
// ends the level as its end does.
static int remove_contents(int directory_fd, dev_t device, bool (*should_stop)()) {
    alignas(DirectoryRecord) char buffer[ENTRY_BUFFER_SIZE];
    int result = 0;
    for (;;) {
        long got = syscall(SYS_getdents64, directory_fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got && result == 0;) {
            const auto* entry = reinterpret_cast<const DirectoryRecord*>(buffer + at);
            at += entry->length;
            if (should_stop != nullptr && should_stop())
                result = -1;
            else if (strcmp(entry->name, ".") != 0 && strcmp(entry->name, "..") != 0)
                result = remove_entry(directory_fd, entry, device, should_stop);
        }
        if (result != 0)
            break;
    }
    close(directory_fd);
    return result;
}

static int remove_entry(int directory_fd, const DirectoryRecord* entry, dev_t device,
                        bool (*should_stop)()) {
    int kind = entry_kind(directory_fd, entry);
    if (kind < 0)
        return -1;
    if (kind == NOT_A_DIRECTORY)
        return unlinkat(directory_fd, entry->name, 0) == 0 ? 0 : -1;
    int child_fd =
        openat(directory_fd, entry->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0)
        return -1;
    if (!is_on_device(child_fd, device)) {
        // What is mounted here is not the run's to remove: the walk goes on past it, and
        // the directories above it stay.
        close(child_fd);
        return 0;
    }
    int result = remove_contents(child_fd, device, should_stop);
    // The directory's own removal may fail without stopping the walk.
    if (result == 0)
        unlinkat(directory_fd, entry->name, AT_REMOVEDIR);
    return result;
}

int remove_tree(const char* path) {
    return remove_tree_until(path, nullptr);
}

int remove_tree_until(const char* path, bool (*should_stop)()) {
    int directory_fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_fd < 0) {
        // A link put in the directory's place is removed as a link; unlink never
        // follows one and never removes a directory, whatever the path names by then.
        struct stat status;
        if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode))
            return unlink(path) == 0 ? 0 : -1;
        return -1;
    }
    struct stat status;
    if (fstat(directory_fd, &status) != 0) {
        close(directory_fd);
        return -1;
    }
    int result = remove_contents(directory_fd, status.st_dev, should_stop);
    if (result == 0)
        rmdir(path);
    return result;
}
