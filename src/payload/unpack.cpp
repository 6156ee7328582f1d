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

static char entry_name[ENTRY_NAME_SIZE];
static char entry_path[PATH_BUFFER_SIZE];
static char program_entry_path[PATH_BUFFER_SIZE];
static unsigned char copy_buffer[COPY_CHUNK_SIZE];
static char* known_directories[DIRECTORY_CACHE_CAPACITY];
static int known_directory_count;
// Entries come grouped by directory, so the directory found last is nearly always the
// one asked for next; it is tried before the list is scanned.
static int last_known_directory = -1;
static bool directory_made;
static bool quiet_failures;
// Files are made with these permission bits, less the umask.
static mode_t file_mode = 0666;
// A directory that the caller made and holds open: what lies below it is reached through
// its descriptor, never by a whole path that could be looked up anew.
static int base_fd = -1;
static size_t base_length;

// Returns path relative to the held directory: "." for the directory itself.
static const char* below_base(const char* path) {
    const char* rest = path + base_length;
    return *rest == '\0' ? "." : rest + 1;
}

static bool path_exists(const char* path) {
    return (base_fd >= 0 ? faccessat(base_fd, below_base(path), F_OK, 0) : access(path, F_OK)) == 0;
}

static int make_directory(const char* path) {
    return base_fd >= 0 ? mkdirat(base_fd, below_base(path), 0700) : mkdir(path, 0700);
}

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
    if (!path_exists(path) && make_directory(path) != 0)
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

void start_unpack(const char* made_directory, int made_directory_fd, bool kept_copy) {
    for (int i = 0; i < known_directory_count; i++)
        free(known_directories[i]);
    known_directory_count = 0;
    last_known_directory = -1;
    program_entry_path[0] = '\0';
    quiet_failures = kept_copy;
    file_mode = kept_copy ? 0644 : 0666;
    directory_made = made_directory != nullptr;
    base_fd = made_directory_fd;
    base_length = made_directory != nullptr ? strlen(made_directory) : 0;
    if (directory_made)
        remember_directory(made_directory);
}

bool unpack_directory_made() {
    return directory_made;
}

// Writes "Error, failed to open '<entry path>' for writing.\n" to standard error.
static void report_open_failure() {
    if (quiet_failures)
        return;
    const char* message[] = {"Error, failed to open '", entry_path, "' for writing.\n"};
    write_texts(STDERR_FILENO, message, 3);
}

// Reports the current errno after the label "Error, couldn't unpack file to target path.".
static void report_write_failure() {
    if (!quiet_failures)
        report_errno("Error, couldn't unpack file to target path.", errno);
}

// The unpack directory must be new: one that already exists may have been planted by
// someone else in a shared temporary directory, and nothing is written into it.
static bool create_unpack_directory(const char* unpack_directory) {
    create_parent_directories(unpack_directory);
    if (mkdir(unpack_directory, 0700) != 0)
        return false;
    directory_made = true;
    remember_directory(unpack_directory);
    return true;
}

