#include "payload/unpack.h"

#include <errno.h>
#include <stdio.h>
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
static void apply_execute_rule(FILE* file) {
    struct stat status;
    mode_t mode;
    if (fstat(fileno(file), &status) != 0) {
        report_errno("fstat", errno);
        mode = 0700;
    } else {
        mode = status.st_mode & 07777;
        mode |= 0100;
        if (mode & 0040)
            mode |= 0001;
    }
    if (fchmod(fileno(file), mode) != 0)
        report_errno("fchmod", errno);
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
    FILE* file = fopen(entry_path, "wb");
    if (file == nullptr)
        fail_open_for_writing();
    // The copy buffer is the only buffer the data need: unbuffered, each chunk goes to
    // the file in one write, and the stream allocates and measures no buffer of its own.
    setvbuf(file, nullptr, _IONBF, 0);
    while (remaining > 0) {
        size_t chunk =
            remaining < COPY_CHUNK_SIZE ? static_cast<size_t>(remaining) : COPY_CHUNK_SIZE;
        memcpy(copy_buffer, take_payload_bytes(chunk), chunk);
        if (fwrite(copy_buffer, 1, chunk, file) != chunk)
            fail_unpack();
        remaining -= chunk;
        // Pages of a large file are given back as it is written, not only at its end,
        // so the blob never weighs on the launcher's resident memory.
        release_read_payload(false);
    }
    if (flags & ENTRY_EXECUTABLE)
        apply_execute_rule(file);
    if (fclose(file) != 0)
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
    fprintf(stderr, "Error, failed to open '%s' for writing.\n", entry_path);
    exit(2);
}

void fail_unpack() {
    report_errno("Error, couldn't unpack file to target path.", errno);
    exit(2);
}
