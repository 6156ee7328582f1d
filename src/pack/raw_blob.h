#pragma once

// Raw payload blobs ("QVX", the format is in payload/blob_format.h): each entry with its
// file's data behind it, streamed from the files one at a time, and parsed back.

#include <stddef.h>

#include <span>
#include <string>
#include <vector>

#include "pack/payload_format.h"

/// The raw format. write streams the small fields and small files through one buffer and
/// has the kernel copy large files, so a large tree is never held in memory.
class RawFormat : public PayloadFormat {
  public:
    bool recognizes(std::span<const unsigned char> bytes) const override;
    /// Checks header "QVX", every field within the bytes, names and targets non-empty and
    /// at most ENTRY_NAME_SIZE - 1 bytes, the end marker, a trailing length equal to the
    /// end marker's offset + 1, nothing behind it.
    Blob parse(std::span<const unsigned char> bytes) const override;
    uint64_t write(const std::vector<Entry>& entries, EntryData& data, int fd,
                   const std::string& out_name) const override;
};

/// Parses an entry stream from pos through its end marker: names and targets non-empty
/// and at most ENTRY_NAME_SIZE - 1 bytes, every field within bytes. With data, each file
/// entry's data follows its size (a raw blob), else not (the entry table of a compressed
/// blob). Returns the entries and leaves pos behind the end marker; throws
/// BlobFormatError naming the first fault, within naming what bytes are ("blob").
std::vector<Entry> parse_entries(std::span<const unsigned char> bytes, size_t& pos, bool with_data,
                                 const char* within);
