#pragma once

// Raw payload blobs built entry by entry, for the tests of what reads them.

#include <stdint.h>

#include <map>
#include <string>
#include <utility>

#include "payload/blob_format.h"
#include "payload/entry_reader.h"

struct Blob {
    std::string bytes = "QVX";

    Blob& file(const std::string& name, const std::string& data, uint8_t flags = 0) {
        bytes += name + '\0' + static_cast<char>(flags);
        for (int i = 0; i < 8; i++)
            bytes += static_cast<char>(static_cast<uint64_t>(data.size()) >> (8 * i));
        bytes += data;
        return *this;
    }
    Blob& link(const std::string& name, const std::string& target, uint8_t flags = ENTRY_SYMLINK) {
        bytes += name + '\0' + static_cast<char>(flags) + target + '\0';
        return *this;
    }
    // The files of files (name: data and flags), in onefile's order: sorted by name.
    Blob& files(const std::map<std::string, std::pair<std::string, uint8_t>>& files) {
        for (const auto& [name, file] : files)
            this->file(name, file.first, file.second);
        return *this;
    }
    std::string finish() const {
        return bytes + '\0' + std::string(8, '\0');
    }
};

// A payload of an executable, a file below a directory and a link to that file.
inline std::string small_payload() {
    return Blob()
        .file("main", "#!", ENTRY_EXECUTABLE)
        .file("d/data", "data")
        .link("d/link", "data")
        .finish();
}

// The entries of a raw blob, behind its header.
inline EntryCursor entries_of(const std::string& blob) {
    auto* begin = reinterpret_cast<const unsigned char*>(blob.data());
    return start_entries(begin, begin + 3, begin + blob.size(), true, 0);
}
