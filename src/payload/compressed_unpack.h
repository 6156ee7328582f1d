#pragma once

// Compressed payloads, as the launcher unpacks them: on the pool of parallel_unpack.h,
// each thread decoding a frame and writing the files it holds; or, where that does not
// apply, with the data frames decoded in order by worker threads (one per core the
// launcher may run on, at most one per frame, none on a single core) while the entries
// are written by unpack_payload, with their data taken from the decoded frames.

#include "payload/entry_reader.h"
#include "payload/unpack.h"

/// How open_compressed_payload ended.
enum class PayloadOpen { opened, malformed, out_of_memory };

/// Reads the index and decodes the entry table of the compressed blob [begin, end),
/// which starts with its header, and sets entries on the table; the table stays in
/// memory for the life of the process. Returns malformed for a damaged index or table
/// and out_of_memory when the memory for them cannot be had; nothing is written either
/// way. Prints nothing.
PayloadOpen open_compressed_payload(const unsigned char* begin, const unsigned char* end,
                                    EntryCursor& entries);

/// Unpacks the entries of the payload that open_compressed_payload opened (summary is
/// what check_payload found of them), from the first frame on, as unpack_payload unpacks
/// a raw one, and returns its result: malformed
/// for a frame that is damaged, out of place or decodes to another size, out_of_memory
/// when the decoders' memory cannot be had. Returns with every worker ended and its
/// memory given back; it may be called again for another target.
UnpackResult unpack_compressed_payload(const UnpackTarget& target, EntryCursor entries,
                                       const PayloadSummary& summary);
