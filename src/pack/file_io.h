#pragma once

// Descriptor-level input and output of the CLI: every failure is a PackError that
// names the file it concerns.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <span>
#include <string>

/// An open descriptor, closed when the object goes.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) {
        other.fd_ = -1;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const {
        return fd_;
    }

  private:
    int fd_;
};

/// Opens path for reading, with extra_flags besides, and returns it with its size. Throws
/// PackError naming path when it cannot be opened, or with not_regular as the reason when
/// it is not a regular file; a fifo is not waited on.
struct RegularFile {
    Descriptor fd;
    uint64_t size;
};
RegularFile open_regular_file(const std::string& path, int extra_flags = 0,
                              const char* not_regular = "not a regular file");

/// Returns the absolute path of path with every symbolic link in it resolved. Throws
/// PackError naming name when path cannot be resolved.
std::string real_path(const std::string& path, const std::string& name);

/// A regular file opened and mapped for reading whole; the mapping and the descriptor
/// go with the object. A file shorter than its size when mapped ends the CLI with SIGBUS
/// when the missing bytes are read.
class MappedFile {
  public:
    /// Opens and maps path. Throws PackError naming path as open_regular_file does, or
    /// when the mapping fails. An empty file has no mapping and empty bytes().
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const unsigned char> bytes() const {
        return bytes_;
    }
    /// The descriptor, at offset 0 until the caller reads from it.
    int fd() const {
        return file_.fd.get();
    }

  private:
    RegularFile file_;
    std::span<const unsigned char> bytes_;
};

/// Returns true when the file at path begins with the header of a compressed blob;
/// false for anything else, also when it cannot be read (the caller finds out why).
bool is_compressed_blob_file(const std::string& path);

/// What read_some and copy_file_data say of a file that ends before the bytes that its
/// size promised.
inline constexpr const char* FILE_SHRANK = "the file shrank while it was being read";

/// Reads at least one and at most size bytes from fd into buffer and returns their count.
/// Throws PackError naming name when the read fails or the file has ended, with ended as
/// the reason: the caller reads only bytes that the file's size promised.
size_t read_some(int fd, void* buffer, size_t size, const std::string& name,
                 const char* ended = FILE_SHRANK);

/// Returns true when fd is at the end of its file; false when a byte follows, which is
/// read. Throws PackError naming name when the read fails.
bool at_end_of_file(int fd, const std::string& name);

/// Writes all size bytes of data to fd, going on after short writes. Throws PackError
/// naming name when a write fails.
void write_fully(int fd, const void* data, size_t size, const std::string& name);

/// Copies count bytes from in to out at their offsets, within the kernel where the two
/// files allow it. Throws PackError naming in_name when a read fails or in ends early
/// (with ended as the reason), or out_name when a write fails.
void copy_file_data(int in, int out, uint64_t count, const std::string& in_name,
                    const std::string& out_name, const char* ended = FILE_SHRANK);

/// Returns the kind of a file that is not a regular file, as it reads after "is": "a
/// directory", "a fifo", "a socket", "a character device", "a block device", "a symbolic
/// link", else "a file of unknown type".
const char* describe_file_type(mode_t mode);
