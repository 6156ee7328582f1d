/*
 * Decodes a payload blob in place: its number fields, its stream of entries, and the fixed fields
 * and index of a compressed one. start_entries makes a cursor and next_entry moves it on until it
 * returns false, when the fault value tells the end marker from damage. read_compressed_layout
 * must return none before read_frame_entry may use the layout, and is_frame_size_allowed then
 * judges the sizes read. Nothing is remembered between calls: the state lies in the caller's
 * cursor and layout.
 */
#include "payload/entry_reader.h"

#include <string.h>

uint64_t read_le64(const unsigned char* bytes) {
    uint64_t value = 0;
    // Widened before the shift, since a promoted int cannot be shifted by 32 or more. Bytes 02 01
    // followed by zeros give 2 + (1 << 8) = 258.
    for (size_t i = 0; i < PAYLOAD_LENGTH_FIELD_SIZE; i++)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

void write_le64(unsigned char* bytes, uint64_t value) {
    for (size_t i = 0; i < PAYLOAD_LENGTH_FIELD_SIZE; i++)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

EntryCursor start_entries(const unsigned char* begin, const unsigned char* at,
                          const unsigned char* end, bool with_data, uint64_t data_size) {
    return {begin, at, end, with_data, with_data ? 0 : data_size};
}

// Finds the NUL that ends the text at at, within ENTRY_NAME_SIZE bytes and before end.
// Returns its length, or sets fault (unterminated when the bytes end first, too_long
// otherwise) and returns 0.
static size_t text_length(const unsigned char* at, const unsigned char* end,
                          EntryFault unterminated, EntryFault too_long, EntryFault& fault) {
    size_t left = static_cast<size_t>(end - at);
    // Also keeps the search inside the bytes; with none left the limit is 0 and the text counts as
    // unterminated.
    size_t limit = left < ENTRY_NAME_SIZE ? left : ENTRY_NAME_SIZE;
    const void* nul = memchr(at, '\0', limit);
    if (nul == nullptr) {
        // A full window without a NUL is too long even if the bytes end right there, so the
        // longest text is ENTRY_NAME_SIZE - 1 bytes.
        fault = limit < ENTRY_NAME_SIZE ? unterminated : too_long;
        return 0;
    }
    return static_cast<size_t>(static_cast<const unsigned char*>(nul) - at);
}

bool next_entry(EntryCursor& cursor, EntryView& entry, EntryFault& fault, uint64_t& fault_offset) {
    // Reads on through a local copy; cursor.at is stored only on success or at the end marker,
    // which leaves it on the entry after a fault.
    const unsigned char* at = cursor.at;
    const unsigned char* end = cursor.end;
    fault = EntryFault::none;
    fault_offset = static_cast<uint64_t>(at - cursor.begin);
    if (at == end) {
        fault = EntryFault::end_marker_missing;
        return false;
    }
    entry = {};
    entry.offset = fault_offset;
    entry.name = reinterpret_cast<const char*>(at);
    entry.name_length =
        text_length(at, end, EntryFault::name_unterminated, EntryFault::name_too_long, fault);
    // Must come before the empty-name test: text_length returns 0 for a fault too, which would
    // pass for the end marker.
    if (fault != EntryFault::none)
        return false;
    at += entry.name_length + 1;
    if (entry.name_length == 0) {
        cursor.at = at;
        return false;
    }
    fault_offset = static_cast<uint64_t>(at - cursor.begin);
    if (at == end) {
        fault = EntryFault::flags_missing;
        return false;
    }
    entry.flags = *at++;
    fault_offset = static_cast<uint64_t>(at - cursor.begin);
    // A link ends after its target: it has no size field, and size and data stay zero.
    if (entry.flags & ENTRY_SYMLINK) {
        entry.target = reinterpret_cast<const char*>(at);
        entry.target_length = text_length(at, end, EntryFault::target_unterminated,
                                          EntryFault::target_too_long, fault);
        if (fault != EntryFault::none)
            return false;
        if (entry.target_length == 0) {
            fault = EntryFault::target_empty;
            return false;
        }
        cursor.at = at + entry.target_length + 1;
        return true;
    }
    if (static_cast<size_t>(end - at) < PAYLOAD_LENGTH_FIELD_SIZE) {
        fault = EntryFault::size_missing;
        return false;
    }
    entry.size = read_le64(at);
    at += PAYLOAD_LENGTH_FIELD_SIZE;
    if (cursor.with_data) {
        // Compares with what is left instead of computing at + size, which a huge size could carry
        // past the end.
        if (entry.size > static_cast<uint64_t>(end - at)) {
            fault = EntryFault::data_past_end;
            return false;
        }
        entry.data = at;
        at += entry.size;
    } else {
        // With 10 bytes in the frames, files of 6 and 4 leave 0: a further empty file passes, one
        // of 1 byte is a fault.
        if (entry.size > cursor.data_left) {
            fault = EntryFault::data_past_end;
            return false;
        }
        cursor.data_left -= entry.size;
    }
    cursor.at = at;
    return true;
}

bool is_name_inside(const char* name) {
    const char* component = name;
    for (;;) {
        const char* end = strchrnul(component, '/');
        size_t length = static_cast<size_t>(end - component);
        bool dots = component[0] == '.' && (length == 1 || (length == 2 && component[1] == '.'));
        // Length 0 covers an empty name and a leading, doubled or trailing slash: "a/" ends in an
        // empty component. "..." passes.
        if (length == 0 || dots)
            return false;
        if (*end == '\0')
            return true;
        component = end + 1;
    }
}

mode_t executable_mode(mode_t created) {
    // 0644 becomes 0745, and 0600 becomes 0700.
    mode_t mode = created | 0100;
    if (mode & 0040)
        mode |= 0001;
    return mode;
}

// Header, table size, table frame size, frame count.
constexpr size_t COMPRESSED_FIXED_SIZE = PAYLOAD_HEADER_SIZE + 3 * PAYLOAD_LENGTH_FIELD_SIZE;

LayoutFault read_compressed_layout(const unsigned char* begin, const unsigned char* end,
                                   CompressedLayout& layout) {
    size_t size = static_cast<size_t>(end - begin);
    if (size < COMPRESSED_FIXED_SIZE)
        return LayoutFault::fields_missing;
    layout.table_size = read_le64(begin + PAYLOAD_HEADER_SIZE);
    layout.table_frame_size = read_le64(begin + PAYLOAD_HEADER_SIZE + PAYLOAD_LENGTH_FIELD_SIZE);
    layout.frame_count = read_le64(begin + PAYLOAD_HEADER_SIZE + 2 * PAYLOAD_LENGTH_FIELD_SIZE);
    size_t pos = COMPRESSED_FIXED_SIZE;
    // Divides because frame_count times the entry size could wrap; past this test the product
    // below fits in size.
    if (layout.frame_count > (size - pos) / COMPRESSED_INDEX_ENTRY_SIZE)
        return LayoutFault::index_past_end;
    layout.index = begin + pos;
    pos += static_cast<size_t>(layout.frame_count) * COMPRESSED_INDEX_ENTRY_SIZE;
    if (layout.table_size > COMPRESSED_FRAME_DATA_LIMIT)
        return LayoutFault::table_too_large;
    if (layout.table_frame_size > size - pos)
        return LayoutFault::table_past_end;
    layout.table_frame = begin + pos;
    layout.frames = layout.table_frame + layout.table_frame_size;
    return LayoutFault::none;
}

FrameEntry read_frame_entry(const CompressedLayout& layout, uint64_t k) {
    // k is not checked here.
    const unsigned char* entry = layout.index + k * COMPRESSED_INDEX_ENTRY_SIZE;
    return {read_le64(entry), read_le64(entry + PAYLOAD_LENGTH_FIELD_SIZE),
            entry + 2 * PAYLOAD_LENGTH_FIELD_SIZE};
}

bool is_frame_size_allowed(const FrameEntry& frame) {
    return frame.data_size != 0 && frame.data_size <= COMPRESSED_FRAME_DATA_LIMIT;
}
