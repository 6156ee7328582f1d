#pragma once

#include <stdint.h>

/// Returns the standard CRC-32 of the length bytes at data (0 for no bytes). A null
/// data pointer gives 0 whatever the length.
uint32_t buffer_crc32(const void* data, uint32_t length);

/// Returns the 256-entry CRC-32 table of the checksum library, read-only and valid for
/// the life of the process.
const uint32_t* crc32_table();

/// Returns the CRC-32 of every byte of the file at path, of any size, or 1 when that
/// checksum is 0. Gives 0 when the file cannot be opened, measured or mapped, and for
/// an empty file, so 0 always means failure.
uint32_t file_crc32(const char* path);
