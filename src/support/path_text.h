#pragma once

/// Collapses every run of '/' in path into one '/', in place. Every other byte, and a
/// leading or trailing '/', stays; dot components are left alone.
void normalize_slashes(char* path);

/// Returns the POSIX dirname of path, taken in the scratch copy of the program path
/// (or in place when path already lies there); the caller's text is not changed. The
/// result is in that buffer or a constant text, and lasts until the buffer's next use.
/// A path longer than 4096 bytes is a fail-fast stop.
const char* get_directory_part(const char* path);
