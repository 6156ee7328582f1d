/*
 * Computes the 64-bit XXH64 hash of data that arrives in pieces, and joins two such hashes with
 * different seeds into 16 bytes. Input is cut into 32-byte stripes that are mixed into four
 * accumulators, while an incomplete stripe waits in a buffer for the next update. The digest folds
 * accumulators, length and waiting bytes together in local variables, so it leaves the state as it
 * was.
 */
#include "pack/content_hash.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t PRIME1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t PRIME2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t PRIME3 = 0x165667B19E3779F9ull;
constexpr uint64_t PRIME4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t PRIME5 = 0x27D4EB2F165667C5ull;

// bits must lie between 1 and 63: 0 would shift right by 64, which is undefined.
uint64_t rotate_left(uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

// Assembled byte by byte, the value is little-endian whatever the machine's own order, and p needs
// no alignment.
uint64_t read64(const unsigned char* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = value << 8 | p[i];
    return value;
}

uint32_t read32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t mix_round(uint64_t accumulator, uint64_t input) {
    return rotate_left(accumulator + input * PRIME2, 31) * PRIME1;
}

uint64_t merge_round(uint64_t hash, uint64_t accumulator) {
    return (hash ^ mix_round(0, accumulator)) * PRIME1 + PRIME4;
}

} // namespace

Xxh64::Xxh64(uint64_t seed)
    : seed_(seed), accumulators_{seed + PRIME1 + PRIME2, seed + PRIME2, seed, seed - PRIME1} {}

void Xxh64::consume_stripe(const unsigned char* stripe) {
    for (int i = 0; i < 4; i++)
        accumulators_[i] = mix_round(accumulators_[i], read64(stripe + 8 * i));
}

void Xxh64::update(std::span<const unsigned char> bytes) {
    total_ += bytes.size();
    const unsigned char* p = bytes.data();
    size_t left = bytes.size();
    // Waiting bytes come first, or the stripes would depend on how the input was cut. With 20
    // waiting and 50 new, 12 complete the stripe, one more of 32 is consumed directly and 6 stay
    // behind.
    if (pending_size_ > 0) {
        size_t taken = std::min(left, sizeof pending_ - pending_size_);
        std::memcpy(pending_ + pending_size_, p, taken);
        pending_size_ += taken;
        p += taken;
        left -= taken;
        if (pending_size_ < sizeof pending_)
            return;
        consume_stripe(pending_);
        pending_size_ = 0;
    }
    for (; left >= sizeof pending_; p += sizeof pending_, left -= sizeof pending_)
        consume_stripe(p);
    std::memcpy(pending_, p, left);
    pending_size_ = left;
}

uint64_t Xxh64::digest() const {
    uint64_t hash;
    // Below 32 bytes no stripe has been consumed, so the accumulators know nothing of the input
    // and the seed starts the hash.
    if (total_ >= 32) {
        hash = rotate_left(accumulators_[0], 1) + rotate_left(accumulators_[1], 7) +
               rotate_left(accumulators_[2], 12) + rotate_left(accumulators_[3], 18);
        for (uint64_t accumulator : accumulators_)
            hash = merge_round(hash, accumulator);
    } else {
        hash = seed_ + PRIME5;
    }
    hash += total_;
    const unsigned char* p = pending_;
    size_t left = pending_size_;
    // Of 15 waiting bytes, 8 are taken here, 4 below and the last three singly.
    for (; left >= 8; p += 8, left -= 8)
        hash = rotate_left(hash ^ mix_round(0, read64(p)), 27) * PRIME1 + PRIME4;
    if (left >= 4) {
        hash =
            rotate_left(hash ^ (static_cast<uint64_t>(read32(p)) * PRIME1), 23) * PRIME2 + PRIME3;
        p += 4;
        left -= 4;
    }
    for (; left > 0; p++, left--)
        hash = rotate_left(hash ^ (*p * PRIME5), 11) * PRIME1;
    hash ^= hash >> 33;
    hash *= PRIME2;
    hash ^= hash >> 29;
    hash *= PRIME3;
    hash ^= hash >> 32;
    return hash;
}

std::array<unsigned char, 16> PayloadHash::digest() const {
    std::array<unsigned char, 16> bytes;
    uint64_t halves[2] = {first_.digest(), second_.digest()};
    for (int half = 0; half < 2; half++)
        for (int i = 0; i < 8; i++)
            bytes[8 * half + i] = static_cast<unsigned char>(halves[half] >> (8 * i));
    return bytes;
}
