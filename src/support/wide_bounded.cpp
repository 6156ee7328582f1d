/*
 * Copies, appends and checks wide strings, ending in fail_fast when a limit or a form is broken.
 * Narrow bytes pass through convert_byte one at a time before they are stored.
 */
#include "support/wide_bounded.h"

#include <stdlib.h>
#include <wctype.h>

#include "support/fail_fast.h"

// Converts one byte on its own; anything but exactly one character is a stop.
static wchar_t convert_byte(char byte) {
    char text[2] = {byte, '\0'};
    wchar_t converted[2];
    // A NUL byte converts to 0 characters and a lone lead byte of a UTF-8 sequence gives an error
    // value; neither equals 1.
    if (mbstowcs(converted, text, 2) != 1)
        fail_fast();
    return converted[0];
}

void copy_bounded_wide(wchar_t* destination, const wchar_t* source, size_t limit) {
    size_t length = wcslen(source);
    if (length > limit)
        fail_fast();
    wmemcpy(destination, source, length + 1);
}

void append_bounded_wide(wchar_t* destination, const wchar_t* source, size_t limit) {
    if (source == nullptr)
        fail_fast();
    size_t length = wcslen(source);
    size_t used = wcslen(destination);
    // Reaching the limit exactly is allowed: with limit 5, 3 units in place and 2 appended, the
    // terminator lands at index 5, the last of limit + 1 units.
    if (used + length > limit)
        fail_fast();
    wmemcpy(destination + used, source, length + 1);
}

void append_unit_bounded_wide(wchar_t* destination, wchar_t unit, size_t limit) {
    size_t used = wcslen(destination);
    if (used >= limit)
        fail_fast();
    destination[used] = unit;
    destination[used + 1] = L'\0';
}

void append_char_bounded_wide(wchar_t* destination, char byte, size_t limit) {
    append_unit_bounded_wide(destination, convert_byte(byte), limit);
}

void append_narrow_bounded_wide(wchar_t* destination, const char* text, size_t limit) {
    // The length is measured once and then counted along, so the destination is not scanned again
    // for each byte.
    size_t used = wcslen(destination);
    for (const char* p = text; *p != '\0'; p++) {
        wchar_t unit = convert_byte(*p);
        if (used >= limit)
            fail_fast();
        destination[used++] = unit;
        destination[used] = L'\0';
    }
}

void require_all_digits_wide(const wchar_t* text) {
    if (text == nullptr || text[0] == L'\0')
        fail_fast();
    for (const wchar_t* p = text; *p != L'\0'; p++)
        if (!iswdigit(static_cast<wint_t>(*p)))
            fail_fast();
}
