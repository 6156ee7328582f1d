#pragma once

#include <stddef.h>
#include <stdint.h>

/// Size of every path buffer, terminating NUL included.
constexpr size_t PATH_BUFFER_SIZE = 4096;

/// Copies source and its NUL into destination (size bytes). A source of size bytes or
/// more is a fail-fast stop before anything is written. destination may be source
/// itself (nothing moves, the guard still applies); other overlaps are not allowed.
void copy_bounded(char* destination, const char* source, size_t size);

/// Appends source behind the text in destination (size bytes). When the two lengths
/// together reach size it is a fail-fast stop before anything is written.
void append_bounded(char* destination, const char* source, size_t size);

/// Copies at most count bytes of source into destination (size bytes), fills the rest
/// up to count with NUL and puts a NUL at position count; returns destination. A count
/// of size - 1 or more is a fail-fast stop before anything is written.
char* copy_prefix_bounded(char* destination, const char* source, size_t count, size_t size);

/// Appends one byte behind the text in destination (size bytes); a NUL byte appends
/// nothing. When the result and its NUL would not fit it is a fail-fast stop before
/// anything is written.
void append_char_bounded(char* destination, char byte, size_t size);

/// Appends value in decimal ("%ld"), with leading zeros up to min_digits digits ("%06ld"
/// for 6) and a '-' before a negative value, behind the text in destination (size
/// bytes). When the result and its NUL would not fit it is a fail-fast stop before
/// anything is written.
void append_decimal_bounded(char* destination, int64_t value, int min_digits, size_t size);

/// Returns only for a non-empty text of decimal digits; a null pointer, an empty text
/// or any other byte is a fail-fast stop.
void require_all_digits(const char* text);
