#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// None of these operations prints anything. Those that fail leave errno as the failing
// system call set it, for last_error().

/// Opens path for writing ("wb"), creating it (0666 less the umask) or truncating it.
/// Returns the stream, or null on failure.
FILE* open_for_writing(const char* path);

/// Opens path for reading ("rb"). Returns the stream, or null on failure.
FILE* open_for_reading(const char* path);

/// Reads count bytes from stream into buffer in one buffered read. Returns true only
/// when all count bytes arrived (always for a count of 0); false at end of file or error.
bool read_exactly(FILE* stream, void* buffer, size_t count);

/// Writes count bytes of data to stream in one buffered write. Returns true only when
/// all of them were taken.
bool write_exactly(FILE* stream, const void* data, size_t count);

/// Closes stream, which is gone either way. Returns true when closing (and the final
/// flush) succeeded.
bool close_file(FILE* stream);

/// Returns the size of the file behind stream and leaves the stream at its start; -1
/// when a seek or the position fails (a pipe, for example).
int64_t get_file_size(FILE* stream);

/// Returns the mode word (file type and permission bits) of path, symbolic links
/// followed; -1 when its status cannot be read.
int get_file_mode(const char* path);

/// Returns true exactly when path, symbolic links followed, exists and has the owner
/// execute bit; false for a missing path and when only group or others may execute.
bool is_owner_executable(const char* path);

/// Copies the bytes of source into target with kernel-side transfers, continuing after
/// short ones until the source's size has moved. The target is created with mode less
/// the umask, or truncated keeping its own permission bits. Returns false when the
/// source cannot be opened or its status read, the target cannot be created, or a
/// transfer fails or moves nothing before the end; a created or truncated target stays.
bool copy_file(const char* source, const char* target, mode_t mode);

/// Unlinks path. Returns true on success, false on failure.
bool delete_file(const char* path);

/// Renames old_path to new_path, replacing an existing new_path. Returns true on
/// success, false on failure.
bool rename_file(const char* old_path, const char* new_path);
