#include "payload/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/bounded.h"
#include "support/error_report.h"
#include "support/memory.h"

// The run's writes all go below the unpack directory's descriptor, by names relative to
// it: no whole path is looked up again once the directory is made.
static int base_fd = -1;
static const char* base_path;
static bool quiet_failures;
// Files are made with these permission bits, less the umask.
static mode_t file_mode = 0666;
static char entry_path[PATH_BUFFER_SIZE];
static unsigned char copy_buffer[COPY_CHUNK_SIZE];
// Directories below the unpack directory, by relative name, known to exist.
static char* known_directories[DIRECTORY_CACHE_CAPACITY];
static int known_directory_count;
// Entries come grouped by directory, so the directory found last is nearly always the
// one asked for next; it is tried before the list is scanned.
static int last_known_directory = -1;
// Where the blob's pages have been given back up to: those of a raw payload's data are
// released as it is written, so the blob never weighs on the launcher's resident memory.
static const unsigned char* released_up_to;
constexpr size_t RELEASE_STEP = 1 << 20;

PayloadCheck check_payload(EntryCursor entries, size_t directory_length, PayloadSummary& summary) {
    // One pass over names, flags and sizes, so that a blob that cannot be unpacked
    // whole is refused before the first file is written, not halfway.
    summary = {0, 0, 0, nullptr};
    EntryView entry;
    EntryFault fault;
    uint64_t fault_offset;
    while (next_entry(entries, entry, fault, fault_offset)) {
        if (!is_name_inside(entry.name))
            return PayloadCheck::malformed;
        if (directory_length + 1 + entry.name_length >= PATH_BUFFER_SIZE)
            return PayloadCheck::path_too_long;
        if (summary.first_name == nullptr)
            summary.first_name = entry.name;
        summary.entries++;
        summary.name_bytes += entry.name_length + 1;
        if (entry.name_length > summary.longest_name)
            summary.longest_name = entry.name_length;
    }
    // The data of a compressed payload's frames that no entry takes: entries and frames
    // disagree.
    if (fault != EntryFault::none || entries.data_left != 0)
        return PayloadCheck::malformed;
    return PayloadCheck::fits;
}

int make_unpack_directory(const char* path) {
    // The mark goes on only while the lock is held. A reclaiming run takes the lock
    // first and looks for the mark second, so between mkdir and flock it sees no mark,
    // and from then on it cannot take the lock: no reclaimer ever holds the lock of a
    // marked directory whose run still lives. A run killed before the mark leaves an
    // empty directory that is never reclaimed, as an older launcher's is not.
    if (mkdir(path, 0700) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fchmod(fd, 0700 | LIVE_RUN_MARK) != 0) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        rmdir(path);
        errno = error;
        return -1;
    }
    return fd;
}

static void forget_directories() {
    for (int i = 0; i < known_directory_count; i++)
        free(known_directories[i]);
    known_directory_count = 0;
    last_known_directory = -1;
}

static void remember_directory(const char* name) {
    if (known_directory_count >= DIRECTORY_CACHE_CAPACITY)
        return;
    // A copy that cannot be made only costs a second existence test later.
    char* copy = strdup(name);
    if (copy == nullptr)
        return;
    last_known_directory = known_directory_count;
    known_directories[known_directory_count++] = copy;
}

// True when the directory name (relative to the unpack directory) is known, exists as a
// directory or has been made with mode 0700; false when it cannot be made, or when
// something else is in its place: an earlier entry's file, or its link, which must not
// lead a later entry out of the tree.
static bool ensure_directory(const char* name) {
    if (last_known_directory >= 0 && strcmp(known_directories[last_known_directory], name) == 0)
        return true;
    for (int i = 0; i < known_directory_count; i++) {
        if (strcmp(known_directories[i], name) == 0) {
            last_known_directory = i;
            return true;
        }
    }
    struct stat status;
    if (fstatat(base_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(status.st_mode))
            return false;
    } else if (mkdirat(base_fd, name, 0700) != 0) {
        return false;
    }
    remember_directory(name);
    return true;
}

// Makes every missing directory above name, top-down; false when one cannot be made or
// is no directory, and the entry then fails as one that cannot be opened.
static bool create_parent_directories(const char* name) {
    char parent[ENTRY_NAME_SIZE];
    copy_bounded(parent, name, sizeof parent);
    char* slash = strrchr(parent, '/');
    if (slash == nullptr)
        return true;
    *slash = '\0';
    if (ensure_directory(parent))
        return true;
    return create_parent_directories(parent) && ensure_directory(parent);
}

