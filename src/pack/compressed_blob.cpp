#include "pack/compressed_blob.h"

#include <string.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader; zstd is linked statically
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "pack/file_io.h"
#include "pack/pack_error.h"
#include "pack/raw_blob.h"
#include "payload/blob_format.h"
#include "payload/entry_reader.h"

namespace {

void append_le64(std::vector<unsigned char>& out, uint64_t value) {
    out.resize(out.size() + PAYLOAD_LENGTH_FIELD_SIZE);
    write_le64(out.data() + out.size() - PAYLOAD_LENGTH_FIELD_SIZE, value);
}

// The entry table: the raw entry stream without the data, and the end marker.
std::vector<unsigned char> entry_table(const std::vector<Entry>& entries) {
    std::vector<unsigned char> table;
    for (const Entry& entry : entries) {
        table.insert(table.end(), entry.name.begin(), entry.name.end());
        table.push_back(0);
        table.push_back(entry.flags);
        if (entry.flags & ENTRY_SYMLINK) {
            table.insert(table.end(), entry.target.begin(), entry.target.end());
            table.push_back(0);
        } else {
            append_le64(table, entry.size);
        }
    }
    table.push_back(0);
    return table;
}

struct ContextDeleter {
    void operator()(ZSTD_CCtx* context) const {
        ZSTD_freeCCtx(context);
    }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, ContextDeleter>;

CompressionContext make_context(int level) {
    CompressionContext context(ZSTD_createCCtx());
    if (!context)
        throw std::bad_alloc();
    // Content size and checksum in every frame: the launcher checks both.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    return context;
}

// Compresses input into output (resized to fit) as one frame.
void compress_frame(ZSTD_CCtx* context, const std::vector<unsigned char>& input,
                    std::vector<unsigned char>& output, const std::string& out_name) {
    output.resize(ZSTD_compressBound(input.size()));
    size_t size = ZSTD_compress2(context, output.data(), output.size(), input.data(), input.size());
    if (ZSTD_isError(size))
        throw PackError(out_name, std::string("compression failed: ") + ZSTD_getErrorName(size));
    output.resize(size);
}

// The data of all file entries, one after the other in entry order, as one stream that
// the frames cut without regard to where files begin and end: each file's place in it.
class StreamLayout {
  public:
    explicit StreamLayout(const std::vector<Entry>& entries) {
        for (const Entry& entry : entries)
            if (entry.kind() != EntryKind::link && entry.size > 0) {
                files_.push_back(&entry);
                starts_.push_back(size_);
                size_ += entry.size;
            }
    }

    uint64_t size() const {
        return size_;
    }

    // Fills out with the count bytes of the stream from offset on, reading each piece of a
    // file with data.read_piece; any number of threads may fill pieces at once.
    void fill(EntryData& data, uint64_t offset, unsigned char* out, size_t count) const {
        size_t file = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                          starts_.begin() - 1);
        while (count > 0) {
            const Entry& entry = *files_[file];
            uint64_t within = offset - starts_[file];
            size_t piece = static_cast<size_t>(std::min<uint64_t>(count, entry.size - within));
            data.read_piece(entry, within, out, piece);
            out += piece;
            offset += piece;
            count -= piece;
            file++;
        }
    }

  private:
    std::vector<const Entry*> files_;
    std::vector<uint64_t> starts_;
    uint64_t size_ = 0;
};

} // namespace

