/*
 * Builds NUL-terminated text in caller-sized buffers and ends the process when a result would not
 * fit. Every guard runs before the first byte reaches the destination. The appenders find their
 * place with strlen, so the destination must already hold terminated text, such as copy_bounded
 * leaves.
 */
#include "support/bounded.h"

#include <ctype.h>
#include <string.h>

#include "support/fail_fast.h"

void copy_bounded(char* destination, const char* source, size_t size) {
    size_t length = strlen(source);
    // Equality fails too, since the NUL needs a byte: size 4096 takes at most 4095 characters.
    if (length >= size)
        fail_fast();
    if (destination == source)
        return;
    memcpy(destination, source, length + 1);
}

void append_bounded(char* destination, const char* source, size_t size) {
    size_t length = strlen(source);
    size_t used = strlen(destination);
    if (used + length >= size)
        fail_fast();
    memcpy(destination + used, source, length + 1);
}

char* copy_prefix_bounded(char* destination, const char* source, size_t count, size_t size) {
    // The last byte of the destination is never used, so a size of 0 or 1 always stops.
    if (size == 0 || count >= size - 1)
        fail_fast();
    strncpy(destination, source, count);
    // strncpy writes no NUL when source has count or more characters.
    destination[count] = '\0';
    return destination;
}

void append_char_bounded(char* destination, char byte, size_t size) {
    size_t length = byte == '\0' ? 0 : 1;
    size_t used = strlen(destination);
    if (used + length >= size)
        fail_fast();
    destination[used] = byte;
    // For a NUL byte length is 0, so both writes land on the old terminator.
    destination[used + length] = '\0';
}

void append_decimal_bounded(char* destination, int64_t value, int min_digits, size_t size) {
    // Digits are made from the end of a buffer that holds any 64-bit value: 19 digits,
    // or more when min_digits asks for leading zeros.
    char digits[64];
    char* start = digits + sizeof digits;
    // Unsigned negation also handles INT64_MIN, whose magnitude no int64_t holds.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int count = 0;
    do {
        *--start = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        count++;
    } while (magnitude != 0);
    // Stopping at digits + 1 keeps a byte for '-'; -42 with min_digits 6 gives -000042.
    while (count < min_digits && start > digits + 1) {
        *--start = '0';
        count++;
    }
    if (count < min_digits)
        fail_fast();
    if (value < 0)
        *--start = '-';
    size_t length = static_cast<size_t>(digits + sizeof digits - start);
    size_t used = strlen(destination);
    if (used + length >= size)
        fail_fast();
    memcpy(destination + used, start, length);
    destination[used + length] = '\0';
}

void require_all_digits(const char* text) {
    if (text == nullptr || text[0] == '\0')
        fail_fast();
    // The cast matters because isdigit is undefined for negative char values other than EOF.
    for (const char* p = text; *p != '\0'; p++)
        if (!isdigit(static_cast<unsigned char>(*p)))
            fail_fast();
}
