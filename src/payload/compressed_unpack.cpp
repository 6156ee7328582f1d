#include "payload/compressed_unpack.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader; zstd is linked statically
#include <zstd.h>
#include <zstd_errors.h>

#include "payload/parallel_unpack.h"
#include "payload/unpack.h"
#include "support/memory.h"
#include "support/threads.h"
#include "support/work_pool.h"

// The frames are decoded ahead of the unpacker, which writes the files in entry order on
// the launcher's own thread exactly as for a raw payload: frame k goes into slot
// k % slot_count, and a worker takes a slot only once the unpacker has finished with
// the frame it held before. Everything the workers and the unpacker share is guarded by
// one mutex; a worker decodes, and the unpacker writes, without holding it.

namespace {

constexpr int MOST_WORKERS = 64;
constexpr size_t WORKER_STACK_SIZE = 256 * 1024;

struct Frame {
    const unsigned char* source;
    uint64_t source_size;
    uint64_t data_size;
    uint64_t start; // of its data among the files' data
    unsigned char checksum[COMPRESSED_CHECKSUM_SIZE];
};

struct Slot {
    unsigned char* data;
    uint64_t frame; // the frame it holds once ready
    bool ready;
    bool damaged;
    bool no_memory; // no decoder could be had for it
};

Frame* frames;
uint64_t frame_count;
Slot slots[MOST_WORKERS + 1];
int slot_count;
size_t slot_size;
pthread_t workers[MOST_WORKERS];
int worker_count;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
uint64_t next_frame;  // the next frame a worker takes on
uint64_t frames_done; // frames the unpacker has finished with
bool stopping;

// The unpacker's place in the decoded data.
uint64_t current_frame;
const unsigned char* current;
uint64_t current_left;
unsigned char straddling[COPY_CHUNK_SIZE];

ZSTD_DCtx* own_context; // the unpacker's, when it decodes frames itself

// True when frame is a zstd frame with a content checksum, the content size
// and the checksum that the index gives.
bool frame_matches_index(const Frame& frame) {
    ZSTD_frameHeader header;
    return frame.source_size >= COMPRESSED_CHECKSUM_SIZE &&
           ZSTD_getFrameHeader(&header, frame.source, frame.source_size) == 0 &&
           header.frameType == ZSTD_frame && header.checksumFlag &&
           header.frameContentSize == frame.data_size &&
           memcmp(frame.source + frame.source_size - COMPRESSED_CHECKSUM_SIZE, frame.checksum,
                  COMPRESSED_CHECKSUM_SIZE) == 0;
}

// Decodes frame k into buffer; unpacked, or malformed when the frame is damaged, out of
// place, or decodes to another size, or out_of_memory when no decoder could be had.
UnpackResult decode_frame(ZSTD_DCtx* context, uint64_t k, unsigned char* buffer) {
    const Frame& frame = frames[k];
    if (context == nullptr)
        return UnpackResult::out_of_memory;
    if (!frame_matches_index(frame))
        return UnpackResult::malformed;
    size_t decoded =
        ZSTD_decompressDCtx(context, buffer, slot_size, frame.source, frame.source_size);
    // The frame's bytes in the file are no longer needed: they leave the launcher's
    // resident memory, as a raw blob's do once written.
    release_pages(frame.source, frame.source + frame.source_size);
    if (ZSTD_isError(decoded) && ZSTD_getErrorCode(decoded) == ZSTD_error_memory_allocation)
        return UnpackResult::out_of_memory;
    return !ZSTD_isError(decoded) && decoded == frame.data_size ? UnpackResult::unpacked
                                                                : UnpackResult::malformed;
}

// Decodes frame k into slot, noting how that went.
bool decode_into_slot(ZSTD_DCtx* context, uint64_t k, Slot& slot) {
    UnpackResult decoded = decode_frame(context, k, slot.data);
    slot.no_memory = decoded == UnpackResult::out_of_memory;
    return decoded == UnpackResult::unpacked;
}

void* run_worker(void*) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    pthread_mutex_lock(&lock);
    while (!stopping && next_frame < frame_count) {
        uint64_t k = next_frame++;
        Slot& slot = slots[k % slot_count];
        while (!stopping && frames_done + static_cast<uint64_t>(slot_count) <= k)
            pthread_cond_wait(&changed, &lock);
        if (stopping)
            break;
        slot.ready = false;
        pthread_mutex_unlock(&lock);
        bool whole = decode_into_slot(context, k, slot);
        pthread_mutex_lock(&lock);
        slot.frame = k;
        slot.damaged = !whole;
        slot.ready = true;
        pthread_cond_broadcast(&changed);
    }
    pthread_mutex_unlock(&lock);
    ZSTD_freeDCtx(context);
    return nullptr;
}

