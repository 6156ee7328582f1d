#pragma once

#include <stddef.h>

/// Size of the buffer that collects one placeholder name, NUL included.
constexpr size_t PLACEHOLDER_NAME_SIZE = 1024;

/// The template of the unpack directory.
constexpr const char UNPACK_TEMPLATE[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

/// Expands the placeholders of template_text into out (size bytes, NUL included, at least
/// 1) and publishes generated values in VORLAN_ONEFILE_RANDOM, VORLAN_ONEFILE_TIME_US and
/// VORLAN_ONEFILE_START. Returns true with the whole path in out; false for an unknown
/// or over-long placeholder name, literal text that does not fit, no home directory, or
/// an empty program path for PROGRAM_DIR (out then holds the text produced so far).
/// A placeholder value that does not fit, a VORLAN_ONEFILE_PARENT that is set but not
/// all digits, an unreadable program path, or a size of 0 is a fail-fast stop.
bool expand_path_template(char* out, const char* template_text, size_t size);

/// The same, for a path that the caller can do without: a placeholder value that does
/// not fit makes it return false instead of stopping. The other fail-fast stops remain.
bool expand_path_template_if_it_fits(char* out, const char* template_text, size_t size);
