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

/// Returns where the cursor stands, for a later return_to_payload_position.
const unsigned char* payload_position();

/// Puts the cursor back at position, one that payload_position returned.
void return_to_payload_position(const unsigned char* position);

/// Moves the cursor past the header. Returns true when the header is "QVX"; false when
/// the blob is shorter or differs (the cursor then stays where it was).
bool take_payload_header();

/// Copies a NUL-terminated text (a name or a link target) from the cursor into out,
/// ENTRY_NAME_SIZE bytes. Returns its length: 0 for the end marker.
size_t read_payload_text(char* out);

/// Reads one flags byte.
uint8_t read_payload_flags();

/// Reads a little-endian 64-bit size and checks that that many data bytes follow.
uint64_t read_payload_size();

/// Returns the cursor and moves it count bytes on; count was checked by
/// read_payload_size.
const unsigned char* take_payload_bytes(size_t count);

/// Tells the system that the blob's pages behind the cursor are no longer needed, so
/// they leave the launcher's resident memory; the bytes stay readable. Unless
/// everything is asked for, this waits until a mebibyte has been read since the last
/// release.
void release_read_payload(bool everything);

/// Writes "Error, attached data is malformed.\n" to standard error; exit code 2.
[[noreturn]] void fail_malformed_payload();