// Moves the unpacker on to the next frame, waiting until a worker has decoded it (or
// decoding it here, on one core or when no worker could be started). Returns false, with
// why set, for a damaged frame or one that no decoder could be had for.
bool take_next_frame(UnpackResult* why) {
    uint64_t k = current == nullptr ? 0 : current_frame + 1;
    // The entries' sizes were checked against the data the frames hold.
    Slot& slot = slots[k % slot_count];
    pthread_mutex_lock(&lock);
    if (current != nullptr) {
        frames_done = k;
        pthread_cond_broadcast(&changed);
    }
    if (worker_count == 0) {
        pthread_mutex_unlock(&lock);
        if (own_context == nullptr)
            own_context = ZSTD_createDCtx();
        slot.damaged = !decode_into_slot(own_context, k, slot);
    } else {
        while (!slot.ready || slot.frame != k)
            pthread_cond_wait(&changed, &lock);
        pthread_mutex_unlock(&lock);
    }
    if (slot.no_memory || slot.damaged) {
        *why = slot.no_memory ? UnpackResult::out_of_memory : UnpackResult::malformed;
        return false;
    }
    current_frame = k;
    current = slot.data;
    current_left = frames[k].data_size;
    return true;
}

// Gives the unpacker the next count bytes (at most COPY_CHUNK_SIZE) of the files' data:
// in place, or gathered when they straddle two frames; null with why set when a frame
// cannot be had.
const unsigned char* take_decoded_data(size_t count, UnpackResult* why) {
    if (current != nullptr && count <= current_left) {
        const unsigned char* bytes = current;
        current += count;
        current_left -= count;
        return bytes;
    }
    for (size_t done = 0; done < count;) {
        if ((current == nullptr || current_left == 0) && !take_next_frame(why))
            return nullptr;
        size_t piece =
            count - done < current_left ? count - done : static_cast<size_t>(current_left);
        memcpy(straddling + done, current, piece);
        current += piece;
        current_left -= piece;
        done += piece;
    }
    return straddling;
}

// The cores the launcher may run on, as far as the work goes.
int workers_wanted() {
    int cores = usable_cores();
    if (cores > MOST_WORKERS)
        cores = MOST_WORKERS;
    return frame_count < static_cast<uint64_t>(cores) ? static_cast<int>(frame_count)
                                                      : static_cast<int>(cores);
}

// Returns false when the memory for the slots cannot be had.
bool start_workers() {
    // On one core a worker would only take turns with the unpacker: the unpacker then
    // decodes each frame itself, just before it writes it.
    int wanted = workers_wanted();
    if (wanted < 2)
        wanted = 0;
    slot_count = wanted + 1;
    for (int i = 0; i < slot_count; i++) {
        slots[i] = {static_cast<unsigned char*>(map_memory(slot_size)), 0, false, false, false};
        if (slots[i].data == nullptr) {
            slot_count = i;
            return false;
        }
        // A slot is a few MiB that are written once per frame: in large pages the first
        // writes cost a few faults instead of hundreds.
        madvise(slots[i].data, slot_size, MADV_HUGEPAGE);
    }
    // With fewer workers than asked for, the others' slots simply stay unused; with
    // none, the unpacker decodes the frames itself.
    worker_count =
        start_helper_threads(workers, slot_count - 1, WORKER_STACK_SIZE, run_worker, nullptr);
    return true;
}

void stop_workers() {
    pthread_mutex_lock(&lock);
    stopping = true;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    for (int i = 0; i < worker_count; i++)
        pthread_join(workers[i], nullptr);
    for (int i = 0; i < slot_count; i++)
        munmap(slots[i].data, slot_size);
    ZSTD_freeDCtx(own_context);
    own_context = nullptr;
}

