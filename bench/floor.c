// The floor: the least work that does a launcher's job on the same payload blob, as the
// yardstick the launcher is measured against. It maps the blob file, writes every
// regular file with write(2) straight from the mapping (one call per file), gives each
// file its final mode at creation, makes directories only when a create fails for want
// of one, runs the first entry with the caller's arguments, waits for it and removes
// what it made by name, without reading any directory back.
//
// With --chunked it keeps to the launcher's fixed design instead, to show what that
// design costs by itself: file data pass through a 32 KiB copy buffer, one write per
// chunk, and every executable file gets its mode by fstat and fchmod.
//
//     floor [--chunked] BLOB [ARG...]
//
// Exit status: the first entry's (128 + N when it is killed by signal N); 2 when the
// floor itself fails, with one line on standard error.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { ENTRY_EXECUTABLE = 1, ENTRY_SYMLINK = 2, MAX_DIRECTORIES = 65536 };

static char unpack_directory[PATH_MAX];
static size_t unpack_directory_length;
static char* made_directories[MAX_DIRECTORIES];
static int made_directory_count;
static mode_t process_umask;
static int chunked;
static unsigned char copy_buffer[32768];

static void fail(const char* what) {
    fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void join_entry_path(char* out, const char* name) {
    size_t name_length = strlen(name);
    if (unpack_directory_length + 1 + name_length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        fail(name);
    }
    memcpy(out, unpack_directory, unpack_directory_length);
    out[unpack_directory_length] = '/';
    memcpy(out + unpack_directory_length + 1, name, name_length + 1);
}

// Makes the missing directories above path, top-down, and remembers each one made so
// that the removal needs no directory listing.
static void make_parents(const char* path) {
    char copy[PATH_MAX];
    strcpy(copy, path);
    for (char* slash = copy + unpack_directory_length + 1; (slash = strchr(slash, '/')) != NULL;
         slash++) {
        *slash = '\0';
        if (mkdir(copy, 0700) == 0) {
            if (made_directory_count == MAX_DIRECTORIES) {
                errno = EMLINK;
                fail(copy);
            }
            made_directories[made_directory_count++] = strdup(copy);
        } else if (errno != EEXIST) {
            fail(copy);
        }
        *slash = '/';
    }
}

static int create_file(const char* path, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENOENT) {
        make_parents(path);
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }
    if (fd < 0)
        fail(path);
    if (chunked && (mode & 0100)) {
        struct stat status;
        if (fstat(fd, &status) != 0 || fchmod(fd, mode) != 0)
            fail(path);
    } else if ((mode & ~process_umask) != mode && fchmod(fd, mode) != 0) {
        // Only a umask that takes away a bit of the wanted mode costs a second call.
        fail(path);
    }
    return fd;
}

static void write_data(int fd, const unsigned char* data, uint64_t size, const char* path) {
    for (uint64_t done = 0; done < size;) {
        uint64_t left = size - done;
        const unsigned char* from = data + done;
        if (chunked) {
            if (left > sizeof copy_buffer)
                left = sizeof copy_buffer;
            memcpy(copy_buffer, from, (size_t)left);
            from = copy_buffer;
        }
        ssize_t written = write(fd, from, (size_t)left);
        if (written < 0)
            fail(path);
        done += (uint64_t)written;
    }
}

static void make_link(const char* target, const char* path) {
    if (symlink(target, path) == 0)
        return;
    if (errno == ENOENT) {
        make_parents(path);
        if (symlink(target, path) == 0)
            return;
    }
    fail(path);
}

static uint64_t read_size(const unsigned char* p) {
    uint64_t size = 0;
    for (int i = 0; i < 8; i++)
        size |= (uint64_t)p[i] << (8 * i);
    return size;
}

// Walks the blob's entries; with remove set, unlinks each instead of writing it. The
// first entry's path goes to first_path when that is given.
static void walk_entries(const unsigned char* cursor, mode_t plain_mode, mode_t executable_mode,
                         int remove, char* first_path) {
    char path[PATH_MAX];
    while (*cursor != 0) {
        const char* name = (const char*)cursor;
        cursor += strlen(name) + 1;
        unsigned flags = *cursor++;
        join_entry_path(path, name);
        if (first_path != NULL && first_path[0] == '\0')
            strcpy(first_path, path);
        if (flags & ENTRY_SYMLINK) {
            const char* target = (const char*)cursor;
            cursor += strlen(target) + 1;
            if (remove)
                unlink(path);
            else
                make_link(target, path);
            continue;
        }
        uint64_t size = read_size(cursor);
        cursor += 8;
        if (remove) {
            unlink(path);
        } else {
            int fd = create_file(path, (flags & ENTRY_EXECUTABLE) ? executable_mode : plain_mode);
            write_data(fd, cursor, size, path);
            close(fd);
        }
        cursor += size;
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--chunked") == 0) {
        chunked = 1;
        argv++;
        argc--;
    }
    if (argc < 2) {
        fputs("usage: floor [--chunked] BLOB [ARG...]\n", stderr);
        return 2;
    }
    int blob_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (blob_fd < 0)
        fail(argv[1]);
    struct stat status;
    if (fstat(blob_fd, &status) != 0)
        fail(argv[1]);
    const unsigned char* blob =
        mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_PRIVATE, blob_fd, 0);
    if (blob == MAP_FAILED)
        fail(argv[1]);
    close(blob_fd);
    if (status.st_size < 4 || memcmp(blob, "QVX", 3) != 0) {
        errno = EINVAL;
        fail(argv[1]);
    }

    // The modes the launcher ends with: 0666 less the umask, plus owner execute, and
    // others execute when group read is left. open() applies the umask itself.
    process_umask = umask(0);
    umask(process_umask);
    mode_t plain_mode = 0666 & ~process_umask;
    mode_t executable_mode = plain_mode | 0100 | ((plain_mode & 0040) ? 0001 : 0);

    const char* temporary = getenv("TMPDIR");
    if (temporary == NULL || temporary[0] == '\0')
        temporary = "/tmp";
    int length = snprintf(unpack_directory, sizeof unpack_directory, "%s/floor_XXXXXX", temporary);
    if (length < 0 || (size_t)length >= sizeof unpack_directory ||
        mkdtemp(unpack_directory) == NULL)
        fail(temporary);
    unpack_directory_length = (size_t)length;

    static char first_path[PATH_MAX];
    walk_entries(blob + 3, plain_mode, executable_mode, 0, first_path);

    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        argv[1] = first_path;
        execv(first_path, argv + 1);
        fprintf(stderr, "floor: %s: %s\n", first_path, strerror(errno));
        _exit(2);
    }
    int wait_status;
    while (waitpid(child, &wait_status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");

    walk_entries(blob + 3, plain_mode, executable_mode, 1, NULL);
    for (int i = made_directory_count - 1; i >= 0; i--)
        rmdir(made_directories[i]);
    rmdir(unpack_directory);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
