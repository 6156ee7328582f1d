/*
 * Finds a payload blob in a file's bytes, vets its entry names and renders its entries as text or
 * JSON. The functions share no state: locate_blob yields the bytes, and the checks and listings
 * work on a Blob already parsed from such bytes. Both listings take kind and permissions from the
 * same helpers, kind_name and unpacked_mode, so they agree on each entry. They differ in how they
 * treat odd bytes: the text form quotes names, while the JSON form replaces what is not UTF-8 and
 * adds base64 to keep the exact bytes.
 */
#include "pack/blob_listing.h"

#include <elf.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>

#include "pack/launcher_image.h"
#include "pack/machines.h"
#include "pack/text_quoting.h"
#include "payload/blob_format.h"

namespace {

std::string describe_entry(const Entry& entry) {
    return "entry " + quote_name(entry.name, true) + " " + describe_offset(entry.offset);
}

// The longest result, "exec file", has nine characters, and format_listing pads to exactly that
// width. A longer name would make its unsigned subtraction wrap around.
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

std::string mode_letters(const Entry& entry, mode_t mode) {
    std::string letters = entry.kind() == EntryKind::link ? "l" : "-";
    const char* flags = "rwxrwxrwx";
    // The mask moves from owner read (0400) at bit 0 down to execute for others (0001) at bit 8,
    // so 0644 gives "rw-r--r--".
    for (int bit = 0; bit < 9; bit++)
        letters += (mode & (0400u >> bit)) ? flags[bit] : '-';
    return letters;
}

std::string mode_octal(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Returns the number of columns text takes on a terminal, counting each UTF-8 sequence
// as one; quote_name leaves nothing else that is not one column per byte.
size_t display_width(const std::string& text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them
    // alone. A two-byte letter such as C3 A9 therefore counts once.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

} // namespace

// One pass in blob order, each name being compared with earlier ones only. A clash of file and
// directory is caught either way round: "a" then "a/b" through entries, "a/b" then "a" through
// directories.
void check_entry_names(const Blob& blob) {
    // What each name makes on disk: the entries themselves and the directories above them.
    std::map<std::string, EntryKind> entries;
    std::set<std::string> directories;
    for (const Entry& entry : blob.entries) {
        std::string where = describe_entry(entry);
        const std::string& name = entry.name;
        if (name.front() == '/')
            throw BlobFormatError(where + ": the name is absolute");
        // The bound is inclusive so that a trailing slash is seen: for "a/" start reaches 2, the
        // size, and the empty component there is refused. After a last component that is not
        // empty, start is size + 1 and the loop ends.
        for (size_t start = 0; start <= name.size();) {
            size_t slash = std::min(name.find('/', start), name.size());
            std::string component = name.substr(start, slash - start);
            if (component.empty() || component == "." || component == "..")
                throw BlobFormatError(where + ": the name holds an empty, '.' or '..' component");
            // Only a component followed by a slash is a directory: "a/b/c" records "a" and "a/b",
            // not the full name.
            if (slash < name.size()) {
                std::string above = name.substr(0, slash);
                auto found = entries.find(above);
                // A launcher would write through the link, to wherever it leads.
                if (found != entries.end())
                    throw BlobFormatError(where + ": the name lies below the earlier " +
                                          (found->second == EntryKind::link ? "link" : "file") +
                                          " entry " + quote_name(above, true));
                directories.insert(above);
            }
            start = slash + 1;
        }
        if (entries.count(name) != 0)
            throw BlobFormatError(where + ": the name is repeated");
        if (directories.count(name) != 0)
            throw BlobFormatError(where + ": the name is a directory of an earlier entry");
        // Recorded after the checks, so a name never collides with itself.
        entries.emplace(name, entry.kind());
    }
}

std::span<const unsigned char> locate_blob(std::span<const unsigned char> file) {
    // The size is tested first because memcmp would otherwise read past the end of a short file.
    for (const char* header : {PAYLOAD_HEADER, COMPRESSED_PAYLOAD_HEADER})
        if (file.size() >= PAYLOAD_HEADER_SIZE &&
            memcmp(file.data(), header, PAYLOAD_HEADER_SIZE) == 0)
            return file;
    if (file.size() < EI_NIDENT || memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw BlobFormatError(
            "neither a payload blob (no \"QVX\" or \"QVZ\" header) nor an ELF executable");
    try {
        LauncherLayout layout = inspect_launcher(file);
        // The result is a view into file, not a copy, so it is valid only as long as the caller's
        // bytes are.
        return file.subspan(layout.blob_offset, layout.blob_size);
    } catch (const LauncherFormatError& error) {
        throw BlobFormatError(std::string("not a onefile launcher: ") + error.what());
    }
}

// Relies on locate_blob having accepted the same bytes, because a LauncherFormatError from
// inspect_launcher is not translated here.
std::string launcher_target(std::span<const unsigned char> file) {
    for (const char* header : {PAYLOAD_HEADER, COMPRESSED_PAYLOAD_HEADER})
        if (file.size() >= PAYLOAD_HEADER_SIZE &&
            memcmp(file.data(), header, PAYLOAD_HEADER_SIZE) == 0)
            return "";
    return machine_arch(inspect_launcher(file).machine);
}

mode_t unpacked_mode(const Entry& entry, mode_t mask) {
    // For example, a mask of 022 leaves 0644 on a plain file. A link ignores the mask.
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

// Takes two passes, because the width of the middle column is known only once every size and link
// target has been formatted.
std::string format_listing(const Blob& blob, mode_t mask, const std::string& target) {
    std::vector<std::string> middle;
    size_t width = 0;
    for (const Entry& entry : blob.entries) {
        middle.push_back(entry.kind() == EntryKind::link ? "-> " + quote_name(entry.target)
                                                         : std::to_string(entry.size));
        width = std::max(width, display_width(middle.back()));
    }
    std::string out = target.empty() ? "" : "target " + target + "\n";
    for (size_t i = 0; i < blob.entries.size(); i++) {
        const Entry& entry = blob.entries[i];
        std::string kind = kind_name(entry.kind());
        // Padding is counted in columns rather than bytes, so names outside ASCII stay aligned.
        // width is the maximum over the same strings, so the difference cannot go below zero.
        std::string pad(width - display_width(middle[i]), ' ');
        // Sizes are aligned right and link targets left within the shared column: at width 5, size
        // 42 gets three spaces before it.
        out += kind + std::string(9 - kind.size(), ' ') + "  " +
               mode_letters(entry, unpacked_mode(entry, mask)) + "  " +
               (entry.kind() == EntryKind::link ? middle[i] + pad : pad + middle[i]) + "  " +
               quote_name(entry.name) + "\n";
    }
    out += "total " + std::to_string(blob.total_size) + " bytes";
    if (blob.compressed)
        out += ", compressed with zstd in " + std::to_string(blob.frame_count) + " frames from " +
               std::to_string(blob.unpacked_size) + " bytes";
    return out + "\n";
}

std::string format_listing_json(const Blob& blob, mode_t mask, const std::string& target) {
    std::string out = "{\n";
    if (!target.empty())
        out += "  \"launcher_target\": \"" + readable_json_string(target) + "\",\n";
    out += "  \"format_version\": " + std::to_string(LISTING_FORMAT_VERSION) + ",\n";
    out += "  \"entries\": [";
    for (size_t i = 0; i < blob.entries.size(); i++) {
        const Entry& entry = blob.entries[i];
        // The separator goes before each entry, which avoids a trailing comma that JSON forbids.
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"name\": \"" + readable_json_string(entry.name) + "\", \"name_base64\": \"" +
               base64_encode(entry.name) + "\", \"kind\": \"" + kind_name(entry.kind()) +
               "\", \"mode\": \"" + mode_octal(unpacked_mode(entry, mask)) + "\", ";
        if (entry.kind() == EntryKind::link)
            out += "\"target\": \"" + readable_json_string(entry.target) +
                   "\", \"target_base64\": \"" + base64_encode(entry.target) + "\"}";
        else
            out += "\"size\": " + std::to_string(entry.size) + "}";
    }
    // With no entries the bracket closes at once, giving "[]".
    out += blob.entries.empty() ? "],\n" : "\n  ],\n";
    out += "  \"total_size\": " + std::to_string(blob.total_size);
    // These fields bring their own leading comma, since total_size is the last field for an
    // uncompressed blob.
    if (blob.compressed)
        out +=
            ",\n  \"compression\": \"zstd\",\n  \"frames\": " + std::to_string(blob.frame_count) +
            ",\n  \"unpacked_size\": " + std::to_string(blob.unpacked_size);
    out += "\n}\n";
    return out;
}

std::string readable_json_string(const std::string& text) {
    std::string out;
    char escape[8];
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        size_t length = utf8_sequence(text, i, code);
        // Only one byte is skipped after an invalid sequence, so decoding resumes at the very next
        // byte: FF followed by "a" becomes U+FFFD and "a".
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            i++;
            continue;
        }
        if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (!is_printable(code)) {
            snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
            out += escape;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

std::string base64_encode(const std::string& bytes) {
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The last group may hold one or two bytes; the missing ones are filled with zero bits
        // below.
        size_t count = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; k++)
            group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0);
        // A group of count bytes gives count + 1 letters, then '='. The single byte "M" (0x4D)
        // makes the group 0x4D0000, whose first two six-bit values, 19 and 16, give "TQ==".
        for (size_t k = 0; k < 4; k++)
            out += k <= count ? ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}
