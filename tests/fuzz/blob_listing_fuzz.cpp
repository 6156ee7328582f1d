// libFuzzer target for the onefile CLI's blob listing (src/pack/blob_listing.h). The
// input is a file as "onefile list" gets it: a raw blob or an ELF file with a payload
// section. locate_blob and parse_blob must either refuse it with BlobFormatError or
// give a blob whose every entry lies where the listing says; any other exception is a
// finding. A blob the listing accepts must unpack alike: the launcher's own reader
// reads the same entries from it. check_entry_names may refuse it only with
// BlobFormatError. The listings of an accepted blob are made too: the text listing must
// hold one line per entry and no control byte, and the JSON document must give back
// every name and target exactly through its base64 fields.

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "pack/blob_listing.h"
#include "payload/blob_format.h"
#include "payload_reader_driver.h"

namespace {

std::string base64_decode(const std::string& text) {
    static const std::string ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        __builtin_trap();
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int padding = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t value = ALPHABET.find(text[i + k]);
            if (text[i + k] == '=') {
                value = 0;
                ++padding;
            } else if (value == std::string::npos || padding > 0) {
                __builtin_trap();
            }
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        for (int k = 0; k < 3 - padding; ++k) {
            out += static_cast<char>(group >> (16 - 8 * k));
        }
    }
    return out;
}

// Returns the value of the JSON field "key": "..." that follows from in json, base64
// text having no escapes.
std::string field_after(const std::string& json, const std::string& key, size_t& from) {
    std::string marker = "\"" + key + "\": \"";
    size_t start = json.find(marker, from);
    if (start == std::string::npos) {
        __builtin_trap();
    }
    start += marker.size();
    size_t end = json.find('"', start);
    from = end;
    return json.substr(start, end - start);
}

void check_accepted(std::span<const unsigned char> bytes, const Blob& blob) {
    if (blob.total_size != bytes.size()) {
        __builtin_trap();
    }
    uint64_t previous_end = PAYLOAD_HEADER_SIZE;
    std::vector<fuzz::ReadEntry> listed;
    for (const Entry& entry : blob.entries) {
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
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) !=
            blob.entries.size() + 1 ||
        std::any_of(text.begin(), text.end(), [](char c) {
            return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F;
        })) {
        __builtin_trap();
    }
    std::string json = format_listing_json(blob, 022);
    if (json.find("\"total_size\": " + std::to_string(blob.total_size)) == std::string::npos) {
        __builtin_trap();
    }
    size_t from = 0;
    for (const Entry& entry : blob.entries) {
        if (base64_decode(field_after(json, "name_base64", from)) != entry.name ||
            (entry.kind() == EntryKind::link &&
             base64_decode(field_after(json, "target_base64", from)) != entry.target)) {
            __builtin_trap();
        }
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
    // A compressed blob's entries lie in its decoded table, which the compressed reader's
    // target holds against the launcher's.
    if (!blob.compressed)
        check_accepted(bytes, blob);
    try {
        check_entry_names(blob);
    } catch (const BlobFormatError&) {
    }
    return 0;
}
