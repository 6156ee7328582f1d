#pragma once

// Raw payload blobs built entry by entry, for the tests of what reads them.

#include <stdint.h>

#include <map>
#include <string>
#include <utility>

#include "payload/blob_format.h"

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
