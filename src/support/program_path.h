#pragma once

#include "support/bounded.h"

/// Size of the scratch copy of the program path and of its two kept copies: one
/// more than a path buffer, so a program path of up to 4095 bytes always fits.
constexpr size_t PROGRAM_PATH_COPY_SIZE = PATH_BUFFER_SIZE + 1;

/// Returns the program path buffer: the target of /proc/self/exe, read on the first
/// successful call only (at most 4095 bytes, always NUL-terminated); null, with errno
/// telling why, when the link cannot be read (no /proc mounted). Prints nothing.
const char* try_load_program_path();

/// Returns the program path buffer as try_load_program_path does; an unreadable link is
/// a fail-fast stop. Callers only read the text.
const char* load_program_path();

/// Returns a kept copy of the program path: as read (resolve false) or passed through
/// realpath (resolve true). Each copy is filled on its first request and never
/// changes afterwards. An unreadable link, or a failing realpath, is a fail-fast stop.
const char* get_program_path(bool resolve);

/// Returns the scratch buffer (PROGRAM_PATH_COPY_SIZE bytes) in which a caller takes
/// the directory part of the program path without touching the kept copies. The
/// buffer is shared and not reentrant: its text lasts until the next use.
char* program_path_scratch();
