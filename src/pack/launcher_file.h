#pragma once

// Writing a launcher: a copy of the embedded stub for the chosen machine, with a payload
// blob appended and the stub's payload segment moved onto it. No other program runs.

#include <stdint.h>

#include <functional>
#include <string>

/// The launcher to make: the machine it runs on, whether its payload is compressed (the
/// stub then carries the decoder), and the program name under which it keeps its
/// unpacked payload in the user's cache, empty for a launcher that unpacks it anew at
/// every run.
struct LauncherOptions {
    std::string arch;
    bool compressed = false;
    std::string cache_program;
};

/// Checks that this CLI carries a sound stub for options, so that a command fails before
/// it makes anything. Throws PackError naming the architecture when there is no such
/// stub, or the CLI when its stub is damaged.
void check_stub(const LauncherOptions& options);

/// Writes the launcher to fd, a new empty file: the stub for options, then the blob that
/// write_blob_at writes to fd from its current offset on, returning the blob's size,
/// then the stub's headers again with the payload segment moved onto the blob; for a
/// cache, the settings naming the copy, with the hash of the blob as written. Throws
/// what check_stub throws, PackError naming out_name when writing or reading back
/// fails, or whatever write_blob_at throws.
void write_launcher(int fd, const std::string& out_name, const LauncherOptions& options,
                    const std::function<uint64_t(int fd)>& write_blob_at);

/// Returns the name under which a launcher written to out keeps its copy: the last
/// component of out, each byte other than a letter, digit, '.', '_' or '-' made '_',
/// leading dots dropped, cut to 63 bytes; "program" when nothing is left.
std::string cache_program_name(const std::string& out);

/// Appends the bytes of the file blob_path to fd as they are and returns their count.
/// Throws PackError naming blob_path when it is not a readable regular file, or
/// out_name when writing fails.
uint64_t copy_blob_file(const std::string& blob_path, int fd, const std::string& out_name);
