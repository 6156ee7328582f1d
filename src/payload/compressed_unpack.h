#pragma once

// Compressed payloads, as the launcher unpacks them: the data frames are decoded in order
// by worker threads (one per core the launcher may run on, at most one per frame, none
// on a single core) while the entries are written by unpack_payload, with their data
// taken from the decoded frames.

/// Reads the index and decodes the entry table of the compressed payload behind the
/// cursor, and leaves the cursor reading that table. Returns false, with "Error, couldn't
/// allocate memory." written, when the memory for them cannot be had. A damaged index or
/// table ends the launcher as a malformed payload does ("Error, attached data is
/// malformed.", exit code 2), with nothing written.
bool open_compressed_payload();

/// Unpacks the entries of the payload that open_compressed_payload opened, as
/// unpack_payload unpacks a raw one, and returns its result; a frame that is damaged,
/// out of place or decodes to another size is reported as malformed data and gives false;
/// memory that cannot be had for the decoders is reported as such and gives false.
/// Returns with every worker ended and its memory given back.
bool unpack_compressed_payload(const char* unpack_directory, void (*at_entry_boundary)());
