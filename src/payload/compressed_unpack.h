#pragma once

/// Unpacks a compressed payload, the cursor standing behind its header: the index and
/// the entry table are read, the data frames decoded in order by worker threads (one per
/// core the launcher may run on, at most one per frame) and the entries written by
/// unpack_payload, with their data taken from the decoded frames. Returns with every
/// worker ended and its memory given back. A damaged index, table or frame ends the
/// launcher as a malformed payload does ("Error, attached data is malformed.", exit
/// code 2); everything else ends it as unpack_payload does.
void unpack_compressed_payload(const char* unpack_directory, void (*at_entry_boundary)());