// The entry's full path, for its message.
static const char* path_of(const EntryView& entry) {
    copy_bounded(entry_path, base_path, sizeof entry_path);
    append_bounded(entry_path, "/", sizeof entry_path);
    append_bounded(entry_path, entry.name, sizeof entry_path);
    return entry_path;
}

// Writes "Error, failed to open '<entry path>' for writing.\n" to standard error.
static void report_open_failure(const EntryView& entry) {
    if (quiet_failures)
        return;
    const char* message[] = {"Error, failed to open '", path_of(entry), "' for writing.\n"};
    write_texts(STDERR_FILENO, message, 3);
}

// Reports the current errno after the label "Error, couldn't unpack file to target path.".
static void report_write_failure() {
    if (!quiet_failures)
        report_errno("Error, couldn't unpack file to target path.", errno);
}

static void apply_execute_rule(int fd) {
    struct stat status;
    mode_t mode;
    if (fstat(fd, &status) != 0) {
        if (!quiet_failures)
            report_errno("fstat", errno);
        mode = 0700;
    } else {
        mode = executable_mode(status.st_mode & 07777);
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

static UnpackResult write_link(const EntryView& entry) {
    if (!create_parent_directories(entry.name)) {
        report_open_failure(entry);
        return UnpackResult::not_written;
    }
    unlinkat(base_fd, entry.name, 0);
    if (symlinkat(entry.target, base_fd, entry.name) != 0) {
        report_open_failure(entry);
        return UnpackResult::not_written;
    }
    return UnpackResult::unpacked;
}

// Opens the file of entry's name for writing: created 0666 (a kept copy's 0644) less the
// umask, or truncated, as a stream opened "wb" would be. An earlier entry's link of that
// name is replaced, never written through.
static int open_entry_file(const EntryView& entry) {
    if (!create_parent_directories(entry.name))
        return -1;
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(base_fd, entry.name, flags, file_mode);
    if (fd < 0 && errno == ELOOP && unlinkat(base_fd, entry.name, 0) == 0)
        fd = openat(base_fd, entry.name, flags, file_mode);
    return fd;
}

static UnpackResult write_file(const EntryView& entry, TakeData take_data) {
    // The copy buffer is the only buffer the data pass through.
    int fd = open_entry_file(entry);
    if (fd < 0) {
        report_open_failure(entry);
        return UnpackResult::not_written;
    }
    for (uint64_t done = 0; done < entry.size;) {
        uint64_t left = entry.size - done;
        size_t chunk = left < COPY_CHUNK_SIZE ? static_cast<size_t>(left) : COPY_CHUNK_SIZE;
        // A compressed payload's data lies decoded in the launcher's own memory already;
        // a raw blob's is copied out of the mapped file first.
        const unsigned char* data;
        if (take_data != nullptr) {
            UnpackResult why = UnpackResult::malformed;
            data = take_data(chunk, &why);
            if (data == nullptr) {
                close(fd);
                return why;
            }
        } else {
            memcpy(copy_buffer, entry.data + done, chunk);
            data = copy_buffer;
        }
        if (!write_chunk(fd, data, chunk)) {
            report_write_failure();
            // The file is given up and removed with the directory; its close adds
            // nothing to the report.
            close(fd);
            return UnpackResult::not_written;
        }
        done += chunk;
        if (take_data == nullptr &&
            static_cast<size_t>(entry.data + done - released_up_to) >= RELEASE_STEP) {
            release_pages(released_up_to, entry.data + done);
            released_up_to = entry.data + done;
        }
    }
    if (entry.flags & ENTRY_EXECUTABLE)
        apply_execute_rule(fd);
    if (close(fd) != 0) {
        report_write_failure();
        return UnpackResult::not_written;
    }
    return UnpackResult::unpacked;
}

UnpackResult unpack_payload(const UnpackTarget& target, EntryCursor entries, TakeData take_data) {
    forget_directories();
    base_fd = target.directory_fd;
    base_path = target.directory;
    quiet_failures = target.kept_copy;
    file_mode = target.kept_copy ? 0644 : 0666;
    released_up_to = entries.at;
    EntryView entry;
    EntryFault fault;
    uint64_t fault_offset;
    for (;;) {
        if (target.should_stop != nullptr && target.should_stop())
            return UnpackResult::interrupted;
        // The entries were checked whole before anything was written.
        if (!next_entry(entries, entry, fault, fault_offset))
            break;
        UnpackResult written =
            entry.flags & ENTRY_SYMLINK ? write_link(entry) : write_file(entry, take_data);
        if (written != UnpackResult::unpacked)
            return written;
    }
    if (take_data == nullptr)
        release_pages(released_up_to, entries.at);
    return UnpackResult::unpacked;
}
