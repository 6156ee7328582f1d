#pragma once

// Runs the launcher's payload reader over a blob the way the launcher does, entry by
// entry, and reports what it read. The reader returns its faults instead of ending the
// process; the driver reports a fault as the launcher's road ends such a run: exit
// status 2 and its message.

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

namespace fuzz {

struct ReadEntry {
    std::string name;
    uint8_t flags = 0;
    std::string target; // links
    std::string data;   // files

    bool operator==(const ReadEntry&) const = default;
};

struct ReadResult {
    enum class End {
        no_header,  // the blob has not the header read
        end_marker, // the entries ended with the end marker
        stopped,    // the run would have ended with exit_status and message
    };
    End end = End::no_header;
    std::vector<ReadEntry> entries; // complete entries, in blob order
    size_t cursor = 0;              // offset of the cursor at the end (not for stopped)
    int exit_status = 0;            // stopped: the launcher's exit status
    std::string message;            // stopped: what the launcher writes
};

/// Reads blob with the launcher's reader from a copy of exactly blob.size() bytes, so
/// that the sanitizer sees any read past its end.
ReadResult read_as_launcher(std::span<const unsigned char> blob);

/// The same for a compressed blob, read by the launcher's compressed reader, which
/// decodes its frames on the reading thread (the target is linked with
/// --wrap=pthread_create, which keeps worker threads out); file data are taken in chunks
/// of 32768 bytes as the unpacker takes them. A blob without the compressed header gives
/// no_header.
ReadResult read_compressed_as_launcher(std::span<const unsigned char> blob);

} // namespace fuzz
