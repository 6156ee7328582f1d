#pragma once

// Writing a launcher: a copy of the embedded stub for the chosen machine, with a payload
// blob appended and the stub's payload segment moved onto it. No other program runs.

#include <stdint.h>

#include <functional>
#include <string>

/// Checks that this CLI carries a sound stub for arch (the one with the decoder when
/// compressed), so that a command fails before it makes anything. Throws PackError naming
/// arch when there is no such stub, or the CLI when its stub is damaged.
void check_stub(const std::string& arch, bool compressed);

/// Writes the launcher to fd, a new empty file: the stub for arch (the one with the
/// decoder when compressed), then the blob that
/// write_blob_at writes to fd from its current offset on, returning the blob's size,
/// then the stub's headers again with the payload segment moved onto the blob. Throws
/// what check_stub throws, PackError naming out_name when writing fails, or whatever
/// write_blob_at throws.
void write_launcher(int fd, const std::string& out_name, const std::string& arch, bool compressed,
                    const std::function<uint64_t(int fd)>& write_blob_at);

/// Appends the bytes of the file blob_path to fd as they are and returns their count.
/// Throws PackError naming blob_path when it is not a readable regular file, or
/// out_name when writing fails.
uint64_t copy_blob_file(const std::string& blob_path, int fd, const std::string& out_name);
