/*
 * Walks a payload blob front to back with one cursor held in static variables, so a process has a
 * single reading place that every function here shares. For a raw blob the file data lies in the
 * same stream as the entries; once take_table_data is set, the cursor covers only names, flags,
 * targets and sizes, while data is counted down in table_data_left. Reads check the bytes left
 * before touching them, but taking or skipping file data relies on read_payload_size having run
 * first.
 */
#include "payload/blob_reader.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/error_report.h"

// Stays at or before blob_end: remaining() casts the difference to an unsigned type, so a cursor
// past the end would look like a huge remainder.
static const unsigned char* cursor;
static const unsigned char* blob_end;
static const unsigned char* released_up_to;
static uintptr_t page_size;
// Set while the cursor reads the entry table of a compressed blob, whose files' data
// comes from elsewhere.
static const unsigned char* (*take_table_data)(size_t count);
static uint64_t table_data_left;

constexpr uintptr_t RELEASE_STEP = 1 << 20;

void start_payload_cursor(const unsigned char* begin, const unsigned char* end) {
    cursor = begin;
    blob_end = end;
    released_up_to = begin;
    page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
}

static size_t remaining() {
    return static_cast<size_t>(blob_end - cursor);
}

void start_entry_table_cursor(const unsigned char* begin, const unsigned char* end,
                              uint64_t data_size, const unsigned char* (*take_data)(size_t)) {
    start_payload_cursor(begin, end);
    take_table_data = take_data;
    table_data_left = data_size;
}

PayloadPosition payload_position() {
    return {cursor, table_data_left};
}

// released_up_to is not put back: after a step back, release_read_payload does nothing until the
// cursor has passed that mark again.
void return_to_payload_position(PayloadPosition position) {
    cursor = position.cursor;
    table_data_left = position.data_left;
}

uint64_t payload_bytes_left() {
    return remaining();
}

bool payload_data_decoded() {
    return take_table_data != nullptr;
}

uint64_t payload_data_left() {
    return take_table_data != nullptr ? table_data_left : 0;
}

static bool take_header(const char* header) {
    if (remaining() < PAYLOAD_HEADER_SIZE || memcmp(cursor, header, PAYLOAD_HEADER_SIZE) != 0)
        return false;
    cursor += PAYLOAD_HEADER_SIZE;
    return true;
}

bool take_payload_header() {
    return take_header(PAYLOAD_HEADER);
}

bool take_compressed_payload_header() {
    return take_header(COMPRESSED_PAYLOAD_HEADER);
}

size_t read_payload_text(char* out) {
    // A text of 1023 bytes and its NUL just fill the window; with no NUL inside it, the text is
    // too long or the blob ends early.
    size_t limit = remaining() < ENTRY_NAME_SIZE ? remaining() : ENTRY_NAME_SIZE;
    const void* nul = memchr(cursor, '\0', limit);
    if (nul == nullptr)
        fail_malformed_payload();
    size_t length = static_cast<size_t>(static_cast<const unsigned char*>(nul) - cursor);
    memcpy(out, cursor, length + 1);
    cursor += length + 1;
    return length;
}

uint8_t read_payload_flags() {
    if (remaining() < 1)
        fail_malformed_payload();
    return *cursor++;
}

uint64_t read_payload_field() {
    if (remaining() < PAYLOAD_LENGTH_FIELD_SIZE)
        fail_malformed_payload();
    uint64_t value = 0;
    // Built byte by byte, as the field may be unaligned: bytes 4, 1, 0, ... give 4 + 256 = 260.
    // The cast comes before the shift because an int cannot be shifted by 32 or more.
    for (size_t i = 0; i < PAYLOAD_LENGTH_FIELD_SIZE; i++)
        value |= static_cast<uint64_t>(cursor[i]) << (8 * i);
    cursor += PAYLOAD_LENGTH_FIELD_SIZE;
    return value;
}

uint64_t read_payload_size() {
    uint64_t size = read_payload_field();
    uint64_t available = take_table_data != nullptr ? table_data_left : remaining();
    if (size > available)
        fail_malformed_payload();
    return size;
}

const unsigned char* take_payload_span(uint64_t count) {
    // Compares counts instead of forming cursor + count, which a huge count could overflow.
    if (count > remaining())
        fail_malformed_payload();
    const unsigned char* bytes = cursor;
    cursor += count;
    return bytes;
}

void skip_payload_data(uint64_t count) {
    if (take_table_data != nullptr)
        table_data_left -= count;
    else
        cursor += count;
}

const unsigned char* take_payload_bytes(size_t count) {
    if (take_table_data != nullptr) {
        // The cursor stays put, since no data lies in the table; the count is deducted even when
        // take_table_data returns null.
        table_data_left -= count;
        return take_table_data(count);
    }
    const unsigned char* bytes = cursor;
    cursor += count;
    return bytes;
}

void release_read_payload(bool everything) {
    // An entry table is memory of the launcher's own, which the decoder gives back.
    if (take_table_data != nullptr)
        return;
    // Only whole pages that lie completely behind the cursor are released; the
    // mapping is private and read-only, so the bytes come back from the file if
    // they are ever touched again. Releasing in steps of a mebibyte keeps the
    // system calls few for payloads of many small files.
    uintptr_t from =
        (reinterpret_cast<uintptr_t>(released_up_to) + page_size - 1) & ~(page_size - 1);
    // Start rounds up, end rounds down: with 4096-byte pages, a mark at 5000 and the cursor at
    // 20000 give 8192 to 16384, two whole pages.
    uintptr_t to = reinterpret_cast<uintptr_t>(cursor) & ~(page_size - 1);
    if (to <= from || (!everything && to - from < RELEASE_STEP))
        return;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    released_up_to = reinterpret_cast<const unsigned char*>(to);
}

static bool malformed_reported;

bool payload_found_malformed() {
    return malformed_reported;
}

void report_malformed_payload() {
    malformed_reported = true;
    const char* message[] = {"Error, attached data is malformed.\n"};
    write_texts(STDERR_FILENO, message, 1);
}

// Callers rely on this not returning: read_payload_text would otherwise go on with a null pointer.
void fail_malformed_payload() {
    report_malformed_payload();
    exit(2);
}