bool CompressedFormat::recognizes(std::span<const unsigned char> bytes) const {
    return bytes.size() >= PAYLOAD_HEADER_SIZE &&
           memcmp(bytes.data(), COMPRESSED_PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0;
}

Blob CompressedFormat::parse(std::span<const unsigned char> bytes) const {
    return parse_compressed_blob(bytes);
}

uint64_t CompressedFormat::write(const std::vector<Entry>& entries, EntryData& data, int fd,
                                 const std::string& out_name) const {
    StreamLayout stream(entries);
    const uint64_t data_size = stream.size();
    uint64_t frame_count =
        (data_size + COMPRESSED_FRAME_DATA_SIZE - 1) / COMPRESSED_FRAME_DATA_SIZE;

    std::vector<unsigned char> table = entry_table(entries);
    std::vector<unsigned char> table_frame;
    compress_frame(make_context(level_).get(), table, table_frame, out_name);

    // The index is written as zeros first and filled in once the frames' sizes are
    // known, so that no frame has to be held back.
    std::vector<unsigned char> head(COMPRESSED_PAYLOAD_HEADER,
                                    COMPRESSED_PAYLOAD_HEADER + PAYLOAD_HEADER_SIZE);
    append_le64(head, table.size());
    append_le64(head, table_frame.size());
    append_le64(head, frame_count);
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0)
        throw PackError(out_name, error_text(errno));
    std::vector<unsigned char> index(frame_count * COMPRESSED_INDEX_ENTRY_SIZE);
    write_fully(fd, head.data(), head.size(), out_name);
    write_fully(fd, index.data(), index.size(), out_name);
    write_fully(fd, table_frame.data(), table_frame.size(), out_name);
    uint64_t written = head.size() + index.size() + table_frame.size();

    // The frames go through a pipeline over a ring of slots: each compressor takes the
    // next frame whose slot is free, reads the frame's pieces of files itself and
    // compresses them, and this thread writes the compressed frames in order and frees
    // their slots. Reading, compressing and writing overlap, and the reading of many small
    // files is spread over every core. Each frame is compressed on its own, so the bytes
    // are the same however many threads run.
    unsigned threads = threads_ != 0 ? threads_ : std::max(1u, std::thread::hardware_concurrency());
    enum class SlotState { free, filling, compressed };
    struct Slot {
        std::vector<unsigned char> input;
        std::vector<unsigned char> output;
        SlotState state = SlotState::free;
    };
    // Two slots more than compressors, so that every compressor can work while the
    // writer writes.
    std::vector<Slot> slots(threads + 2);
    std::vector<CompressionContext> contexts;
    for (unsigned i = 0; i < threads; i++)
        contexts.push_back(make_context(level_));
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t next = 0; // the next frame to read and compress
    bool stop = false;
    std::exception_ptr failure;
    auto fail = [&] {
        std::lock_guard lock(mutex);
        if (!failure)
            failure = std::current_exception();
        stop = true;
        changed.notify_all();
    };
    auto slot_of = [&](uint64_t frame) -> Slot& { return slots[frame % slots.size()]; };
    {
        std::vector<std::jthread> compressors;
        for (unsigned worker = 0; worker < threads; worker++)
            compressors.emplace_back([&, worker] {
                for (;;) {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] {
                        return stop || next == frame_count ||
                               slot_of(next).state == SlotState::free;
                    });
                    if (stop || next == frame_count)
                        return;
                    uint64_t frame = next++;
                    Slot& slot = slot_of(frame);
                    slot.state = SlotState::filling;
                    lock.unlock();
                    try {
                        uint64_t offset = frame * COMPRESSED_FRAME_DATA_SIZE;
                        slot.input.resize(std::min(COMPRESSED_FRAME_DATA_SIZE, data_size - offset));
                        stream.fill(data, offset, slot.input.data(), slot.input.size());
                        compress_frame(contexts[worker].get(), slot.input, slot.output, out_name);
                    } catch (...) {
                        fail();
                        return;
                    }
                    lock.lock();
                    slot.state = SlotState::compressed;
                    changed.notify_all();
                }
            });
        for (uint64_t frame = 0; frame < frame_count; frame++) {
            Slot& slot = slot_of(frame);
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || slot.state == SlotState::compressed; });
                if (stop)
                    break;
            }
            try {
                write_fully(fd, slot.output.data(), slot.output.size(), out_name);
            } catch (...) {
                fail();
                break;
            }
            written += slot.output.size();
            unsigned char* entry = index.data() + frame * COMPRESSED_INDEX_ENTRY_SIZE;
            write_le64(entry, slot.output.size());
            write_le64(entry + PAYLOAD_LENGTH_FIELD_SIZE, slot.input.size());
            memcpy(entry + 2 * PAYLOAD_LENGTH_FIELD_SIZE,
                   slot.output.data() + slot.output.size() - COMPRESSED_CHECKSUM_SIZE,
                   COMPRESSED_CHECKSUM_SIZE);
            std::lock_guard lock(mutex);
            slot.state = SlotState::free;
            changed.notify_all();
        }
        // The compressors end once every frame is taken or at the first failure.
    }
    if (failure)
        std::rethrow_exception(failure);
    // Empty files are in no frame, and are looked at once each all the same.
    for (const Entry& entry : entries)
        if (entry.kind() != EntryKind::link && entry.size == 0)
            data.read_piece(entry, 0, nullptr, 0);

    std::vector<unsigned char> trailer;
    append_le64(trailer, written);
    write_fully(fd, trailer.data(), trailer.size(), out_name);
    if (lseek(fd, start + static_cast<off_t>(head.size()), SEEK_SET) < 0)
        throw PackError(out_name, error_text(errno));
    write_fully(fd, index.data(), index.size(), out_name);
    if (lseek(fd, start + static_cast<off_t>(written + trailer.size()), SEEK_SET) < 0)
        throw PackError(out_name, error_text(errno));
    return written + trailer.size();
}

