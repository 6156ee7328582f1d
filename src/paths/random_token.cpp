#include "paths/random_token.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

static const char TOKEN_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void encode_random_token(const unsigned char* bytes, char* token) {
    // Two groups of three bytes give eight characters; the last two bytes give three,
    // the final one padded with two zero bits.
    int out = 0;
    for (int i = 0; i < RANDOM_TOKEN_BYTES; i += 3) {
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        int present = 1;
        if (i + 1 < RANDOM_TOKEN_BYTES) {
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
            present++;
        }
        if (i + 2 < RANDOM_TOKEN_BYTES) {
            group |= bytes[i + 2];
            present++;
        }
        for (int c = 0; c <= present; c++)
            token[out++] = TOKEN_ALPHABET[(group >> (18 - 6 * c)) & 0x3f];
    }
    token[out] = '\0';
}

uint32_t fold_random_seed(uint64_t stack_address, uint64_t counter) {
    uint32_t seed = static_cast<uint32_t>(stack_address) ^
                    static_cast<uint32_t>(stack_address >> 32) ^ static_cast<uint32_t>(counter) ^
                    static_cast<uint32_t>(counter >> 32);
    // xorshift32 stays at 0 forever once it is there.
    return seed == 0 ? 1 : seed;
}

void make_fallback_bytes(uint32_t seed, unsigned char* bytes) {
    uint32_t state = seed;
    for (int i = 0; i < RANDOM_TOKEN_BYTES; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<unsigned char>(state);
    }
}

/// Returns the processor's free-running counter: the time-stamp counter on x86-64, the
/// virtual counter on arm64 (readable by user programs on Linux).
static uint64_t read_cycle_counter() {
#if defined(__x86_64__)
    return __rdtsc();
#elif defined(__aarch64__)
    uint64_t value;
    asm volatile("mrs %0, cntvct_el0" : "=r"(value));
    return value;
#else
#error "no cycle counter known for this architecture"
#endif
}

/// Returns true when one read of /dev/urandom delivered all RANDOM_TOKEN_BYTES bytes.
static bool read_device_bytes(unsigned char* bytes) {
    int descriptor = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // One read only: a short or interrupted read is not retried, the fallback takes over.
    ssize_t count = read(descriptor, bytes, RANDOM_TOKEN_BYTES);
    close(descriptor);
    return count == RANDOM_TOKEN_BYTES;
}

void make_random_token(char* buffer) {
    unsigned char bytes[RANDOM_TOKEN_BYTES];
    if (!read_device_bytes(bytes)) {
        // The stack address varies with address-space randomisation, the counter with
        // the moment of the call, so two launchers rarely start from the same seed.
        uint64_t stack_address = reinterpret_cast<uintptr_t>(&bytes);
        make_fallback_bytes(fold_random_seed(stack_address, read_cycle_counter()), bytes);
    }
    encode_random_token(bytes, buffer);
}
