/*
 * Holds what the payload formats share: the reading of an entry's flags, the default streaming of
 * file data, a data source in memory, and the choice of parser for a blob. MemoryData reads
 * sequentially from the position that begin sets and read advances; read_piece leaves that
 * position alone, so it can run on several threads. parse_blob hands the bytes to the first format
 * that recognizes their header.
 */
#include "pack/payload_format.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "pack/compressed_blob.h"
#include "pack/file_io.h"
#include "pack/raw_blob.h"
#include "payload/blob_format.h"
#include "payload/entry_reader.h"

EntryKind Entry::kind() const {
    // The link bit is tested first, so an entry with both bits set is a link.
    if (flags & ENTRY_SYMLINK)
        return EntryKind::link;
    return (flags & ENTRY_EXECUTABLE) ? EntryKind::exec_file : EntryKind::file;
}

void EntryData::copy_to(int fd, uint64_t count, const std::string& out_name) {
    // A count of 2.5 MiB goes out in pieces of 1, 1 and 0.5 MiB; a count of 0 writes nothing.
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(count, 1 << 20)));
    while (count > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(count, buffer.size()));
        read(buffer.data(), piece);
        write_fully(fd, buffer.data(), piece, out_name);
        count -= piece;
    }
}

void MemoryData::read_piece(const Entry& entry, uint64_t offset, unsigned char* out, size_t count) {
    if (count > 0)
        memcpy(out, bytes_.data() + entry.data_offset + offset, count);
}

void MemoryData::begin(const Entry& entry) {
    at_ = entry.data_offset;
}

void MemoryData::read(unsigned char* out, size_t count) {
    memcpy(out, bytes_.data() + at_, count);
    at_ += count;
}

uint64_t read_le64(std::span<const unsigned char> bytes, size_t pos) {
    return read_le64(bytes.data() + pos);
}

std::string describe_offset(uint64_t offset) {
    return "at offset " + std::to_string(offset);
}

Blob parse_blob(std::span<const unsigned char> bytes) {
    static const RawFormat raw;
    static const CompressedFormat compressed;
    for (const PayloadFormat* format :
         {static_cast<const PayloadFormat*>(&raw), static_cast<const PayloadFormat*>(&compressed)})
        if (format->recognizes(bytes))
            return format->parse(bytes);
    throw BlobFormatError("the header is neither \"QVX\" nor \"QVZ\"");
}