Blob parse_compressed_blob(std::span<const unsigned char> bytes) {
    // The launcher's own reader places the fields, the index and the frames; the CLI words
    // its faults and checks every frame beside.
    CompressedLayout layout;
    switch (read_compressed_layout(bytes.data(), bytes.data() + bytes.size(), layout)) {
    case LayoutFault::none:
        break;
    case LayoutFault::fields_missing:
        throw BlobFormatError("the compressed blob's header runs past its end");
    case LayoutFault::index_past_end:
        throw BlobFormatError("the index of " + std::to_string(layout.frame_count) +
                              " frames runs past the end of the blob");
    case LayoutFault::table_too_large:
        throw BlobFormatError("the entry table of " + std::to_string(layout.table_size) +
                              " bytes is larger than a launcher takes");
    case LayoutFault::table_past_end:
        throw BlobFormatError("the entry table's frame runs past the end of the blob");
    }
    const uint64_t table_size = layout.table_size;
    const uint64_t table_frame_size = layout.table_frame_size;
    const uint64_t frame_count = layout.frame_count;
    size_t pos = static_cast<size_t>(layout.table_frame - bytes.data());
    std::vector<unsigned char> table(table_size);
    size_t decoded =
        ZSTD_decompress(table.data(), table.size(), bytes.data() + pos, table_frame_size);
    if (ZSTD_isError(decoded) || decoded != table_size)
        throw BlobFormatError("the entry table's frame " + describe_offset(pos) +
                              " does not decode to its " + std::to_string(table_size) + " bytes");
    pos += table_frame_size;

    Blob blob;
    blob.compressed = true;
    blob.frame_count = frame_count;
    blob.frames_offset = pos;
    size_t table_pos = 0;
    blob.entries = parse_entries(table, table_pos, false, "entry table");
    if (table_pos != table.size())
        throw BlobFormatError("bytes follow the end marker of the entry table");
    uint64_t file_data = 0;
    for (const Entry& entry : blob.entries)
        if (entry.kind() != EntryKind::link)
            file_data += entry.size;

    uint64_t frame_data = 0;
    for (uint64_t i = 0; i < frame_count; i++) {
        FrameEntry frame = read_frame_entry(layout, i);
        uint64_t frame_size = frame.source_size;
        uint64_t data_size = frame.data_size;
        std::string which = "data frame " + std::to_string(i) + " " + describe_offset(pos);
        if (frame_size > bytes.size() - pos)
            throw BlobFormatError(which + " runs past the end of the blob");
        if (!is_frame_size_allowed(frame))
            throw BlobFormatError(which + ": the index gives it " + std::to_string(data_size) +
                                  " bytes of data");
        ZSTD_frameHeader header;
        if (frame_size < COMPRESSED_CHECKSUM_SIZE ||
            ZSTD_getFrameHeader(&header, bytes.data() + pos, frame_size) != 0 ||
            header.frameType != ZSTD_frame || !header.checksumFlag ||
            header.frameContentSize != data_size ||
            ZSTD_findFrameCompressedSize(bytes.data() + pos, frame_size) != frame_size)
            throw BlobFormatError(which + " is not a zstd frame of the size the index gives");
        if (memcmp(bytes.data() + pos + frame_size - COMPRESSED_CHECKSUM_SIZE, frame.checksum,
                   COMPRESSED_CHECKSUM_SIZE) != 0)
            throw BlobFormatError(which + " does not have the checksum the index gives");
        frame_data += data_size;
        pos += frame_size;
    }
    if (frame_data != file_data)
        throw BlobFormatError("the frames hold " + std::to_string(frame_data) +
                              " bytes of data, the entries " + std::to_string(file_data));
    if (bytes.size() - pos < PAYLOAD_LENGTH_FIELD_SIZE)
        throw BlobFormatError("the trailing length after the last frame is missing");
    uint64_t length = read_le64(bytes, pos);
    if (length != pos)
        throw BlobFormatError("the trailing length is " + std::to_string(length) + ", but " +
                              std::to_string(pos) + " bytes precede it");
    pos += PAYLOAD_LENGTH_FIELD_SIZE;
    if (pos != bytes.size())
        throw BlobFormatError(std::to_string(bytes.size() - pos) +
                              " bytes follow the trailing length");
    blob.total_size = pos;
    blob.unpacked_size = PAYLOAD_HEADER_SIZE + table_size + file_data + PAYLOAD_LENGTH_FIELD_SIZE;
    return blob;
}
