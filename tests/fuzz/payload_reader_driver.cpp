#include "payload_reader_driver.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "payload/compressed_unpack.h"
#include "payload/entry_reader.h"
#include "payload/parallel_unpack.h"
#include "payload/unpack.h"

namespace {

const char MALFORMED[] = "Error, attached data is malformed.\n";
const char NO_MEMORY[] = "Error, couldn't allocate memory.\n";

fuzz::ReadResult result;
std::unique_ptr<unsigned char[]> blob_copy;

// Copies blob to memory of exactly its size, so that the sanitizer sees any read past
// its end.
const unsigned char* copy_of(std::span<const unsigned char> blob) {
    blob_copy.reset(new unsigned char[std::max<size_t>(blob.size(), 1)]);
    std::copy(blob.begin(), blob.end(), blob_copy.get());
    result = fuzz::ReadResult();
    return blob_copy.get();
}

void stop(const char* message) {
    result.end = fuzz::ReadResult::End::stopped;
    result.exit_status = 2;
    result.message = message;
}

// Takes an entry's texts and checks that the reader terminated them where it said.
fuzz::ReadEntry take(const EntryView& view) {
    fuzz::ReadEntry entry;
    if (strlen(view.name) != view.name_length || view.name_length >= ENTRY_NAME_SIZE)
        __builtin_trap();
    entry.name.assign(view.name, view.name_length);
    entry.flags = view.flags;
    if (view.flags & ENTRY_SYMLINK) {
        if (strlen(view.target) != view.target_length || view.target_length >= ENTRY_NAME_SIZE)
            __builtin_trap();
        entry.target.assign(view.target, view.target_length);
    }
    return entry;
}

} // namespace

// The compressed reader hands the decoded entry table to the unpacker; here that reads
// the entries as the unpacker would, taking each file's data in chunks, without writing
// them anywhere.
UnpackResult unpack_payload(const UnpackTarget&, EntryCursor entries, TakeData take_data) {
    EntryView view;
    EntryFault fault;
    uint64_t at;
    while (next_entry(entries, view, fault, at)) {
        fuzz::ReadEntry entry = take(view);
        for (uint64_t done = 0; done < view.size;) {
            size_t chunk =
                static_cast<size_t>(std::min<uint64_t>(view.size - done, COPY_CHUNK_SIZE));
            UnpackResult why = UnpackResult::malformed;
            const unsigned char* bytes = take_data(chunk, &why);
            if (bytes == nullptr)
                return why;
            entry.data.append(reinterpret_cast<const char*>(bytes), chunk);
            done += chunk;
        }
        result.entries.push_back(std::move(entry));
    }
    // The launcher's check of the entries refuses an entry table that ends early or whose
    // frames hold data that no entry takes.
    return fault != EntryFault::none || entries.data_left != 0 ? UnpackResult::malformed
                                                               : UnpackResult::unpacked;
}

// The reader is driven the way that takes every byte of the data in order: the one of
// unpack_payload, not the pool's.
bool unpack_in_parallel(const UnpackTarget&, EntryCursor, const PayloadSummary&, const FrameSource*,
                        UnpackResult&) {
    return false;
}

// Named by the decoder for the pool, which the reader never reaches here.
void write_frame_on_pool(uint64_t, int) {
    __builtin_trap();
}

// No worker threads: the compressed reader then decodes the frames on the thread that
// reads.
extern "C" int __wrap_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    return EAGAIN;
}

namespace fuzz {

ReadResult read_as_launcher(std::span<const unsigned char> blob) {
    const unsigned char* begin = copy_of(blob);
    if (blob.size() < PAYLOAD_HEADER_SIZE ||
        memcmp(begin, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0)
        return result;
    EntryCursor entries =
        start_entries(begin, begin + PAYLOAD_HEADER_SIZE, begin + blob.size(), true, 0);
    EntryView view;
    EntryFault fault;
    uint64_t at;
    while (next_entry(entries, view, fault, at)) {
        ReadEntry entry = take(view);
        if (!(view.flags & ENTRY_SYMLINK))
            entry.data.assign(reinterpret_cast<const char*>(view.data), view.size);
        result.entries.push_back(std::move(entry));
    }
    if (fault != EntryFault::none) {
        stop(MALFORMED);
        return result;
    }
    result.end = ReadResult::End::end_marker;
    result.cursor = static_cast<size_t>(entries.at - begin);
    return result;
}

ReadResult read_compressed_as_launcher(std::span<const unsigned char> blob) {
    const unsigned char* begin = copy_of(blob);
    if (blob.size() < PAYLOAD_HEADER_SIZE ||
        memcmp(begin, COMPRESSED_PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0)
        return result;
    EntryCursor entries;
    PayloadOpen opened = open_compressed_payload(begin, begin + blob.size(), entries);
    if (opened != PayloadOpen::opened) {
        stop(opened == PayloadOpen::malformed ? MALFORMED : NO_MEMORY);
        return result;
    }
    UnpackResult unpacked = unpack_compressed_payload({"", -1, false, nullptr}, entries, {});
    if (unpacked != UnpackResult::unpacked) {
        result.entries.clear();
        stop(unpacked == UnpackResult::out_of_memory ? NO_MEMORY : MALFORMED);
        return result;
    }
    result.end = ReadResult::End::end_marker;
    return result;
}

} // namespace fuzz
