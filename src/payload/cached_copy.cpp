#include "payload/cached_copy.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload/blob_reader.h"
#include "support/bounded.h"

static char entry_name[ENTRY_NAME_SIZE];
static char link_target[ENTRY_NAME_SIZE];

// The directory of the entry looked at last, kept open: entries come grouped by
// directory, so it is nearly always the next one's too.
static char open_directory_name[ENTRY_NAME_SIZE];
static int open_directory_fd = -1;

static void close_open_directory() {
    if (open_directory_fd >= 0)
        close(open_directory_fd);
    open_directory_fd = -1;
    open_directory_name[0] = '\0';
}

// Returns a descriptor of the directory directory (a relative path below copy_fd, "" for
// copy_fd itself), opened one component at a time, none of them followed if it is a
// link; -1 when one is missing or is no directory.
static int open_entry_directory(int copy_fd, const char* directory) {
    if (directory[0] == '\0')
        return copy_fd;
    if (open_directory_fd >= 0 && strcmp(open_directory_name, directory) == 0)
        return open_directory_fd;
    close_open_directory();
    char components[ENTRY_NAME_SIZE];
    copy_bounded(components, directory, sizeof components);
    int fd = copy_fd;
    for (char* component = components; component != nullptr;) {
        char* slash = strchr(component, '/');
        if (slash != nullptr)
            *slash = '\0';
        int next = openat(fd, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd != copy_fd)
            close(fd);
        if (next < 0)
            return -1;
        fd = next;
        component = slash != nullptr ? slash + 1 : nullptr;
    }
    copy_bounded(open_directory_name, directory, sizeof open_directory_name);
    open_directory_fd = fd;
    return fd;
}

// True when the entry in entry_name, with flags and the target in link_target or size,
// is present below copy_fd as it should be.
static bool entry_is_whole(int copy_fd, uint8_t flags, uint64_t size) {
    char* slash = strrchr(entry_name, '/');
    const char* base = entry_name;
    if (slash != nullptr) {
        *slash = '\0';
        base = slash + 1;
    }
    int directory_fd = open_entry_directory(copy_fd, slash != nullptr ? entry_name : "");
    struct stat status;
    if (directory_fd < 0 || fstatat(directory_fd, base, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (flags & ENTRY_SYMLINK)
        return S_ISLNK(status.st_mode) &&
               static_cast<size_t>(status.st_size) == strlen(link_target);
    return S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) == size &&
           (!(flags & ENTRY_EXECUTABLE) || (status.st_mode & S_IXUSR));
}

bool is_whole_copy(int copy_fd) {
    PayloadPosition start = payload_position();
    bool whole = true;
    while (whole && read_payload_text(entry_name) != 0) {
        uint8_t flags = read_payload_flags();
        uint64_t size = 0;
        if (flags & ENTRY_SYMLINK) {
            read_payload_text(link_target);
        } else {
            size = read_payload_size();
            skip_payload_data(size);
        }
        whole = entry_is_whole(copy_fd, flags, size);
    }
    close_open_directory();
    return_to_payload_position(start);
    return whole;
}

size_t longest_entry_name() {
    PayloadPosition start = payload_position();
    size_t longest = 0;
    for (size_t length; (length = read_payload_text(entry_name)) != 0;) {
        if (length > longest)
            longest = length;
        if (read_payload_flags() & ENTRY_SYMLINK)
            read_payload_text(link_target);
        else
            skip_payload_data(read_payload_size());
    }
    return_to_payload_position(start);
    return longest;
}

void read_entry_name(char* out) {
    PayloadPosition start = payload_position();
    read_payload_text(out);
    return_to_payload_position(start);
}
