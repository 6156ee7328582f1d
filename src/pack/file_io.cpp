/*
 * Wraps raw descriptor calls so that a failed open, read, write or map becomes a PackError with a
 * file's name and errno's text; only the probe for a compressed blob answers false instead.
 * Opening goes through one routine that settles type and size on the descriptor itself, and
 * mapping builds on it. Copying tries the kernel first and falls back to the read and write loops
 * here, which share the descriptors' own offsets, so either way can continue where the other
 * stopped.
 */
#include "pack/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pack/pack_error.h"
#include "payload/blob_format.h"

// Pieces of this size pass through memory where the kernel cannot copy between the two
// files itself.
constexpr size_t COPY_BUFFER_SIZE = 1 << 20;

// A moved-from Descriptor holds -1, so the number is closed once, by its last holder.
Descriptor::~Descriptor() {
    if (fd_ >= 0)
        close(fd_);
}

RegularFile open_regular_file(const std::string& path, int extra_flags, const char* not_regular) {
    // O_NONBLOCK lets the open of a fifo without a writer return at once, so that the type check
    // below can refuse it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags);
    if (fd < 0)
        throw PackError(path, error_text(errno));
    // The descriptor has its owner before the checks, so a throw from either closes it.
    RegularFile file{Descriptor(fd), 0};
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw PackError(path, error_text(errno));
    if (!S_ISREG(st.st_mode))
        throw PackError(path, not_regular);
    file.size = static_cast<uint64_t>(st.st_size);
    return file;
}

std::string real_path(const std::string& path, const std::string& name) {
    // realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), free);
    if (!resolved)
        throw PackError(name, error_text(errno));
    return resolved.get();
}

MappedFile::MappedFile(const std::string& path) : file_(open_regular_file(path)) {
    // mmap refuses a length of zero. bytes_ then stays empty, which tells the destructor that
    // there is nothing to unmap.
    if (file_.size == 0)
        return;
    // A launcher is as large as its payload: it is mapped, not read.
    size_t size = static_cast<size_t>(file_.size);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file_.fd.get(), 0);
    // A throw here skips ~MappedFile, but file_ is already built and closes its descriptor.
    if (mapping == MAP_FAILED)
        throw PackError(path, error_text(errno));
    bytes_ = {static_cast<const unsigned char*>(mapping), size};
}

MappedFile::~MappedFile() {
    if (!bytes_.empty())
        munmap(const_cast<unsigned char*>(bytes_.data()), bytes_.size());
}

bool is_compressed_blob_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    Descriptor closer(fd);
    char header[PAYLOAD_HEADER_SIZE];
    // The count is compared first: a shorter file leaves part of header unset, and memcmp must not
    // see it.
    return read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header) &&
           memcmp(header, COMPRESSED_PAYLOAD_HEADER, sizeof header) == 0;
}

// One successful read is enough, so the result may be less than size. size must not be zero: read
// would return 0, which counts here as the end of the file.
size_t read_some(int fd, void* buffer, size_t size, const std::string& name, const char* ended) {
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got > 0)
            return static_cast<size_t>(got);
        if (got == 0)
            throw PackError(name, ended);
        if (errno != EINTR)
            throw PackError(name, error_text(errno));
    }
}

bool at_end_of_file(int fd, const std::string& name) {
    for (;;) {
        char byte;
        ssize_t got = read(fd, &byte, 1);
        if (got >= 0)
            return got == 0;
        if (errno != EINTR)
            throw PackError(name, error_text(errno));
    }
}

void write_fully(int fd, const void* data, size_t size, const std::string& name) {
    const char* bytes = static_cast<const char*>(data);
    // After a short write the rest follows: of 10 bytes with 4 taken, the next call starts at byte
    // 4 with 6 left.
    while (size > 0) {
        ssize_t put = write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throw PackError(name, error_text(errno));
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
}

void copy_file_data(int in, int out, uint64_t count, const std::string& in_name,
                    const std::string& out_name, const char* ended) {
    bool kernel_copy = true;
    std::vector<char> buffer;
    while (count > 0) {
        if (kernel_copy) {
            // Null offsets make the kernel advance both descriptors' own positions, which the
            // fallback relies on when it takes over partway.
            ssize_t copied = copy_file_range(in, nullptr, out, nullptr, count, 0);
            if (copied > 0) {
                count -= static_cast<uint64_t>(copied);
                continue;
            }
            if (copied == 0)
                throw PackError(in_name, ended);
            if (errno == EINTR)
                continue;
            // Older kernels copy only within one file system, some file systems not at
            // all; the bytes then pass through memory.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                throw PackError(out_name, error_text(errno));
            // The switch is made once per call, and the buffer is allocated only when it is
            // needed.
            kernel_copy = false;
            buffer.resize(COPY_BUFFER_SIZE);
        }
        size_t got =
            read_some(in, buffer.data(), std::min<uint64_t>(count, buffer.size()), in_name, ended);
        write_fully(out, buffer.data(), got, out_name);
        count -= got;
    }
}

const char* describe_file_type(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a fifo";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    // Seen only in a mode from lstat or its like, since stat follows the link.
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "a file of unknown type";
}
