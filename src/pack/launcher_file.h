#pragma once

// Writing a launcher: a copy of the embedded stub for the chosen machine, with a payload
// blob appended and the stub's payload segment moved onto it. No other program runs.

#include <stdint.h>

#include <functional>
#include <string>

/// Writes the launcher out (mode 0755, replacing out only when complete): the stub for
/// arch (the one with the decoder when compressed), then the blob that write_blob_at writes to the
/// descriptor it is given, from the descriptor's offset on, returning the blob's size. Throws
/// PackError naming arch when there is no such stub, the CLI when its stub is damaged, out when
/// writing fails, or whatever write_blob_at throws; no output file is left behind.
void write_launcher(const std::string& out, const std::string& arch, bool compressed,
                    const std::function<uint64_t(int fd)>& write_blob_at);

/// Appends the bytes of the file blob_path to fd as they are and returns their count.
/// Throws PackError naming blob_path when it is not a readable regular file, or
/// out_name when writing fails.
uint64_t copy_blob_file(const std::string& blob_path, int fd, const std::string& out_name);
