#include "child/remove_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The walk goes through directory descriptors, never through path strings: a
// directory that is swapped for a symbolic link while the walk runs cannot lead it
// out of the tree, since every level is opened relative to the one above it with
// O_NOFOLLOW.
static int remove_contents(int directory_fd) {
    DIR* directory = fdopendir(directory_fd);
    if (directory == nullptr) {
        if (errno == ENOMEM) {
            fputs("Error, couldn't allocate memory.\n", stdout);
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
        struct stat status;
        if (fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            result = -1;
            break;
        }
        if (S_ISDIR(status.st_mode)) {
            int child_fd = openat(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            result = child_fd < 0 ? -1 : remove_contents(child_fd);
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
    if (directory_fd < 0)
        return -1;
    int result = remove_contents(directory_fd);
    if (result == 0)
        rmdir(path);
    return result;
}
