#pragma once

// Compressed payload blobs (the format is in payload/blob_format.h): written from entries
// and the data of their files, with the frames compressed on every core, and parsed back
// for onefile list.

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "pack/blob_listing.h"

/// The compression levels that --compress takes, and the one it means alone.
inline constexpr int MIN_COMPRESSION_LEVEL = 1;
inline constexpr int MAX_COMPRESSION_LEVEL = 19;
inline constexpr int DEFAULT_COMPRESSION_LEVEL = 3;

/// One entry as the compressed writer takes it: flags as stored; a link's target, or a
/// file's size.
struct PayloadEntry {
    std::string name;
    uint8_t flags = 0;
    std::string target;
    uint64_t size = 0;
};

/// The data of all file entries, one after the other in entry order, as one stream.
class PayloadData {
  public:
    virtual ~PayloadData() = default;
    /// Fills out with the next count bytes of the stream. Throws PackError naming the
    /// file that cannot give them.
    virtual void read(unsigned char* out, size_t count) = 0;
};

/// Writes the compressed blob of entries at level (MIN to MAX_COMPRESSION_LEVEL) to fd,
/// from its current offset on, taking the files' data from data. The frames are
/// compressed on threads threads (0: as many as the machine has cores); the bytes do not
/// depend on their number. Returns the blob's size. Throws PackError naming out_name
/// when a write fails, or what data.read throws.
uint64_t write_compressed_blob(const std::vector<PayloadEntry>& entries, PayloadData& data,
                               int level, int fd, const std::string& out_name,
                               unsigned threads = 0);

/// Writes the entries of the raw blob that parse_blob found in bytes as a compressed blob
/// at level to fd, as write_compressed_blob does. Returns the blob's size. Throws
/// PackError naming out_name when a write fails.
uint64_t write_compressed_raw_blob(const Blob& blob, std::span<const unsigned char> bytes,
                                   int level, int fd, const std::string& out_name);

/// Parses and checks the structure of a compressed blob: header "QVZ", index, the entry
/// table (decoded and parsed as parse_entries does), every frame within the bytes with a
/// zstd frame header that gives the size the index gives, the data sizes adding up to
/// the files' sizes, the trailing length, nothing behind it. The data frames are not
/// decoded. Throws BlobFormatError naming the first fault.
Blob parse_compressed_blob(std::span<const unsigned char> bytes);
