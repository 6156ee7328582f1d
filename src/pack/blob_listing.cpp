#include "pack/blob_listing.h"

#include <elf.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "pack/compressed_blob.h"
#include "pack/launcher_image.h"
#include "payload/blob_format.h"

namespace {

std::string quoted(const std::string& name) {
    return "'" + name + "'";
}

// Reads a NUL-terminated text at pos (a name or a link target) and moves pos past it.
std::string read_text(std::span<const unsigned char> bytes, size_t& pos, const std::string& what,
                      const char* within) {
    size_t limit = std::min(bytes.size() - pos, ENTRY_NAME_SIZE);
    const void* nul = memchr(bytes.data() + pos, '\0', limit);
    if (nul == nullptr) {
        if (limit < ENTRY_NAME_SIZE)
            throw BlobFormatError(what + " runs past the end of the " + within);
        throw BlobFormatError(what + " is longer than " + std::to_string(ENTRY_NAME_SIZE - 1) +
                              " bytes");
    }
    size_t length =
        static_cast<size_t>(static_cast<const unsigned char*>(nul) - bytes.data()) - pos;
    std::string text(reinterpret_cast<const char*>(bytes.data() + pos), length);
    pos += length + 1;
    return text;
}

const char* kind_name(EntryKind kind) {
    switch (kind) {
    case EntryKind::file:
        return "file";
    case EntryKind::exec_file:
        return "exec file";
    case EntryKind::link:
        return "link";
    }
    return "";
}

std::string mode_letters(const BlobEntry& entry, mode_t mode) {
    std::string letters = entry.kind() == EntryKind::link ? "l" : "-";
    const char* flags = "rwxrwxrwx";
    for (int bit = 0; bit < 9; bit++)
        letters += (mode & (0400u >> bit)) ? flags[bit] : '-';
    return letters;
}

std::string mode_octal(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Returns the length of the valid UTF-8 sequence at text[i], or 0 when there is none.
size_t utf8_sequence_length(const std::string& text, size_t i) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - i < length)
        return 0;
    for (size_t k = 1; k < length; k++) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

uint64_t read_le64(std::span<const unsigned char> bytes, size_t pos) {
    uint64_t value = 0;
    for (size_t i = 0; i < PAYLOAD_LENGTH_FIELD_SIZE; i++)
        value |= static_cast<uint64_t>(bytes[pos + i]) << (8 * i);
    return value;
}

std::string describe_offset(uint64_t offset) {
    return "at offset " + std::to_string(offset);
}

EntryKind BlobEntry::kind() const {
    if (flags & ENTRY_SYMLINK)
        return EntryKind::link;
    return (flags & ENTRY_EXECUTABLE) ? EntryKind::exec_file : EntryKind::file;
}

std::vector<BlobEntry> parse_entries(std::span<const unsigned char> bytes, size_t& pos,
                                     bool with_data, const char* within) {
    std::vector<BlobEntry> entries;
    const std::string past_end = std::string("past the end of the ") + within;
    for (;;) {
        if (pos == bytes.size())
            throw BlobFormatError(std::string("the end marker is missing: the ") + within +
                                  " ends after the entry before " + describe_offset(pos));
        BlobEntry entry;
        entry.offset = pos;
        entry.name = read_text(bytes, pos, "the name " + describe_offset(entry.offset), within);
        if (entry.name.empty())
            return entries;
        std::string where = "entry " + quoted(entry.name) + " " + describe_offset(entry.offset);
        if (pos == bytes.size())
            throw BlobFormatError(where + ": the flags byte is missing");
        entry.flags = bytes[pos++];
        if (entry.kind() == EntryKind::link) {
            entry.target = read_text(bytes, pos, where + ": the link target", within);
            if (entry.target.empty())
                throw BlobFormatError(where + ": the link target is empty");
        } else {
            if (bytes.size() - pos < PAYLOAD_LENGTH_FIELD_SIZE)
                throw BlobFormatError(where + ": the size field runs " + past_end);
            entry.size = read_le64(bytes, pos);
            pos += PAYLOAD_LENGTH_FIELD_SIZE;
            if (with_data) {
                if (entry.size > bytes.size() - pos)
                    throw BlobFormatError(where + ": " + std::to_string(entry.size) +
                                          " data bytes run " + past_end);
                entry.data_offset = pos;
                pos += static_cast<size_t>(entry.size);
            }
        }
        entries.push_back(std::move(entry));
    }
}

Blob parse_blob(std::span<const unsigned char> bytes) {
    if (bytes.size() >= PAYLOAD_HEADER_SIZE &&
        memcmp(bytes.data(), COMPRESSED_PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0)
        return parse_compressed_blob(bytes);
    if (bytes.size() < PAYLOAD_HEADER_SIZE ||
        memcmp(bytes.data(), PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0)
        throw BlobFormatError("the header is neither \"QVX\" nor \"QVZ\"");
    Blob blob;
    size_t pos = PAYLOAD_HEADER_SIZE;
    blob.entries = parse_entries(bytes, pos, true, "blob");
    size_t end_marker = pos - 1;
    if (bytes.size() - pos < PAYLOAD_LENGTH_FIELD_SIZE)
        throw BlobFormatError("the trailing length after the end marker " +
                              describe_offset(end_marker) + " is missing");
    uint64_t length = read_le64(bytes, pos);
    if (length != end_marker + 1)
        throw BlobFormatError("the trailing length is " + std::to_string(length) + ", but " +
                              std::to_string(end_marker + 1) + " bytes precede it");
    pos += PAYLOAD_LENGTH_FIELD_SIZE;
    if (pos != bytes.size())
        throw BlobFormatError(std::to_string(bytes.size() - pos) +
                              " bytes follow the trailing length");
    blob.total_size = pos;
    return blob;
}

std::span<const unsigned char> locate_blob(std::span<const unsigned char> file) {
    if (file.size() >= PAYLOAD_HEADER_SIZE &&
        memcmp(file.data(), PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0)
        return file;
    if (file.size() < EI_NIDENT || memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw BlobFormatError("neither a payload blob (no \"QVX\" header) nor an ELF executable");
    try {
        LauncherLayout layout = inspect_launcher(file);
        return file.subspan(layout.blob_offset, layout.blob_size);
    } catch (const LauncherFormatError& error) {
        throw BlobFormatError(std::string("not a onefile launcher: ") + error.what());
    }
}

mode_t unpacked_mode(const BlobEntry& entry, mode_t mask) {
    mode_t mode = 0666 & ~mask;
    switch (entry.kind()) {
    case EntryKind::link:
        return 0777;
    case EntryKind::file:
        return mode;
    case EntryKind::exec_file:
        mode |= 0100;
        if (mode & 0040)
            mode |= 0001;
        return mode;
    }
    return mode;
}

std::string format_listing(const Blob& blob, mode_t mask) {
    std::vector<std::string> middle;
    size_t width = 0;
    for (const BlobEntry& entry : blob.entries) {
        middle.push_back(entry.kind() == EntryKind::link ? "-> " + entry.target
                                                         : std::to_string(entry.size));
        width = std::max(width, middle.back().size());
    }
    std::string out;
    for (size_t i = 0; i < blob.entries.size(); i++) {
        const BlobEntry& entry = blob.entries[i];
        std::string kind = kind_name(entry.kind());
        std::string pad(width - middle[i].size(), ' ');
        out += kind + std::string(9 - kind.size(), ' ') + "  " +
               mode_letters(entry, unpacked_mode(entry, mask)) + "  " +
               (entry.kind() == EntryKind::link ? middle[i] + pad : pad + middle[i]) + "  " +
               entry.name + "\n";
    }
    out += "total " + std::to_string(blob.total_size) + " bytes";
    if (blob.compressed)
        out += ", compressed with zstd in " + std::to_string(blob.frame_count) + " frames from " +
               std::to_string(blob.unpacked_size) + " bytes";
    return out + "\n";
}

std::string format_listing_json(const Blob& blob, mode_t mask) {
    std::string out = "{\n  \"entries\": [";
    for (size_t i = 0; i < blob.entries.size(); i++) {
        const BlobEntry& entry = blob.entries[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"name\": \"" + json_escape(entry.name) + "\", \"kind\": \"" +
               kind_name(entry.kind()) + "\", \"mode\": \"" +
               mode_octal(unpacked_mode(entry, mask)) + "\", ";
        if (entry.kind() == EntryKind::link)
            out += "\"target\": \"" + json_escape(entry.target) + "\"}";
        else
            out += "\"size\": " + std::to_string(entry.size) + "}";
    }
    out += blob.entries.empty() ? "],\n" : "\n  ],\n";
    out += "  \"total_size\": " + std::to_string(blob.total_size);
    if (blob.compressed)
        out +=
            ",\n  \"compression\": \"zstd\",\n  \"frames\": " + std::to_string(blob.frame_count) +
            ",\n  \"unpacked_size\": " + std::to_string(blob.unpacked_size);
    out += "\n}\n";
    return out;
}

std::string json_escape(const std::string& text) {
    std::string out;
    char escape[8];
    for (size_t i = 0; i < text.size();) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                snprintf(escape, sizeof escape, "\\udc%02x", byte);
                out += escape;
                i++;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += static_cast<char>(byte);
        }
        i++;
    }
    return out;
}
