// libFuzzer target for the launcher's reader of compressed payloads
// (src/payload/compressed_unpack.h), driven as the launcher drives it: index, entry
// table, frames decoded in order, each file's data taken in chunks. The reader must
// either read every entry through the end marker or stop with "Error, attached data is
// malformed." and exit code 2; the sanitizers catch any read past the blob or a buffer.
// A blob that the reader accepts and the CLI's listing accepts as well must list the
// same entries, and each file must get as many bytes as its size says.

#include <stdint.h>
#include <string.h>

#include "pack/compressed_blob.h"
#include "payload/blob_format.h"
#include "payload_reader_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ReadResult read = fuzz::read_compressed_as_launcher({data, size});
    bool has_header = size >= PAYLOAD_HEADER_SIZE &&
                      memcmp(data, COMPRESSED_PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0;
    if ((read.end == fuzz::ReadResult::End::no_header) == has_header) {
        __builtin_trap();
    }
    if (read.end == fuzz::ReadResult::End::stopped &&
        (read.exit_status != 2 || (read.message != "Error, attached data is malformed.\n" &&
                                   read.message != "Error, couldn't allocate memory.\n"))) {
        __builtin_trap();
    }
    if (read.end != fuzz::ReadResult::End::end_marker) {
        return 0;
    }
    Blob listed;
    try {
        listed = parse_compressed_blob({data, size});
    } catch (const BlobFormatError&) {
        // The launcher does not look at the trailing length or at bytes behind the last
        // frame; the listing does.
        return 0;
    }
    if (listed.entries.size() != read.entries.size()) {
        __builtin_trap();
    }
    for (size_t i = 0; i < read.entries.size(); ++i) {
        const Entry& entry = listed.entries[i];
        const fuzz::ReadEntry& got = read.entries[i];
        bool link = (entry.flags & ENTRY_SYMLINK) != 0;
        if (entry.name != got.name || entry.flags != got.flags ||
            (link ? entry.target != got.target : entry.size != got.data.size())) {
            __builtin_trap();
        }
    }
    return 0;
}
