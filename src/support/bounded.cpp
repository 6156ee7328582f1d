#include "support/bounded.h"

#include <ctype.h>
#include <string.h>

#include "support/fail_fast.h"

void copy_bounded(char* destination, const char* source, size_t size) {
    size_t length = strlen(source);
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
    destination[count] = '\0';
    return destination;
}

void append_char_bounded(char* destination, char byte, size_t size) {
    size_t length = byte == '\0' ? 0 : 1;
    size_t used = strlen(destination);
    if (used + length >= size)
        fail_fast();
    destination[used] = byte;
    destination[used + length] = '\0';
}

void require_all_digits(const char* text) {
    if (text == nullptr || text[0] == '\0')
        fail_fast();
    for (const char* p = text; *p != '\0'; p++)
        if (!isdigit(static_cast<unsigned char>(*p)))
            fail_fast();
}
