#include "payload/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload/blob_reader.h"
#include "support/bounded.h"
#include "support/error_report.h"
#include "support/fail_fast.h"

static char entry_name[ENTRY_NAME_SIZE];
static char entry_path[PATH_BUFFER_SIZE];
static char program_entry_path[PATH_BUFFER_SIZE];
static unsigned char copy_buffer[COPY_CHUNK_SIZE];
static char* known_directories[DIRECTORY_CACHE_CAPACITY];
static int known_directory_count;
// Entries come grouped by directory, so the directory found last is nearly always the
// one asked for next; it is tried before the list is scanned.
static int last_known_directory = -1;

const char* child_program_path() {
    return program_entry_path;
}

static void remember_directory(const char* path) {
    if (known_directory_count >= DIRECTORY_CACHE_CAPACITY)
        return;
    // A copy that cannot be made only costs a second existence test later.
    char* copy = strdup(path);
    if (copy == nullptr)
        return;
    last_known_directory = known_directory_count;
    known_directories[known_directory_count++] = copy;
}

bool ensure_directory(const char* path) {
    if (last_known_directory >= 0 && strcmp(known_directories[last_known_directory], path) == 0)
        return true;
    for (int i = 0; i < known_directory_count; i++) {
        if (strcmp(known_directories[i], path) == 0) {
            last_known_directory = i;
            return true;
        }
    }
    if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0)
        return false;
    remember_directory(path);
    return true;
}

void create_parent_directories(const char* path) {
    char parent[PATH_BUFFER_SIZE];
    copy_bounded(parent, path, sizeof parent);
    // Position 0 is never a separator: the root directory is never tested or made.
    char* slash = strrchr(parent, '/');
    if (slash == nullptr || slash == parent)
        return;
    *slash = '\0';
    if (ensure_directory(parent))
        return;
    create_parent_directories(parent);
    ensure_directory(parent);
}

// The unpack directory must be new: one that already exists may have been planted by
// someone else in a shared temporary directory, and nothing is written into it.
static void create_unpack_directory(const char* unpack_directory) {
    create_parent_directories(unpack_directory);
    if (mkdir(unpack_directory, 0700) != 0)
        fail_open_for_writing();
    remember_directory(unpack_directory);
}

// Owner execute is added; others execute too when group read is set, so the file is
// as runnable as it is readable. Group execute is never added.
static void apply_execute_rule(int fd) {
    struct stat status;
    mode_t mode;
    if (fstat(fd, &status) != 0) {
        report_errno("fstat", errno);
        mode = 0700;
    } else {
        mode = status.st_mode & 07777;
        mode |= 0100;
        if (mode & 0040)
            mode |= 0001;
    }
    if (fchmod(fd, mode) != 0)
        report_errno("fchmod", errno);
}

// Writes the whole chunk, going on after a short write; false with errno set when a
// write fails or writes nothing.
static bool write_chunk(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

static void write_link() {
    read_payload_text(entry_name);
    create_parent_directories(entry_path);
    unlink(entry_path);
    if (symlink(entry_name, entry_path) != 0)
        fail_open_for_writing();
}

static void write_file(uint8_t flags) {
    uint64_t remaining = read_payload_size();
    create_parent_directories(entry_path);
    // Created 0666 less the umask, or truncated, as a stream opened "wb" would be; the
    // copy buffer is the only buffer the data pass through.
    int fd = open(entry_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        fail_open_for_writing();
    while (remaining > 0) {
        size_t chunk =
            remaining < COPY_CHUNK_SIZE ? static_cast<size_t>(remaining) : COPY_CHUNK_SIZE;
        // A compressed payload's data lies decoded in the launcher's own memory already;
        // a raw blob's is copied out of the mapped file first.
        const unsigned char* data = take_payload_bytes(chunk);
        if (!payload_data_decoded()) {
            memcpy(copy_buffer, data, chunk);
            data = copy_buffer;
        }
        if (!write_chunk(fd, data, chunk))
            fail_unpack();
        remaining -= chunk;
        // Pages of a large file are given back as it is written, not only at its end,
        // so the blob never weighs on the launcher's resident memory.
        release_read_payload(false);
    }
    if (flags & ENTRY_EXECUTABLE)
        apply_execute_rule(fd);
    if (close(fd) != 0)
        fail_unpack();
}

void unpack_payload(const char* unpack_directory, void (*at_entry_boundary)()) {
    for (;;) {
        if (at_entry_boundary != nullptr)
            at_entry_boundary();
        if (read_payload_text(entry_name) == 0) {
            release_read_payload(true);
            return;
        }
        copy_bounded(entry_path, unpack_directory, sizeof entry_path);
        append_bounded(entry_path, "/", sizeof entry_path);
        append_bounded(entry_path, entry_name, sizeof entry_path);
        bool first_entry = program_entry_path[0] == '\0';
        if (first_entry) {
            append_bounded(program_entry_path, entry_path, sizeof program_entry_path);
            create_unpack_directory(unpack_directory);
        }
        uint8_t flags = read_payload_flags();
        if (flags & ENTRY_SYMLINK)
            write_link();
        else
            write_file(flags);
    }
}

void fail_open_for_writing() {
    const char* message[] = {"Error, failed to open '", entry_path, "' for writing.\n"};
    write_texts(STDERR_FILENO, message, 3);
    exit(2);
}

void fail_unpack() {
    report_errno("Error, couldn't unpack file to target path.", errno);
    exit(2);
}
