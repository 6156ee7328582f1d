#pragma once

// Content hashes for the build id of a launcher. The linker can hash its own output,
// but for a payload of tens of megabytes that costs more than the rest of the link;
// hashing the inputs instead gives the same guarantee (the same inputs, the same id)
// at a fraction of the cost.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The 64-bit XXH64 hash of length bytes at data, with seed.
uint64_t xxh64(const void* data, size_t length, uint64_t seed);

/// Returns the build id of a launcher, 32 hexadecimal digits: a hash of the bytes of
/// every file in files and of the words of the link command. Throws PackError naming
/// a file that cannot be read.
std::string launcher_build_id(const std::vector<std::string>& files,
                              const std::vector<std::string>& command);
