#include "pack/raw_blob.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "pack/file_io.h"
#include "pack/text_quoting.h"
#include "payload/blob_format.h"

namespace {

// The small fields and the data of small files pass through one buffer of this size.
constexpr size_t WRITE_BUFFER_SIZE = 1 << 20;

// Files larger than this are copied by the kernel instead.
constexpr uint64_t KERNEL_COPY_THRESHOLD = 1 << 16;

// Buffers the small fields and the file data on their way into the output, and
// counts every byte for the trailing length.
class BlobSink {
  public:
    BlobSink(int fd, const std::string& out_name)
        : fd_(fd), out_name_(out_name), buffer_(WRITE_BUFFER_SIZE) {}

    void append(const void* bytes, size_t count) {
        const unsigned char* from = static_cast<const unsigned char*>(bytes);
        while (count > 0) {
            if (used_ == buffer_.size())
                flush();
            size_t chunk = std::min(count, buffer_.size() - used_);
            std::copy(from, from + chunk, buffer_.data() + used_);
            used_ += chunk;
            from += chunk;
            count -= chunk;
        }
    }

    void append_text(const std::string& text) {
        append(text.c_str(), text.size() + 1);
    }

    void append_u64(uint64_t value) {
        unsigned char bytes[PAYLOAD_LENGTH_FIELD_SIZE];
        for (size_t i = 0; i < PAYLOAD_LENGTH_FIELD_SIZE; i++)
            bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        append(bytes, sizeof bytes);
    }

    // Appends count bytes of the current entry of data. Small files are read into the
    // buffer, so that many of them go out in one write; larger ones go from file to file
    // in the kernel.
    void append_data(EntryData& data, uint64_t count) {
        if (count > KERNEL_COPY_THRESHOLD) {
            flush();
            data.copy_to(fd_, count, out_name_);
            written_ += count;
            return;
        }
        while (count > 0) {
            if (used_ == buffer_.size())
                flush();
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, buffer_.size() - used_));
            data.read(buffer_.data() + used_, chunk);
            used_ += chunk;
            count -= chunk;
        }
    }

    void flush() {
        write_fully(fd_, buffer_.data(), used_, out_name_);
        written_ += used_;
        used_ = 0;
    }

    uint64_t count() const {
        return written_ + used_;
    }

  private:
    int fd_;
    const std::string& out_name_;
    std::vector<unsigned char> buffer_;
    size_t used_ = 0;
    uint64_t written_ = 0;
};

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

} // namespace

bool RawFormat::recognizes(std::span<const unsigned char> bytes) const {
    return bytes.size() >= PAYLOAD_HEADER_SIZE &&
           memcmp(bytes.data(), PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0;
}

uint64_t RawFormat::write(const std::vector<Entry>& entries, EntryData& data, int fd,
                          const std::string& out_name) const {
    BlobSink sink(fd, out_name);
    sink.append(PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE);
    for (const Entry& entry : entries) {
        if (entry.kind() == EntryKind::link) {
            sink.append_text(entry.name);
            sink.append(&entry.flags, 1);
            sink.append_text(entry.target);
            continue;
        }
        // Opened before its fields go out, so that a file that cannot be read fails the
        // blob before any of it is written.
        data.begin(entry);
        sink.append_text(entry.name);
        sink.append(&entry.flags, 1);
        sink.append_u64(entry.size);
        sink.append_data(data, entry.size);
        data.end();
    }
    const unsigned char end_marker = 0;
    sink.append(&end_marker, 1);
    sink.append_u64(sink.count());
    sink.flush();
    return sink.count();
}

std::vector<Entry> parse_entries(std::span<const unsigned char> bytes, size_t& pos, bool with_data,
                                 const char* within) {
    std::vector<Entry> entries;
    const std::string past_end = std::string("past the end of the ") + within;
    for (;;) {
        if (pos == bytes.size())
            throw BlobFormatError(std::string("the end marker is missing: the ") + within +
                                  " ends after the entry before " + describe_offset(pos));
        Entry entry;
        entry.offset = pos;
        entry.name = read_text(bytes, pos, "the name " + describe_offset(entry.offset), within);
        if (entry.name.empty())
            return entries;
        std::string where =
            "entry " + quote_name(entry.name, true) + " " + describe_offset(entry.offset);
        if (pos == bytes.size())
            throw BlobFormatError(where + ": the flags byte is missing");
        entry.flags = bytes[pos++];
        // A launcher ignores them, but a writer that sets them means something that no
        // launcher does.
        if (entry.flags & ~(ENTRY_EXECUTABLE | ENTRY_SYMLINK)) {
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(entry.flags));
            throw BlobFormatError(where + ": the flags byte " + hex + " has undefined bits set");
        }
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

Blob RawFormat::parse(std::span<const unsigned char> bytes) const {
    if (!recognizes(bytes))
        throw BlobFormatError("the header is not \"QVX\"");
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