uint64_t data_size; // of all frames
unsigned char* table;
size_t table_mapped;
size_t frames_mapped;

// Puts the decoding back on the first frame, for an unpacking that starts anew.
void restart_decoding() {
    ZSTD_freeDCtx(own_context);
    own_context = nullptr;
    next_frame = frames_done = 0;
    stopping = false;
    current = nullptr;
    current_left = 0;
    worker_count = slot_count = 0;
}

// The decoders of the pool's threads, when the unpacking runs on the pool.
ZSTD_DCtx* pool_contexts[MOST_POOL_THREADS];

UnpackResult decode_on_pool(uint64_t k, unsigned char* buffer, int thread) {
    ZSTD_DCtx*& context = pool_contexts[thread];
    if (context == nullptr)
        context = ZSTD_createDCtx();
    return decode_frame(context, k, buffer);
}

void release_pool_contexts() {
    for (ZSTD_DCtx*& context : pool_contexts) {
        ZSTD_freeDCtx(context);
        context = nullptr;
    }
}

} // namespace

PayloadOpen open_compressed_payload(const unsigned char* begin, const unsigned char* end,
                                    EntryCursor& entries) {
    // An earlier payload's index and table go.
    if (frames != nullptr)
        munmap(frames, frames_mapped);
    if (table != nullptr)
        munmap(table, table_mapped);
    frames = nullptr;
    table = nullptr;
    CompressedLayout layout;
    if (read_compressed_layout(begin, end, layout) != LayoutFault::none)
        return PayloadOpen::malformed;
    frame_count = layout.frame_count;
    frames_mapped = static_cast<size_t>(frame_count) * sizeof(Frame) + 1;
    frames = static_cast<Frame*>(map_memory(frames_mapped));
    if (frames == nullptr)
        return PayloadOpen::out_of_memory;
    slot_size = 0;
    data_size = 0;
    const unsigned char* source = layout.frames;
    for (uint64_t k = 0; k < frame_count; k++) {
        FrameEntry entry = read_frame_entry(layout, k);
        if (!is_frame_size_allowed(entry) ||
            entry.source_size > static_cast<uint64_t>(end - source))
            return PayloadOpen::malformed;
        frames[k] = {source, entry.source_size, entry.data_size, data_size, {}};
        memcpy(frames[k].checksum, entry.checksum, COMPRESSED_CHECKSUM_SIZE);
        if (entry.data_size > slot_size)
            slot_size = static_cast<size_t>(entry.data_size);
        data_size += entry.data_size;
        source += entry.source_size;
    }

    // The entry table is decoded whole before anything is written: a damaged one writes
    // nothing. It stays for the life of the process: the entries' names point into it.
    table_mapped = static_cast<size_t>(layout.table_size) + 1;
    table = static_cast<unsigned char*>(map_memory(table_mapped));
    if (table == nullptr)
        return PayloadOpen::out_of_memory;
    size_t decoded =
        ZSTD_decompress(table, layout.table_size, layout.table_frame, layout.table_frame_size);
    if (ZSTD_isError(decoded) && ZSTD_getErrorCode(decoded) == ZSTD_error_memory_allocation)
        return PayloadOpen::out_of_memory;
    if (ZSTD_isError(decoded) || decoded != layout.table_size)
        return PayloadOpen::malformed;
    entries = start_entries(table, table, table + layout.table_size, false, data_size);
    return PayloadOpen::opened;
}

UnpackResult unpack_compressed_payload(const UnpackTarget& target, EntryCursor entries,
                                       const PayloadSummary& summary) {
    FrameSource source = {frame_count,
                          slot_size,
                          [](uint64_t k) { return frames[k].start; },
                          [](uint64_t k) { return frames[k].data_size; },
                          decode_on_pool,
                          release_pool_contexts,
                          write_frame_on_pool};
    UnpackResult result;
    if (unpack_in_parallel(target, entries, summary, &source, result))
        return result;
    restart_decoding();
    if (frame_count > 0 && !start_workers()) {
        stop_workers();
        return UnpackResult::out_of_memory;
    }
    result = unpack_payload(target, entries, take_decoded_data);
    if (frame_count > 0)
        stop_workers();
    return result;
}
