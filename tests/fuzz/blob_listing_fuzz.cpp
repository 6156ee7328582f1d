// libFuzzer target for the onefile CLI's blob listing (src/pack/blob_listing.h). The
// input is a file as "onefile list" gets it: a raw blob or an ELF file with a payload
// section. locate_blob and parse_blob must either refuse it with BlobFormatError or
// give a blob whose every entry lies where the listing says; any other exception is a
// finding. A blob the listing accepts must unpack alike: the launcher's own reader
// reads the same entries from it. The listings of an accepted blob are made too, and
// json_escape must give back every name and target unchanged.

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "pack/blob_listing.h"
#include "payload/blob_format.h"
#include "payload_reader_driver.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    __builtin_trap();
}

// Undoes json_escape: \" \\ \n \t \u00XX for control bytes, \udcXX for a byte that is
// not valid UTF-8. Any other escape, and a raw control byte, are findings.
std::string json_unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == '"') {
            __builtin_trap();
        }
        if (byte != '\\') {
            out += static_cast<char>(byte);
            continue;
        }
        if (++i == text.size()) {
            __builtin_trap();
        }
        char kind = text[i];
        if (kind == '"' || kind == '\\') {
            out += kind;
        } else if (kind == 'n') {
            out += '\n';
        } else if (kind == 't') {
            out += '\t';
        } else if (kind == 'u' && text.size() - i > 4) {
            std::string prefix = text.substr(i + 1, 2);
            int value = hex_digit(text[i + 3]) * 16 + hex_digit(text[i + 4]);
            if (prefix == "00" && value < 0x20) {
                out += static_cast<char>(value);
            } else if (prefix == "dc" && value >= 0x80) {
                out += static_cast<char>(value);
            } else {
                __builtin_trap();
            }
            i += 4;
        } else {
            __builtin_trap();
        }
    }
    return out;
}

void check_accepted(std::span<const unsigned char> bytes, const Blob& blob) {
    if (blob.total_size != bytes.size()) {
        __builtin_trap();
    }
    uint64_t previous_end = PAYLOAD_HEADER_SIZE;
    std::vector<fuzz::ReadEntry> listed;
    for (const BlobEntry& entry : blob.entries) {
        // The entry begins where the one before it ended, with its name and a NUL.
        if (entry.offset != previous_end || entry.name.empty() ||
            entry.name.size() >= ENTRY_NAME_SIZE ||
            memcmp(bytes.data() + entry.offset, entry.name.data(), entry.name.size()) != 0 ||
            bytes[entry.offset + entry.name.size()] != 0) {
            __builtin_trap();
        }
        uint64_t after_flags = entry.offset + entry.name.size() + 2;
        if (bytes[after_flags - 1] != entry.flags) {
            __builtin_trap();
        }
        fuzz::ReadEntry read{entry.name, entry.flags, entry.target, ""};
        if (entry.kind() == EntryKind::link) {
            if (entry.target.empty() || entry.target.size() >= ENTRY_NAME_SIZE) {
                __builtin_trap();
            }
            previous_end = after_flags + entry.target.size() + 1;
        } else {
            uint64_t data = after_flags + PAYLOAD_LENGTH_FIELD_SIZE;
            read.data.assign(reinterpret_cast<const char*>(bytes.data() + data), entry.size);
            previous_end = data + entry.size;
        }
        listed.push_back(read);
        if (json_unescape(json_escape(entry.name)) != entry.name ||
            json_unescape(json_escape(entry.target)) != entry.target) {
            __builtin_trap();
        }
    }
    // The end marker and the trailing length close the blob.
    if (previous_end + 1 + PAYLOAD_LENGTH_FIELD_SIZE != bytes.size()) {
        __builtin_trap();
    }

    fuzz::ReadResult read = fuzz::read_as_launcher(bytes);
    if (read.end != fuzz::ReadResult::End::end_marker || read.entries != listed ||
        read.cursor != previous_end + 1 || !read.message.empty()) {
        __builtin_trap();
    }

    std::string text = format_listing(blob, 022);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < blob.entries.size() + 1) {
        __builtin_trap();
    }
    std::string json = format_listing_json(blob, 022);
    if (json.find("\"total_size\": " + std::to_string(blob.total_size)) == std::string::npos) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const unsigned char> file(data, size);
    std::span<const unsigned char> bytes;
    try {
        bytes = locate_blob(file);
    } catch (const BlobFormatError&) {
        return 0;
    }
    if (bytes.data() < file.data() || bytes.data() + bytes.size() > file.data() + file.size()) {
        __builtin_trap();
    }
    Blob blob;
    try {
        blob = parse_blob(bytes);
    } catch (const BlobFormatError&) {
        return 0;
    }
    check_accepted(bytes, blob);
    return 0;
}
