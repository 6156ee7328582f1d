#pragma once

// Runs the launcher's payload reader over a blob the way the unpacker does, entry by
// entry, and reports what it read. The reader ends the launcher with exit(2) on a
// malformed blob; a target linked with -Wl,--wrap=exit gets that as an outcome instead,
// together with what the reader wrote to standard error.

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
        no_header,  // take_payload_header refused the blob
        end_marker, // the entries ended with the end marker
        stopped,    // the reader ended the process
    };
    End end = End::no_header;
    std::vector<ReadEntry> entries; // complete entries, in blob order
    size_t cursor = 0;              // offset of the cursor at the end (not for stopped)
    int exit_status = 0;            // stopped: the status given to exit
    std::string message;            // what the reader wrote to standard error
};

/// Reads blob with the launcher's reader from a copy of exactly blob.size() bytes, so
/// that the sanitizer sees any read past its end. As the unpacker does, file data are
/// taken in chunks of 32768 bytes, the read pages are offered for release after every
/// chunk and released completely after the end marker; a page released too early
/// comes back as zeros and shows as wrong data. Never ends the process for a malformed
/// blob.
ReadResult read_as_launcher(std::span<const unsigned char> blob);

/// The same for a compressed blob, read by the launcher's compressed reader, which
/// decodes its frames on the reading thread (the target is linked with
/// --wrap=pthread_create, --wrap=mmap and --wrap=munmap, which keep worker threads out and
/// give back what a stopped read left mapped). A blob without the compressed header gives
/// no_header.
ReadResult read_compressed_as_launcher(std::span<const unsigned char> blob);

} // namespace fuzz
