#pragma once

#include <stddef.h>
#include <wchar.h>

// Limits of the wide operations count units without the terminator: a destination
// of limit + 1 units holds a wide string of up to limit units. Units stored before a
// stop may stay; the process ends at the stop in any case.

/// Copies source and its terminator into destination. A source longer than limit units
/// is a fail-fast stop.
void copy_bounded_wide(wchar_t* destination, const wchar_t* source, size_t limit);

/// Appends source behind the text in destination. A null source, or a result longer
/// than limit units, is a fail-fast stop.
void append_bounded_wide(wchar_t* destination, const wchar_t* source, size_t limit);

/// Appends the one unit behind the text in destination. A destination that already
/// holds limit units is a fail-fast stop.
void append_unit_bounded_wide(wchar_t* destination, wchar_t unit, size_t limit);

/// Converts byte on its own with the current locale's multibyte conversion and appends
/// the character. A byte that does not give exactly one character (a NUL byte, a byte
/// that is not a whole character) or a destination holding limit units is a fail-fast
/// stop.
void append_char_bounded_wide(wchar_t* destination, char byte, size_t limit);

/// Appends every byte of text, each converted on its own as append_char_bounded_wide
/// does, so a character of several bytes cannot pass. A byte that does not convert, or
/// a result longer than limit units, is a fail-fast stop; an empty text changes nothing.
void append_narrow_bounded_wide(wchar_t* destination, const char* text, size_t limit);

/// Returns only for a non-empty wide text whose every unit is a decimal digit by
/// iswdigit; a null pointer, an empty text or any other unit is a fail-fast stop.
void require_all_digits_wide(const wchar_t* text);