// Owner execute is added; others execute too when group read is set, so the file is
// as runnable as it is readable. Group execute is never added.
static void apply_execute_rule(int fd) {
    struct stat status;
    mode_t mode;
    if (fstat(fd, &status) != 0) {
        if (!quiet_failures)
            report_errno("fstat", errno);
        mode = 0700;
    } else {
        mode = status.st_mode & 07777;
        mode |= 0100;
        if (mode & 0040)
            mode |= 0001;
    }
    if (fchmod(fd, mode) != 0 && !quiet_failures)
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

static bool write_link() {
    read_payload_text(entry_name);
    create_parent_directories(entry_path);
    // An earlier entry of the same name is replaced.
    int made;
    if (base_fd >= 0) {
        unlinkat(base_fd, below_base(entry_path), 0);
        made = symlinkat(entry_name, base_fd, below_base(entry_path));
    } else {
        unlink(entry_path);
        made = symlink(entry_name, entry_path);
    }
    if (made != 0) {
        report_open_failure();
        return false;
    }
    return true;
}

static bool write_file(uint8_t flags) {
    uint64_t remaining = read_payload_size();
    create_parent_directories(entry_path);
    // Created 0666 (a kept copy's 0644) less the umask, or truncated, as a stream opened
    // "wb" would be; the copy buffer is the only buffer the data pass through.
    int open_flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd = base_fd >= 0 ? openat(base_fd, below_base(entry_path), open_flags, file_mode)
                          : open(entry_path, open_flags, file_mode);
    if (fd < 0) {
        report_open_failure();
        return false;
    }
    while (remaining > 0) {
        size_t chunk =
            remaining < COPY_CHUNK_SIZE ? static_cast<size_t>(remaining) : COPY_CHUNK_SIZE;
        // A compressed payload's data lies decoded in the launcher's own memory already;
        // a raw blob's is copied out of the mapped file first.
        const unsigned char* data = take_payload_bytes(chunk);
        if (data == nullptr) {
            close(fd);
            return false;
        }
        if (!payload_data_decoded()) {
            memcpy(copy_buffer, data, chunk);
            data = copy_buffer;
        }
        if (!write_chunk(fd, data, chunk)) {
            report_write_failure();
            // The file is given up and removed with the directory; its close adds
            // nothing to the report.
            close(fd);
            return false;
        }
        remaining -= chunk;
        // Pages of a large file are given back as it is written, not only at its end,
        // so the blob never weighs on the launcher's resident memory.
        release_read_payload(false);
    }
    if (flags & ENTRY_EXECUTABLE)
        apply_execute_rule(fd);
    if (close(fd) != 0) {
        report_write_failure();
        return false;
    }
    return true;
}

// Builds the entry path of the name in entry_name; one longer than 4095 bytes is the
// bounded append's fail-fast stop.
static void build_entry_path(const char* unpack_directory) {
    copy_bounded(entry_path, unpack_directory, sizeof entry_path);
    append_bounded(entry_path, "/", sizeof entry_path);
    append_bounded(entry_path, entry_name, sizeof entry_path);
}

// Every entry must land inside the unpack directory: a name is relative, and each of
// its components is a real name, neither empty nor "." nor "..".
static bool is_name_inside(const char* name) {
    const char* component = name;
    for (;;) {
        const char* end = strchrnul(component, '/');
        size_t length = static_cast<size_t>(end - component);
        bool dots = component[0] == '.' && (length == 1 || (length == 2 && component[1] == '.'));
        if (length == 0 || dots)
            return false;
        if (*end == '\0')
            return true;
        component = end + 1;
    }
}

PayloadSummary check_payload(const char* unpack_directory) {
    // One pass over names, flags and sizes, so that a blob that cannot be unpacked
    // whole is refused before the first file is written, not halfway.
    PayloadPosition start = payload_position();
    PayloadSummary summary = {0, 0, 0};
    for (size_t length; (length = read_payload_text(entry_name)) != 0;) {
        if (!is_name_inside(entry_name))
            fail_malformed_payload();
        build_entry_path(unpack_directory);
        summary.entries++;
        summary.name_bytes += length + 1;
        if (length > summary.longest_name)
            summary.longest_name = length;
        if (read_payload_flags() & ENTRY_SYMLINK)
            read_payload_text(entry_name);
        else
            skip_payload_data(read_payload_size());
    }
    // The data of a compressed payload's frames that no entry takes: entries and
    // frames disagree.
    if (payload_data_left() != 0)
        fail_malformed_payload();
    return_to_payload_position(start);
    return summary;
}

bool unpack_payload(const char* unpack_directory, void (*at_entry_boundary)()) {
    for (;;) {
        if (at_entry_boundary != nullptr)
            at_entry_boundary();
        if (read_payload_text(entry_name) == 0) {
            release_read_payload(true);
            return true;
        }
        build_entry_path(unpack_directory);
        if (program_entry_path[0] == '\0') {
            append_bounded(program_entry_path, entry_path, sizeof program_entry_path);
            if (!directory_made && !create_unpack_directory(unpack_directory)) {
                report_open_failure();
                return false;
            }
        }
        uint8_t flags = read_payload_flags();
        bool written = flags & ENTRY_SYMLINK ? write_link() : write_file(flags);
        if (!written)
            return false;
    }
}
