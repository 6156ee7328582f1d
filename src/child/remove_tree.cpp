#include "child/remove_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/error_report.h"

// The walk goes through directory descriptors, never through path strings: a
// directory that is swapped for a symbolic link while the walk runs cannot lead it
// out of the tree, since every level is opened relative to the one above it with
// O_NOFOLLOW.
constexpr int DIRECTORY = 1;
constexpr int NOT_A_DIRECTORY = 0;

// Tells a directory from anything else without following a link: by the type that the
// directory read reports, which spares one status read per entry, or, where the file
// system does not report it, by the entry's status. Returns -1 when that cannot be read.
static int entry_kind(int directory_fd, const struct dirent* entry) {
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR ? DIRECTORY : NOT_A_DIRECTORY;
    struct stat status;
    if (fstatat(directory_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return S_ISDIR(status.st_mode) ? DIRECTORY : NOT_A_DIRECTORY;
}

// Returns true when the directory open at fd lies on device; false when it lies on
// another file system, or cannot be told to lie on this one.
static bool is_on_device(int fd, dev_t device) {
    struct stat status;
    return fstat(fd, &status) == 0 && status.st_dev == device;
}

static int remove_contents(int directory_fd, dev_t device) {
    DIR* directory = fdopendir(directory_fd);
    if (directory == nullptr) {
        if (errno == ENOMEM) {
            const char* message[] = {"Error, couldn't allocate memory.\n"};
            write_texts(STDOUT_FILENO, message, 1);
            exit(2);
        }
        close(directory_fd);
        return -1;
    }
    int result = 0;
    while (struct dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        int kind = entry_kind(directory_fd, entry);
        if (kind < 0) {
            result = -1;
            break;
        }
        if (kind == DIRECTORY) {
            int child_fd =
                openat(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child_fd >= 0 && !is_on_device(child_fd, device)) {
                // What is mounted here is not the run's to remove: the walk goes on
                // past it, and the directories above it stay.
                close(child_fd);
                continue;
            }
            result = child_fd < 0 ? -1 : remove_contents(child_fd, device);
            // The directory's own removal may fail without stopping the walk.
            if (result == 0)
                unlinkat(directory_fd, name, AT_REMOVEDIR);
        } else if (unlinkat(directory_fd, name, 0) != 0) {
            result = -1;
        }
        if (result != 0)
            break;
    }
    closedir(directory);
    return result;
}

int remove_tree(const char* path) {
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
    int result = remove_contents(directory_fd, status.st_dev);
    if (result == 0)
        rmdir(path);
    return result;
}
