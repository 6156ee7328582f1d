// The floor: the least work that does a launcher's job on the same payload blob on one
// thread, as the yardstick the launcher is measured against. It maps the blob file
// pre-faulted in one call, writes every regular file with write(2) straight from the
// mapping (one call per file), gives each file its final mode at creation, makes each
// directory of the tree once, before the first entry below it, runs the first entry
// with the caller's arguments, waits for it and removes what it made by name, without
// reading any directory back. No system call of a healthy run fails.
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

enum {
    ENTRY_EXECUTABLE = 1,
    ENTRY_SYMLINK = 2,
    MAX_DIRECTORIES = 65536,
    // A power of two above twice MAX_DIRECTORIES keeps the probe sequences short.
    DIRECTORY_SLOTS = 1 << 17,
};

static char unpack_directory[PATH_MAX];
static size_t unpack_directory_length;
static char* made_directories[MAX_DIRECTORIES];
static int made_directory_count;
// The directories known to exist below the unpack directory, by their path's length
// and bytes: an open-addressing set of indexes into made_directories, plus one.
static int directory_slots[DIRECTORY_SLOTS];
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

static uint32_t hash_prefix(const char* path, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ (unsigned char)path[i]) * 16777619u;
    return hash;
}

// Returns the slot of the directory path[0, length): the one that holds it, or the
// empty one where it would go.
static int* find_directory(const char* path, size_t length) {
    for (uint32_t at = hash_prefix(path, length);; at++) {
        int* slot = &directory_slots[at & (DIRECTORY_SLOTS - 1)];
        if (*slot == 0)
            return slot;
        const char* known = made_directories[*slot - 1];
        if (strlen(known) == length && memcmp(known, path, length) == 0)
            return slot;
    }
}

// Makes the directory path[0, length) and those above it that this run has not made,
// top-down, each once, and remembers each so that the removal needs no listing.
static void make_directory(const char* path, size_t length) {
    if (length <= unpack_directory_length)
        return;
    int* slot = find_directory(path, length);
    if (*slot != 0)
        return;
    size_t parent = length;
    while (path[parent - 1] != '/')
        parent--;
    make_directory(path, parent - 1);
    if (made_directory_count == MAX_DIRECTORIES) {
        errno = EMLINK;
        fail(path);
    }
    char* copy = strndup(path, length);
    if (copy == NULL || mkdir(copy, 0700) != 0)
        fail(copy == NULL ? path : copy);
    made_directories[made_directory_count++] = copy;
    // The slot is found again: the parents made above may have taken the one found first.
    *find_directory(path, length) = made_directory_count;
}

static void make_parents(const char* path) {
    make_directory(path, (size_t)(strrchr(path, '/') - path));
}

static int create_file(const char* path, mode_t mode) {
    make_parents(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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
    make_parents(path);
    if (symlink(target, path) != 0)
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
        mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, blob_fd, 0);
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
