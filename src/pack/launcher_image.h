#pragma once

// The ELF layout of a launcher. A stub is a static executable whose last loaded segment
// is read-only and holds nothing but the payload section, with an empty blob in it, in
// a page of its own (the anchor). A packed launcher is a copy of a stub with a blob
// appended to the file: the payload segment and section are moved onto the blob, to
// the address in the anchor's page that agrees with the blob's file offset, which is
// where the launcher looks for them (src/payload/payload_data.cpp).

#include <stdint.h>

#include <span>
#include <stdexcept>
#include <vector>

/// A fault of a file that should be a stub or a launcher; what() is the reason,
/// without a file name.
class LauncherFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Where the payload lies in a launcher file.
struct LauncherLayout {
    uint16_t machine = 0;              ///< e_machine
    uint64_t payload_header_index = 0; ///< of the payload segment among the program headers
    uint64_t payload_section_index = 0;
    uint64_t anchor = 0; ///< address of the page the payload segment starts in
    uint64_t align = 0;  ///< the payload segment's alignment
    uint64_t blob_offset = 0;
    uint64_t blob_size = 0;
    /// Where the cache settings lie in the file (a stub that keeps copies in the user's
    /// cache); 0 for none.
    uint64_t cache_settings_offset = 0;
};

/// Checks the structure of a launcher: a 64-bit little-endian static ELF executable
/// (no interpreter, no dynamic section) with one payload section in a read-only
/// loaded segment of its own, above every other loaded segment, the two agreeing on
/// address, offset and size, all within the file; and at most one cache settings
/// section, which holds them. Returns where the payload (and the settings) lie; throws
/// LauncherFormatError naming the first fault.
LauncherLayout inspect_launcher(std::span<const unsigned char> file);

/// Checks that file is a stub for machine (an e_machine value): a launcher whose
/// payload segment holds the empty blob and is aligned for at least alignment bytes.
/// Returns its layout; throws LauncherFormatError naming the first fault.
LauncherLayout inspect_stub(std::span<const unsigned char> file, uint16_t machine,
                            uint64_t alignment);

/// Returns the stub's bytes with the payload segment and section moved onto a blob of
/// blob_size bytes that follows them in the file; layout is the stub's, from
/// inspect_stub.
std::vector<unsigned char> place_payload(std::span<const unsigned char> stub,
                                         const LauncherLayout& layout, uint64_t blob_size);
