#pragma once

// The hash that names a payload's copy in the user's cache: another payload must never
// get the same name by chance, and the same payload always gets it.

#include <stdint.h>

#include <array>
#include <span>

/// XXH64 of bytes fed in pieces of any size, as if fed at once.
class Xxh64 {
  public:
    explicit Xxh64(uint64_t seed);
    void update(std::span<const unsigned char> bytes);
    /// The hash of everything fed so far; feeding may go on.
    uint64_t digest() const;

  private:
    void consume_stripe(const unsigned char* stripe);

    uint64_t seed_;
    uint64_t accumulators_[4];
    uint64_t total_ = 0;
    unsigned char pending_[32];
    size_t pending_size_ = 0;
};

/// 128 bits of a payload: XXH64 with seeds 0 and 1, each stored little-endian.
class PayloadHash {
  public:
    void update(std::span<const unsigned char> bytes) {
        first_.update(bytes);
        second_.update(bytes);
    }
    std::array<unsigned char, 16> digest() const;

  private:
    Xxh64 first_{0};
    Xxh64 second_{1};
};
