#include "pack/raw_blob.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "pack/file_io.h"
#include "pack/text_quoting.h"
#include "payload/blob_format.h"
#include "payload/entry_reader.h"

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
        write_le64(bytes, value);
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
    // The launcher's own reader walks the entries; the CLI words its faults and adds its
    // stricter rules. An entry table's sizes are held against its frames by the caller.
    EntryCursor cursor = start_entries(bytes.data(), bytes.data() + pos,
                                       bytes.data() + bytes.size(), with_data, UINT64_MAX);
    std::vector<Entry> entries;
    const std::string past_end = std::string("past the end of the ") + within;
    const std::string too_long =
        " is longer than " + std::to_string(ENTRY_NAME_SIZE - 1) + " bytes";
    for (;;) {
        EntryView view;
        EntryFault fault;
        uint64_t at;
        bool more = next_entry(cursor, view, fault, at);
        std::string where;
        if (view.name != nullptr && fault != EntryFault::name_unterminated &&
            fault != EntryFault::name_too_long && fault != EntryFault::end_marker_missing)
            where = "entry " + quote_name(std::string(view.name, view.name_length), true) + " " +
                    describe_offset(view.offset);
        std::string name_at = "the name " + describe_offset(at);
        switch (fault) {
        case EntryFault::none:
            break;
        case EntryFault::end_marker_missing:
            throw BlobFormatError(std::string("the end marker is missing: the ") + within +
                                  " ends after the entry before " + describe_offset(at));
        case EntryFault::name_unterminated:
            throw BlobFormatError(name_at + " runs " + past_end);
        case EntryFault::name_too_long:
            throw BlobFormatError(name_at + too_long);
        case EntryFault::flags_missing:
            throw BlobFormatError(where + ": the flags byte is missing");
        case EntryFault::target_unterminated:
            throw BlobFormatError(where + ": the link target runs " + past_end);
        case EntryFault::target_too_long:
            throw BlobFormatError(where + ": the link target" + too_long);
        case EntryFault::target_empty:
            throw BlobFormatError(where + ": the link target is empty");
        case EntryFault::size_missing:
            throw BlobFormatError(where + ": the size field runs " + past_end);
        case EntryFault::data_past_end:
            throw BlobFormatError(where + ": " + std::to_string(view.size) + " data bytes run " +
                                  past_end);
        }
        if (!more) {
            pos = static_cast<size_t>(cursor.at - bytes.data());
            return entries;
        }
        // A launcher ignores them, but a writer that sets them means something that no
        // launcher does.
        if (view.flags & ~(ENTRY_EXECUTABLE | ENTRY_SYMLINK)) {
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(view.flags));
            throw BlobFormatError(where + ": the flags byte " + hex + " has undefined bits set");
        }
        Entry entry;
        entry.name.assign(view.name, view.name_length);
        entry.flags = view.flags;
        entry.offset = view.offset;
        if (view.flags & ENTRY_SYMLINK) {
            entry.target.assign(view.target, view.target_length);
        } else {
            entry.size = view.size;
            if (view.data != nullptr)
                entry.data_offset = static_cast<uint64_t>(view.data - bytes.data());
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
