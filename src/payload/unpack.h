#pragma once

#include <stddef.h>

/// Most directories remembered as known to exist.
constexpr int DIRECTORY_CACHE_CAPACITY = 1024;
/// Largest piece of file data written in one call.
constexpr size_t COPY_CHUNK_SIZE = 32768;

/// Writes every payload entry from the cursor below unpack_directory, which this call
/// must create itself. at_entry_boundary (may be null) runs before each entry, so a
/// termination request can end the run between two entries. Returns once the end
/// marker is read; every failure ends the launcher (exit code 2 or fail-fast stop).
void unpack_payload(const char* unpack_directory, void (*at_entry_boundary)());

/// Returns the full path of the first entry, or "" while no entry has been unpacked.
const char* child_program_path();

/// Returns true when path is known, exists (as anything) or has been made with mode
/// 0700; false when mkdir fails. Prints nothing.
bool ensure_directory(const char* path);

/// Makes every missing directory above path, top-down, each with mode 0700. A path of
/// PATH_BUFFER_SIZE bytes or more is a fail-fast stop. Reports nothing: a directory
/// that cannot be made shows up when its entry cannot be opened.
void create_parent_directories(const char* path);

/// Writes "Error, failed to open '<entry path>' for writing.\n" to standard error;
/// exit code 2.
[[noreturn]] void fail_open_for_writing();

/// Reports "Error, couldn't unpack file to target path." with the system's text for
/// errno to standard error; exit code 2.
[[noreturn]] void fail_unpack();
