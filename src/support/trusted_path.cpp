#include "support/trusted_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "support/bounded.h"

constexpr int MOST_LINKS_FOLLOWED = 40;
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_trusted_entry(const struct stat& status, const struct stat* parent_status) {
    uid_t user = geteuid();
    // Whoever may write to a sticky directory may make entries in it, but rename or remove
    // only their own: an entry there is safe when it is the user's.
    bool below_shared_sticky = parent_status != nullptr && (parent_status->st_mode & S_ISVTX) &&
                               (parent_status->st_mode & 022) != 0;
    if (status.st_uid != user && (below_shared_sticky || status.st_uid != 0))
        return false;
    // A link's own mode bits are never looked at by the kernel.
    return S_ISLNK(status.st_mode) || (status.st_mode & 022) == 0 || (status.st_mode & S_ISVTX);
}

// Fails with error, closing fd.
static int fail_walk(int fd, int error) {
    if (fd >= 0)
        close(fd);
    errno = error;
    return -1;
}

static int open_root(struct stat* status) {
    int fd = open("/", DIRECTORY_FLAGS);
    if (fd < 0)
        return -1;
    if (fstat(fd, status) != 0 || !is_trusted_entry(*status, nullptr))
        return fail_walk(fd, EPERM);
    return fd;
}

// Puts the text of the link name (in the directory fd) in front of what remains to be
// walked, rest. Returns false when the link cannot be read or the result would not fit.
static bool splice_link(int fd, const char* name, char* pending, size_t pending_size,
                        const char* rest) {
    char joined[PATH_BUFFER_SIZE];
    ssize_t length = readlinkat(fd, name, joined, sizeof joined);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof joined)
        return false;
    joined[length] = '\0';
    size_t rest_length = strlen(rest);
    if (static_cast<size_t>(length) + 1 + rest_length >= pending_size)
        return false;
    joined[length] = '/';
    memcpy(joined + length + 1, rest, rest_length + 1);
    memcpy(pending, joined, static_cast<size_t>(length) + 1 + rest_length + 1);
    return true;
}

int open_trusted_directory(const char* path, char* resolved, size_t size) {
    char pending[PATH_BUFFER_SIZE];
    size_t path_length = strlen(path);
    if (path[0] != '/' || size < 2)
        return fail_walk(-1, EINVAL);
    if (path_length >= sizeof pending)
        return fail_walk(-1, ENAMETOOLONG);
    memcpy(pending, path, path_length + 1);
    struct stat current;
    int fd = open_root(&current);
    if (fd < 0)
        return -1;
    resolved[0] = '\0';
    size_t resolved_length = 0;
    int links_followed = 0;
    const char* walk = pending;
    while (*walk != '\0') {
        if (*walk == '/') {
            walk++;
            continue;
        }
        const char* end = strchrnul(walk, '/');
        size_t length = static_cast<size_t>(end - walk);
        char name[NAME_MAX + 1];
        if (length > NAME_MAX)
            return fail_walk(fd, ENAMETOOLONG);
        memcpy(name, walk, length);
        name[length] = '\0';
        walk = end;
        if (strcmp(name, ".") == 0)
            continue;
        if (strcmp(name, "..") == 0) {
            // The directory above was trusted when the walk went through it: no one else
            // can have moved the one below out of it since.
            int above = openat(fd, "..", DIRECTORY_FLAGS);
            if (above < 0)
                return fail_walk(fd, errno);
            close(fd);
            fd = above;
            if (fstat(fd, &current) != 0)
                return fail_walk(fd, errno);
            while (resolved_length > 0 && resolved[resolved_length - 1] != '/')
                resolved_length--;
            if (resolved_length > 0)
                resolved_length--;
            resolved[resolved_length] = '\0';
            continue;
        }
        int next = openat(fd, name, DIRECTORY_FLAGS);
        if (next < 0) {
            int error = errno;
            struct stat link;
            if ((error != ELOOP && error != ENOTDIR) ||
                fstatat(fd, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
                return fail_walk(fd, error);
            if (!is_trusted_entry(link, &current))
                return fail_walk(fd, EPERM);
            if (++links_followed > MOST_LINKS_FOLLOWED)
                return fail_walk(fd, ELOOP);
            if (!splice_link(fd, name, pending, sizeof pending, walk))
                return fail_walk(fd, ENAMETOOLONG);
            walk = pending;
            if (pending[0] == '/') {
                close(fd);
                fd = open_root(&current);
                if (fd < 0)
                    return -1;
                resolved_length = 0;
                resolved[0] = '\0';
            }
            continue;
        }
        struct stat status;
        if (fstat(next, &status) != 0 || !is_trusted_entry(status, &current)) {
            close(next);
            return fail_walk(fd, EPERM);
        }
        if (resolved_length + 1 + length >= size) {
            close(next);
            return fail_walk(fd, ENAMETOOLONG);
        }
        resolved[resolved_length++] = '/';
        memcpy(resolved + resolved_length, name, length + 1);
        resolved_length += length;
        close(fd);
        fd = next;
        current = status;
    }
    if (resolved_length == 0)
        copy_bounded(resolved, "/", size);
    return fd;
}

int open_trusted_child(int parent_fd, const char* name, bool make) {
    struct stat parent;
    if (fstat(parent_fd, &parent) != 0)
        return -1;
    int fd = openat(parent_fd, name, DIRECTORY_FLAGS);
    // Another run may make it at the same moment.
    if (fd < 0 && errno == ENOENT && make &&
        (mkdirat(parent_fd, name, 0700) == 0 || errno == EEXIST))
        fd = openat(parent_fd, name, DIRECTORY_FLAGS);
    if (fd < 0)
        return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !is_trusted_entry(status, &parent))
        return fail_walk(fd, EPERM);
    return fd;
}
