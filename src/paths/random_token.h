#pragma once

#include <stdint.h>

/// Number of random bytes behind one token.
constexpr int RANDOM_TOKEN_BYTES = 8;

/// Number of characters of a token; its buffer holds one more for the NUL.
constexpr int RANDOM_TOKEN_LENGTH = 11;

/// Writes a new token (11 characters of the base64url alphabet, then a NUL) into buffer,
/// which holds at least RANDOM_TOKEN_LENGTH + 1 bytes. The bytes come from /dev/urandom,
/// or from the fallback generator when the device cannot deliver all 8 at once. Never
/// fails and prints nothing.
void make_random_token(char* buffer);

/// Writes the unpadded base64url encoding of bytes (RANDOM_TOKEN_BYTES of them) into
/// token: RANDOM_TOKEN_LENGTH characters and a NUL.
void encode_random_token(const unsigned char* bytes, char* token);

/// Returns the fallback seed for a stack address and a time-stamp counter reading: the
/// exclusive or of their four 32-bit halves, or 1 when that is 0. Never returns 0.
uint32_t fold_random_seed(uint64_t stack_address, uint64_t counter);

/// Fills bytes (RANDOM_TOKEN_BYTES of them) from the xorshift32 generator (13, 17, 5)
/// started at seed, which must not be 0: byte i is the low byte of the state after step
/// i + 1.
void make_fallback_bytes(uint32_t seed, unsigned char* bytes);
