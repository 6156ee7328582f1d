#pragma once

// The payload cursor: one pass, front to back, over the blob built into the
// launcher. Every read is checked against the blob's end; a blob that runs out
// early, or a name or target of ENTRY_NAME_SIZE bytes or more, ends the launcher
// with "Error, attached data is malformed." and exit code 2.

#include <stddef.h>
#include <stdint.h>

#include "payload/blob_format.h"

/// Returns the first header byte of the blob carried by this executable: the start of
/// the loaded segment that holds the payload section (the executable is linked at a
/// fixed address, so segment addresses are memory addresses). Never fails; without
/// such a segment it is the stub's own empty blob.
const unsigned char* payload_begin();

/// Returns the address one past the blob's last byte: the end of the segment's bytes
/// from the file.
const unsigned char* payload_end();

/// Sets the cursor to begin; nothing at or past end is ever read.
void start_payload_cursor(const unsigned char* begin, const unsigned char* end);

/// Where the cursor stands: its place, and for an entry table the data not yet taken.
struct PayloadPosition {
    const unsigned char* cursor;
    uint64_t data_left;
};

/// Returns where the cursor stands, for a later return_to_payload_position.
PayloadPosition payload_position();

/// Puts the cursor back at position, one that payload_position returned.
void return_to_payload_position(PayloadPosition position);

/// Moves the cursor past the header. Returns true when the header is "QVX"; false when
/// the blob is shorter or differs (the cursor then stays where it was).
bool take_payload_header();

/// The same for the header of a compressed blob, "QVZ".
bool take_compressed_payload_header();

/// Points the cursor at the entry table [begin, end) of a compressed blob, whose files'
/// data (data_size bytes in all) comes from take_data instead of following each size:
/// read_payload_size then checks a size against the data not yet taken, and
/// take_payload_bytes takes the bytes from take_data, which returns count bytes.
void start_entry_table_cursor(const unsigned char* begin, const unsigned char* end,
                              uint64_t data_size, const unsigned char* (*take_data)(size_t count));

/// Returns true while the cursor reads an entry table, whose data take_payload_bytes
/// takes from decoded frames in the launcher's own memory.
bool payload_data_decoded();

/// Returns the bytes of the entry table's data not yet taken; 0 for a raw blob.
uint64_t payload_data_left();

/// Returns the bytes of the blob behind the cursor.
uint64_t payload_bytes_left();

/// Reads a little-endian 64-bit field; a blob that ends before it is malformed.
uint64_t read_payload_field();

/// Copies a NUL-terminated text (a name or a link target) from the cursor into out,
/// ENTRY_NAME_SIZE bytes. Returns its length: 0 for the end marker.
size_t read_payload_text(char* out);

/// Reads one flags byte.
uint8_t read_payload_flags();

/// Reads a little-endian 64-bit size and checks that that many data bytes follow (or,
/// for an entry table, are still to come).
uint64_t read_payload_size();

/// Returns the cursor and moves it count bytes on; a blob that ends before is malformed.
const unsigned char* take_payload_span(uint64_t count);

/// Returns the cursor and moves it count bytes on; count was checked by
/// read_payload_size. For an entry table the bytes come from take_data instead, and
/// null means that they cannot be had (a damaged frame, already reported).
const unsigned char* take_payload_bytes(size_t count);

/// Moves past count bytes of file data without reading them, as a check of the entries
/// does; count was checked by read_payload_size.
void skip_payload_data(uint64_t count);

/// Tells the system that the blob's pages behind the cursor are no longer needed, so
/// they leave the launcher's resident memory; the bytes stay readable. Unless
/// everything is asked for, this waits until a mebibyte has been read since the last
/// release.
void release_read_payload(bool everything);

/// Writes "Error, attached data is malformed.\n" to standard error; exit code 2.
[[noreturn]] void fail_malformed_payload();

/// Writes "Error, attached data is malformed.\n" to standard error, for a fault that is
/// found once something has been written, which the caller removes before it ends.
void report_malformed_payload();

/// Returns true once report_malformed_payload has reported a fault: the payload cannot
/// be unpacked whole anywhere.
bool payload_found_malformed();
