#include "pack/content_hash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pack/pack_error.h"

namespace {

constexpr uint64_t PRIME1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t PRIME2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t PRIME3 = 0x165667B19E3779F9ull;
constexpr uint64_t PRIME4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t PRIME5 = 0x27D4EB2F165667C5ull;

uint64_t rotate_left(uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

uint64_t read64(const unsigned char* p) {
    uint64_t value;
    std::memcpy(&value, p, sizeof value); // x86-64 is little-endian, as XXH64 reads
    return value;
}

uint32_t read32(const unsigned char* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

uint64_t round(uint64_t accumulator, uint64_t input) {
    return rotate_left(accumulator + input * PRIME2, 31) * PRIME1;
}

uint64_t merge_round(uint64_t hash, uint64_t accumulator) {
    return (hash ^ round(0, accumulator)) * PRIME1 + PRIME4;
}

// The bytes of a file, mapped read-only for as long as the object lives.
class MappedFile {
  public:
    explicit MappedFile(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw PackError(path, error_text(errno));
        struct stat status;
        if (fstat(fd, &status) != 0) {
            int error = errno;
            close(fd);
            throw PackError(path, error_text(error));
        }
        size_ = static_cast<size_t>(status.st_size);
        if (size_ > 0) {
            data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data_ == MAP_FAILED) {
                int error = errno;
                close(fd);
                throw PackError(path, error_text(error));
            }
        }
        close(fd);
    }
    ~MappedFile() {
        if (size_ > 0)
            munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const void* data() const {
        return data_;
    }
    size_t size() const {
        return size_;
    }

  private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace

uint64_t xxh64(const void* data, size_t length, uint64_t seed) {
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* end = p + length;
    uint64_t hash;
    if (length >= 32) {
        uint64_t v1 = seed + PRIME1 + PRIME2;
        uint64_t v2 = seed + PRIME2;
        uint64_t v3 = seed;
        uint64_t v4 = seed - PRIME1;
        for (; end - p >= 32; p += 32) {
            v1 = round(v1, read64(p));
            v2 = round(v2, read64(p + 8));
            v3 = round(v3, read64(p + 16));
            v4 = round(v4, read64(p + 24));
        }
        hash = rotate_left(v1, 1) + rotate_left(v2, 7) + rotate_left(v3, 12) + rotate_left(v4, 18);
        hash = merge_round(hash, v1);
        hash = merge_round(hash, v2);
        hash = merge_round(hash, v3);
        hash = merge_round(hash, v4);
    } else {
        hash = seed + PRIME5;
    }
    hash += length;
    for (; end - p >= 8; p += 8)
        hash = rotate_left(hash ^ round(0, read64(p)), 27) * PRIME1 + PRIME4;
    if (end - p >= 4) {
        hash = rotate_left(hash ^ (read32(p) * PRIME1), 23) * PRIME2 + PRIME3;
        p += 4;
    }
    for (; p < end; p++)
        hash = rotate_left(hash ^ (*p * PRIME5), 11) * PRIME1;
    hash ^= hash >> 33;
    hash *= PRIME2;
    hash ^= hash >> 29;
    hash *= PRIME3;
    hash ^= hash >> 32;
    return hash;
}

std::string launcher_build_id(const std::vector<std::string>& files,
                              const std::vector<std::string>& command) {
    // Each input is hashed on its own and the digests are hashed together, twice with
    // different seeds, for the 128 bits of the id. The command counts as one input, its
    // words NUL-separated.
    std::string digests;
    auto add_digest = [&](const void* data, size_t length) {
        uint64_t digest = xxh64(data, length, 0);
        digests.append(reinterpret_cast<const char*>(&digest), sizeof digest);
    };
    for (const std::string& path : files) {
        MappedFile file(path);
        add_digest(file.data(), file.size());
    }
    std::string words;
    for (const std::string& word : command)
        words.append(word).push_back('\0');
    add_digest(words.data(), words.size());

    std::string id;
    static const char HEX[] = "0123456789abcdef";
    for (uint64_t seed : {0, 1}) {
        uint64_t half = xxh64(digests.data(), digests.size(), seed);
        for (int shift = 60; shift >= 0; shift -= 4)
            id += HEX[(half >> shift) & 0xf];
    }
    return id;
}
