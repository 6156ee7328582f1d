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

void require_all_digits(const char* text) {
    if (text == nullptr || text[0] == '\0')
        fail_fast();
    for (const char* p = text; *p != '\0'; p++)
        if (!isdigit(static_cast<unsigned char>(*p)))
            fail_fast();
}
