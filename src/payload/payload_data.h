#pragma once

// The payload blob that this executable carries, read in place from its own memory image.

/// Returns the first header byte of the blob carried by this executable: the start of
/// the loaded segment that holds the payload section (the executable is linked at a
/// fixed address, so segment addresses are memory addresses). Never fails; without
/// such a segment it is the stub's own empty blob.
const unsigned char* payload_begin();

/// Returns the address one past the blob's last byte: the end of the segment's bytes
/// from the file.
const unsigned char* payload_end();
