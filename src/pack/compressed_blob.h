#pragma once

// Compressed payload blobs ("QVZ", the format is in payload/blob_format.h): written from
// entries and the data of their files, with the frames compressed on every core, and
// parsed back.

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "pack/payload_format.h"

/// The compression levels that --compress takes, and the one it means alone.
inline constexpr int MIN_COMPRESSION_LEVEL = 1;
inline constexpr int MAX_COMPRESSION_LEVEL = 19;
inline constexpr int DEFAULT_COMPRESSION_LEVEL = 3;

/// The compressed format at a level (MIN to MAX_COMPRESSION_LEVEL). write compresses the
/// frames on threads threads (0: as many as the machine has cores); the bytes do not
/// depend on their number.
class CompressedFormat : public PayloadFormat {
  public:
    explicit CompressedFormat(int level = DEFAULT_COMPRESSION_LEVEL, unsigned threads = 0)
        : level_(level), threads_(threads) {}
    bool recognizes(std::span<const unsigned char> bytes) const override;
    /// As parse_compressed_blob.
    Blob parse(std::span<const unsigned char> bytes) const override;
    uint64_t write(const std::vector<Entry>& entries, EntryData& data, int fd,
                   const std::string& out_name) const override;

  private:
    int level_;
    unsigned threads_;
};

/// Parses and checks the structure of a compressed blob: header "QVZ", index, the entry
/// table (decoded and parsed as parse_entries does), every frame within the bytes with a
/// zstd frame header that gives the size the index gives, the data sizes adding up to
/// the files' sizes, the trailing length, nothing behind it. The data frames are not
/// decoded. Throws BlobFormatError naming the first fault.
Blob parse_compressed_blob(std::span<const unsigned char> bytes);
