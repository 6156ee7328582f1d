#pragma once

// The one reader of the payload format's rules (payload/blob_format.h), compiled into the
// launcher and into the onefile CLI alike: the entry stream of a raw blob or of a
// compressed blob's entry table, the little-endian fields, the rules for names and for
// the execute bits, and the header and index of a compressed blob. It reads bytes in
// place, allocates nothing, prints nothing and never ends the process: every fault is
// returned, with the offset where it lies, for the caller to report in its own words.
// The CLI adds its stricter rules on top (repeated names, names below a link, flag bits
// that mean nothing).

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "payload/blob_format.h"

/// Returns the 8-byte little-endian number at bytes.
uint64_t read_le64(const unsigned char* bytes);

/// Writes value to bytes as 8 bytes, least significant first.
void write_le64(unsigned char* bytes, uint64_t value);

/// One entry as it stands in the bytes. Texts point into the bytes, where each is
/// followed by its NUL.
struct EntryView {
    const char* name;
    size_t name_length;
    uint8_t flags; ///< as stored, bits that mean nothing included
    const char* target;
    size_t target_length;
    uint64_t size;             ///< a file's data bytes
    const unsigned char* data; ///< a raw blob's file data; null in an entry table
    uint64_t offset;           ///< of the name, from the first byte read
};

/// What keeps an entry stream from being read further.
enum class EntryFault {
    none,
    end_marker_missing,  ///< the bytes end where an entry or the end marker belongs
    name_unterminated,   ///< the bytes end inside a name
    name_too_long,       ///< no NUL within ENTRY_NAME_SIZE bytes of a name's start
    flags_missing,       ///< the bytes end before the flags byte
    target_unterminated, ///< the bytes end inside a link target
    target_too_long,     ///< no NUL within ENTRY_NAME_SIZE bytes of a target's start
    target_empty,        ///< a link with an empty target
    size_missing,        ///< the size field runs past the end
    data_past_end,       ///< more data than the bytes (or a table's frames) hold
};

/// A place in an entry stream: the next entry to read, and what the stream may still
/// give. Copied freely: each copy reads on from where it was taken.
struct EntryCursor {
    const unsigned char* begin; ///< offsets count from here
    const unsigned char* at;
    const unsigned char* end;
    bool with_data;     ///< a raw blob: each file's data follows its size
    uint64_t data_left; ///< an entry table: the file data its frames still hold
};

/// Returns a cursor on the entry stream that starts at at, within [begin, end). For a
/// raw blob with_data is true and data_size unused; for an entry table data_size is the
/// data that all its frames hold together.
EntryCursor start_entries(const unsigned char* begin, const unsigned char* at,
                          const unsigned char* end, bool with_data, uint64_t data_size);

/// Reads the next entry into entry and moves the cursor past it (past a raw file's data
/// too). Returns true for an entry; false at the end marker, with fault none and the
/// cursor behind it, or for a fault, with fault set and the cursor where the faulty
/// entry begins (fault_offset says where the fault itself lies).
bool next_entry(EntryCursor& cursor, EntryView& entry, EntryFault& fault, uint64_t& fault_offset);

/// True for a name that names a place inside the unpack directory: relative, and each
/// of its '/'-separated components a real name, neither empty nor "." nor "..".
bool is_name_inside(const char* name);

/// The permission bits that a file entry gets once written, when it is created with
/// created (its creation mode less the umask): for ENTRY_EXECUTABLE owner execute is
/// added, and others execute when group read is set; group execute never, and nothing is
/// taken away.
mode_t executable_mode(mode_t created);

/// A compressed blob's fixed fields, behind its header.
struct CompressedLayout {
    uint64_t table_size;       ///< the entry table, decoded
    uint64_t table_frame_size; ///< its zstd frame
    uint64_t frame_count;
    const unsigned char* index;       ///< frame_count entries of COMPRESSED_INDEX_ENTRY_SIZE
    const unsigned char* table_frame; ///< table_frame_size bytes
    const unsigned char* frames;      ///< the data frames, back to back
};

/// What keeps a compressed blob's layout from being read.
enum class LayoutFault {
    none,
    fields_missing,  ///< the blob ends inside the fixed fields
    index_past_end,  ///< the index runs past the end
    table_too_large, ///< a table larger than COMPRESSED_FRAME_DATA_LIMIT
    table_past_end,  ///< the table's frame runs past the end
};

/// Reads the fixed fields and places the index, table frame and data frames of the
/// compressed blob [begin, end), which starts with its header. Returns none, or the
/// first fault.
LayoutFault read_compressed_layout(const unsigned char* begin, const unsigned char* end,
                                   CompressedLayout& layout);

/// One data frame as the index describes it.
struct FrameEntry {
    uint64_t source_size;          ///< bytes of its zstd frame
    uint64_t data_size;            ///< bytes it decodes to
    const unsigned char* checksum; ///< COMPRESSED_CHECKSUM_SIZE bytes
};

/// Returns the index's entry for frame k of layout (k < frame_count).
FrameEntry read_frame_entry(const CompressedLayout& layout, uint64_t k);

/// True when a frame's index entry is within the limits a launcher takes: it decodes to
/// 1 to COMPRESSED_FRAME_DATA_LIMIT bytes.
bool is_frame_size_allowed(const FrameEntry& frame);
