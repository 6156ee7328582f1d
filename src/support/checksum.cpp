#include "support/checksum.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

// The checksum library takes 32-bit lengths, so a mapped file is fed to it in pieces
// of this size; any size below 4 GiB would do.
static constexpr uint32_t CRC_PIECE_SIZE = 1u << 30;

uint32_t buffer_crc32(const void* data, uint32_t length) {
    if (data == nullptr)
        return 0;
    return static_cast<uint32_t>(crc32(0, static_cast<const Bytef*>(data), length));
}

const uint32_t* crc32_table() {
    return get_crc_table();
}

uint32_t file_crc32(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        close(fd);
        return 0;
    }
    // An empty file has nothing to map; mmap would refuse a length of 0 anyway.
    if (size == 0) {
        close(fd);
        return 0;
    }
    size_t length = static_cast<size_t>(size);
    void* mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
        close(fd);
        return 0;
    }
    const Bytef* bytes = static_cast<const Bytef*>(mapping);
    uLong checksum = 0;
    for (size_t done = 0; done < length;) {
        size_t rest = length - done;
        uint32_t piece = rest < CRC_PIECE_SIZE ? static_cast<uint32_t>(rest) : CRC_PIECE_SIZE;
        checksum = crc32(checksum, bytes + done, piece);
        done += piece;
    }
    munmap(mapping, length);
    close(fd);
    // 0 is kept for failure, so a true checksum of 0 is reported as 1.
    return checksum == 0 ? 1 : static_cast<uint32_t>(checksum);
}
