#include "payload/parallel_unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/bounded.h"
#include "support/error_report.h"
#include "support/memory.h"
#include "support/threads.h"
#include "support/work_pool.h"

// The plan is made in one pass over the entries, on the launcher's thread: each
// directory of the tree once (the entries come sorted, so the members of a directory
// are neighbours and a directory is met once, the first entry's aside), the files in
// tasks: a large file alone, largest first, since one large file can take as long as
// all the rest; small files by directory, a few dozen a task. A compressed payload's
// tasks are its frames: a frame's thread decodes it and writes the pieces of files it
// holds. Every failure is noted on its entry, and only once all threads are done is the
// first failing entry in entry order reported, with what unpack_payload would print up
// to it. Names in that order cannot collide nor lie below a file or link of the tree,
// so no entry is ever written through a link: a blob in any other order is left to
// unpack_payload.

namespace {

constexpr uint32_t NO_DIRECTORY = UINT32_MAX;
// The depth of a name of at most ENTRY_NAME_SIZE - 1 bytes: one directory per two bytes.
constexpr int MOST_DEPTH = ENTRY_NAME_SIZE / 2;
// Fewer entries are written faster than a plan is made.
constexpr uint64_t FEWEST_ENTRIES = 4;
constexpr uint64_t LARGE_FILE = 256 * 1024;
constexpr uint32_t GROUP_ENTRIES = 32;
constexpr uint64_t GROUP_BYTES = 1 << 20;
// A single task runs on the launcher's thread alone: waking the pool would only cost.
constexpr uint64_t FEWEST_POOL_TASKS = 2;
// A raw blob's data are given back to the system in steps of this many bytes.
constexpr size_t RELEASE_STEP = 1 << 20;
// A compressed payload's files that lie in more than one frame stay open while their
// pieces are written; beyond this many, the descriptors they need are not counted on.
constexpr uint32_t MOST_SPANNING_FILES = 128;

enum Failure : uint8_t { none, open_failed, write_failed, damaged, no_memory };

// One for every entry, so kept small: 48 bytes. Errors are Linux errno values, all
// below 4096.
struct PlannedEntry {
    const char* name;
    const char* target;
    union {
        const unsigned char* bytes; // a raw blob's data
        uint64_t offset;            // in a compressed payload's data
    };
    uint64_t size;
    uint32_t directory;
    uint8_t spanning; // its SpanningFile, for a file that lies in several frames
    uint8_t flags;
    uint8_t failure; // set once: the pieces of one file may fail on several threads
    int16_t failure_error;
    int16_t fstat_error;
    int16_t fchmod_error;
};

static_assert(sizeof(PlannedEntry) <= 48);

constexpr uint8_t NOT_SPANNING = 0xff;
static_assert(MOST_SPANNING_FILES <= NOT_SPANNING);

// A file of a compressed payload that lies in several frames, while it is written.
struct SpanningFile {
    uint32_t entry;
    int fd;
    bool being_written; // a thread writes its pieces
    struct Piece* left; // its pieces that wait for the thread that writes it
};

struct PlannedDirectory {
    const char* name; // the first bytes of an entry's name, which lives as long as the run
    uint32_t parent;
    uint16_t length;
    uint16_t depth;
    bool failed;
};

// A buffer of decoded frames: a thread's own while it decodes into it and writes from
// it, and needed further by the pieces left in it for other threads to write.
struct FrameBuffer {
    unsigned char* bytes;
    int pieces_left;
    bool owned;
};

// A decoded piece of a file that lies in several frames, left in its buffer for the thread
// that writes that file.
struct Piece {
    FrameBuffer* buffer;
    const unsigned char* data;
    uint64_t size;
    uint64_t at;
    Piece* next;
};

// count 0: the frame first.
struct Task {
    uint32_t first;
    uint32_t count;
    uint64_t bytes;
};

// The entries and tasks, dropped once the tree is written.
void* work_map;
size_t work_size;
PlannedEntry* planned;
uint32_t entry_count;
Task* tasks;
uint32_t task_count;
uint32_t* data_entries; // the entries with data, in order: their offsets ascend
uint32_t data_entry_count;
SpanningFile spanning_files[MOST_SPANNING_FILES];
uint32_t spanning_count;

// What the removal needs, kept until the tree is removed: the directories, and the names
// of the other entries, in groups of neighbours of one directory.
struct RemovalGroup {
    uint32_t first;
    uint32_t count;
    uint32_t directory;
};
void* kept_map;
size_t kept_size;
PlannedDirectory* directories;
uint32_t directory_count;
const char** entry_names;
RemovalGroup* removal_groups;
uint32_t removal_group_count;
uint32_t* by_depth; // the directories, shallowest first
uint32_t level_start[MOST_DEPTH + 2];
int deepest;

const UnpackTarget* target;
const FrameSource* frames;
mode_t file_mode;
bool stopped;
// The writes into one file are one at a time (the file's lock): a thread that has
// decoded a piece of a file that another thread is writing leaves the piece to that
// thread, in its buffer, and goes on with another buffer, instead of waiting. Buffers,
// pieces and what is left are guarded by buffer_lock, a spin lock held for a few
// instructions at a time.
constexpr int MOST_FRAME_BUFFERS = MOST_POOL_THREADS * 2;
FrameBuffer frame_buffers[MOST_FRAME_BUFFERS];
int frame_buffer_count;
FrameBuffer* thread_buffers[MOST_POOL_THREADS];
Piece pieces[MOST_FRAME_BUFFERS * 2];
Piece* free_pieces;
bool buffer_lock;
unsigned char copy_buffers[MOST_POOL_THREADS][COPY_CHUNK_SIZE];
int pool_threads;
// The first directory of the level that a batch works on.
uint32_t level_first;

// For the plan's order checks: the files and links seen so far whose names are a
// prefix of the current name, each a prefix of the next.
const char* leaves[ENTRY_NAME_SIZE];
size_t leaf_lengths[ENTRY_NAME_SIZE];

char message_path[PATH_BUFFER_SIZE];

void* take_memory(size_t& at, size_t bytes) {
    void* memory = reinterpret_cast<void*>(at);
    at += (bytes + 15) & ~size_t{15};
    return memory;
}

bool map_plan(const PayloadSummary& summary, uint64_t frame_count) {
    uint64_t n = summary.entries;
    // Each directory takes at least two bytes of some name: a letter and its '/'.
    uint64_t most_directories = summary.name_bytes / 2 + 1;
    work_size =
        n * sizeof(PlannedEntry) + (n + frame_count) * sizeof(Task) + n * sizeof(uint32_t) + 48;
    kept_size = most_directories * (sizeof(PlannedDirectory) + sizeof(uint32_t)) +
                n * (sizeof(const char*) + sizeof(RemovalGroup)) + 64;
    work_map = map_memory(work_size);
    kept_map = work_map != nullptr ? map_memory(kept_size) : nullptr;
    if (kept_map == nullptr) {
        if (work_map != nullptr)
            munmap(work_map, work_size);
        work_map = nullptr;
        return false;
    }
    size_t at = reinterpret_cast<size_t>(work_map);
    planned = static_cast<PlannedEntry*>(take_memory(at, n * sizeof(PlannedEntry)));
    tasks = static_cast<Task*>(take_memory(at, (n + frame_count) * sizeof(Task)));
    data_entries = static_cast<uint32_t*>(take_memory(at, n * sizeof(uint32_t)));
    at = reinterpret_cast<size_t>(kept_map);
    directories = static_cast<PlannedDirectory*>(
        take_memory(at, most_directories * sizeof(PlannedDirectory)));
    by_depth = static_cast<uint32_t*>(take_memory(at, most_directories * sizeof(uint32_t)));
    entry_names = static_cast<const char**>(take_memory(at, n * sizeof(const char*)));
    removal_groups = static_cast<RemovalGroup*>(take_memory(at, n * sizeof(RemovalGroup)));
    removal_group_count = 0;
    entry_count = task_count = data_entry_count = spanning_count = 0;
    directory_count = 0;
    return true;
}

void drop_work() {
    if (work_map != nullptr)
        munmap(work_map, work_size);
    work_map = nullptr;
}

void drop_directories() {
    if (kept_map != nullptr)
        munmap(kept_map, kept_size);
    kept_map = nullptr;
}

// Copies directory d's name, with its NUL, into name (ENTRY_NAME_SIZE bytes).
const char* directory_name(uint32_t d, char* name) {
    memcpy(name, directories[d].name, directories[d].length);
    name[directories[d].length] = '\0';
    return name;
}

bool is_directory_named(uint32_t d, const char* name, size_t length) {
    return directories[d].length == length && memcmp(directories[d].name, name, length) == 0;
}

uint32_t add_directory(const char* name, size_t length, uint32_t parent, int depth) {
    uint32_t d = directory_count++;
    directories[d] = {name, parent, static_cast<uint16_t>(length), static_cast<uint16_t>(depth),
                      false};
    return d;
}

// True when prefix is name's first bytes, and name is longer.
bool starts_with(const char* name, size_t length, const char* prefix, size_t prefix_length) {
    return prefix_length < length && memcmp(name, prefix, prefix_length) == 0;
}

// True when above names a directory that holds name.
bool is_below(const char* name, size_t length, const char* above, size_t above_length) {
    return starts_with(name, length, above, above_length) && name[above_length] == '/';
}

// Notes the entry entry_count, named name, below directory, for the removal.
void add_to_removal(const char* name, uint32_t directory) {
    entry_names[entry_count] = name;
    RemovalGroup* last =
        removal_group_count > 0 ? &removal_groups[removal_group_count - 1] : nullptr;
    if (last != nullptr && last->directory == directory && last->count < GROUP_ENTRIES) {
        last->count++;
        return;
    }
    removal_groups[removal_group_count++] = {entry_count, 1, directory};
}

// Walks the entries into the plan; false when they are not in onefile's order.
bool plan_entries(EntryCursor entries) {
    uint32_t chain[MOST_DEPTH];
    uint32_t first_chain[MOST_DEPTH];
    int chain_depth = 0;
    int first_depth = 0;
    int leaf_count = 0;
    const char* first = nullptr;
    size_t first_length = 0;
    const char* previous = nullptr;
    uint64_t offset = 0;
    EntryView entry;
    EntryFault fault;
    uint64_t fault_offset;
    while (next_entry(entries, entry, fault, fault_offset)) {
        const char* name = entry.name;
        size_t length = entry.name_length;
        if (first != nullptr) {
            if ((previous != first && strcmp(name, previous) <= 0) || strcmp(name, first) == 0 ||
                is_below(name, length, first, first_length) ||
                is_below(first, first_length, name, length))
                return false;
            // In sorted order the names below a file or link follow it, each with its
            // name as a prefix.
            while (leaf_count > 0 &&
                   !starts_with(name, length, leaves[leaf_count - 1], leaf_lengths[leaf_count - 1]))
                leaf_count--;
            if (leaf_count > 0 && name[leaf_lengths[leaf_count - 1]] == '/')
                return false;
            leaves[leaf_count] = name;
            leaf_lengths[leaf_count++] = length;
        }
        int depth = 0;
        for (size_t at = 0; at < length; at++) {
            if (name[at] != '/')
                continue;
            if (depth < chain_depth && is_directory_named(chain[depth], name, at)) {
                depth++;
                continue;
            }
            uint32_t d;
            if (depth < first_depth && is_directory_named(first_chain[depth], name, at))
                d = first_chain[depth];
            else
                d = add_directory(name, at, depth > 0 ? chain[depth - 1] : NO_DIRECTORY, depth + 1);
            chain[depth++] = d;
            chain_depth = depth;
            if (depth > deepest)
                deepest = depth;
        }
        chain_depth = depth;
        planned[entry_count] = {};
        PlannedEntry& planned_entry = planned[entry_count];
        planned_entry.name = name;
        planned_entry.target = entry.target;
        if (frames == nullptr)
            planned_entry.bytes = entry.data;
        else
            planned_entry.offset = offset;
        planned_entry.size = entry.size;
        planned_entry.directory = depth > 0 ? chain[depth - 1] : NO_DIRECTORY;
        planned_entry.spanning = NOT_SPANNING;
        planned_entry.flags = entry.flags;
        add_to_removal(name, depth > 0 ? chain[depth - 1] : NO_DIRECTORY);
        if (!(entry.flags & ENTRY_SYMLINK) && entry.size > 0) {
            data_entries[data_entry_count++] = entry_count;
            offset += entry.size;
        }
        entry_count++;
        if (first == nullptr) {
            first = name;
            first_length = length;
            first_depth = depth;
            memcpy(first_chain, chain, sizeof chain[0] * static_cast<size_t>(depth));
        }
        previous = name;
    }
    return true;
}

// Orders the directories by depth, shallowest first.
void sort_directories() {
    for (int depth = 0; depth <= deepest + 1; depth++)
        level_start[depth] = 0;
    for (uint32_t d = 0; d < directory_count; d++)
        level_start[directories[d].depth]++;
    uint32_t at = 0;
    for (int depth = 1; depth <= deepest + 1; depth++) {
        uint32_t count = level_start[depth];
        level_start[depth] = at;
        at += count;
    }
    uint32_t placed[MOST_DEPTH + 2];
    memcpy(placed, level_start, sizeof placed);
    for (uint32_t d = 0; d < directory_count; d++)
        by_depth[placed[directories[d].depth]++] = d;
}

bool has_data(const PlannedEntry& entry) {
    return !(entry.flags & ENTRY_SYMLINK) && entry.size > 0;
}

void swap_tasks(uint32_t a, uint32_t b) {
    Task swapped = tasks[a];
    tasks[a] = tasks[b];
    tasks[b] = swapped;
}

// Moves the larger child of root up the heap [0, end) whose root holds the smallest.
void sift_down(uint32_t root, uint32_t end) {
    for (uint32_t child; (child = 2 * root + 1) < end; root = child) {
        if (child + 1 < end && tasks[child + 1].bytes < tasks[child].bytes)
            child++;
        if (tasks[root].bytes <= tasks[child].bytes)
            return;
        swap_tasks(root, child);
    }
}

// Sorts tasks[0, count) largest first, in place: a heap sort, which allocates nothing
// and has no worst case.
void sort_largest_first(uint32_t count) {
    for (uint32_t root = count / 2; root-- > 0;)
        sift_down(root, count);
    for (uint32_t end = count; end-- > 1;) {
        swap_tasks(0, end);
        sift_down(0, end);
    }
}

// Groups the entries that take decides, neighbours of one directory, into tasks.
void group_entries(bool (*take)(const PlannedEntry&)) {
    Task* group = nullptr;
    for (uint32_t i = 0; i < entry_count; i++) {
        const PlannedEntry& entry = planned[i];
        if (!take(entry)) {
            group = nullptr;
            continue;
        }
        if (group != nullptr && group->count < GROUP_ENTRIES &&
            group->bytes + entry.size <= GROUP_BYTES &&
            planned[group->first].directory == entry.directory) {
            group->count++;
            group->bytes += entry.size;
            continue;
        }
        group = &tasks[task_count++];
        *group = {i, 1, entry.size};
    }
}

// The tasks of a raw payload: each large file alone, largest first, then the rest.
void plan_raw_tasks() {
    for (uint32_t i = 0; i < entry_count; i++)
        if (has_data(planned[i]) && planned[i].size >= LARGE_FILE)
            tasks[task_count++] = {i, 1, planned[i].size};
    sort_largest_first(task_count);
    group_entries(
        [](const PlannedEntry& entry) { return !has_data(entry) || entry.size < LARGE_FILE; });
}

// The tasks of a compressed payload: its frames, then the entries without data. Returns
// false when more files lie in several frames than may be held open.
bool plan_frame_tasks() {
    for (uint64_t k = 0; k < frames->count; k++)
        tasks[task_count++] = {static_cast<uint32_t>(k), 0, frames->size(k)};
    group_entries([](const PlannedEntry& entry) { return !has_data(entry); });
    uint64_t k = 0;
    for (uint32_t i = 0; i < data_entry_count; i++) {
        PlannedEntry& entry = planned[data_entries[i]];
        while (frames->start(k) + frames->size(k) <= entry.offset)
            k++;
        if (entry.offset + entry.size > frames->start(k) + frames->size(k)) {
            if (spanning_count == MOST_SPANNING_FILES)
                return false;
            entry.spanning = static_cast<uint8_t>(spanning_count);
            spanning_files[spanning_count++] = {data_entries[i], -1, false, nullptr};
        }
    }
    return true;
}

void note_failure(PlannedEntry& entry, Failure failure, int error) {
    uint8_t expected = none;
    if (__atomic_compare_exchange_n(&entry.failure, &expected, failure, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED))
        entry.failure_error = static_cast<int16_t>(error);
}

bool should_stop() {
    if (__atomic_load_n(&stopped, __ATOMIC_RELAXED))
        return true;
    if (target->should_stop == nullptr || !target->should_stop())
        return false;
    __atomic_store_n(&stopped, true, __ATOMIC_RELAXED);
    return true;
}

// Runs run for every task below count: on the pool, or here when they are few.
void run_tasks(void (*run)(uint64_t, int, void*), uint64_t count) {
    if (pool_threads > 1 && count >= FEWEST_POOL_TASKS) {
        run_on_pool(run, nullptr, count);
        return;
    }
    for (uint64_t task = 0; task < count; task++)
        run(task, 0, nullptr);
}

// Makes directory task of the current level: 0700, in a parent that was made.
void make_directory(uint64_t task, int, void*) {
    uint32_t d = by_depth[level_first + task];
    PlannedDirectory& directory = directories[d];
    if (directory.parent != NO_DIRECTORY && directories[directory.parent].failed) {
        directory.failed = true;
        return;
    }
    char buffer[ENTRY_NAME_SIZE];
    const char* name = directory_name(d, buffer);
    if (mkdirat(target->directory_fd, name, 0700) == 0)
        return;
    struct stat status;
    // Only the first entry's directories may be met twice.
    directory.failed = errno != EEXIST ||
                       fstatat(target->directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                       !S_ISDIR(status.st_mode);
}

bool is_below_failed_directory(const PlannedEntry& entry) {
    return entry.directory != NO_DIRECTORY && directories[entry.directory].failed;
}

void apply_execute_rule(PlannedEntry& entry, int fd) {
    struct stat status;
    mode_t mode = 0700;
    if (fstat(fd, &status) != 0)
        entry.fstat_error = static_cast<int16_t>(errno);
    else
        mode = executable_mode(status.st_mode & 07777);
    if (fchmod(fd, mode) != 0)
        entry.fchmod_error = static_cast<int16_t>(errno);
}

int open_new_file(PlannedEntry& entry) {
    if (is_below_failed_directory(entry)) {
        note_failure(entry, open_failed, 0);
        return -1;
    }
    int fd = openat(target->directory_fd, entry.name,
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0)
        note_failure(entry, open_failed, errno);
    return fd;
}

// Writes size bytes, in chunks of at most COPY_CHUNK_SIZE, at the file's offset at:
// sequentially, or, for a piece of a file that lies in several frames, by position.
// False, with the failure noted, when a write fails or writes nothing. A raw blob's
// data pass through the thread's copy buffer, and its pages go back as they are
// written.
bool write_piece(PlannedEntry& entry, int fd, const unsigned char* data, uint64_t size, uint64_t at,
                 int thread) {
    const unsigned char* released_up_to = data;
    while (size > 0) {
        size_t chunk = size < COPY_CHUNK_SIZE ? static_cast<size_t>(size) : COPY_CHUNK_SIZE;
        const unsigned char* bytes = data;
        if (frames == nullptr) {
            memcpy(copy_buffers[thread], data, chunk);
            bytes = copy_buffers[thread];
        }
        ssize_t written = entry.spanning != NOT_SPANNING
                              ? pwrite(fd, bytes, chunk, static_cast<off_t>(at))
                              : write(fd, bytes, chunk);
        if (written <= 0) {
            note_failure(entry, write_failed, written == 0 ? EIO : errno);
            return false;
        }
        data += written;
        at += static_cast<uint64_t>(written);
        size -= static_cast<uint64_t>(written);
        if (frames == nullptr && static_cast<size_t>(data - released_up_to) >= RELEASE_STEP) {
            release_pages(released_up_to, data);
            released_up_to = data;
        }
    }
    return true;
}

void close_file(PlannedEntry& entry, int fd) {
    if (close(fd) != 0)
        note_failure(entry, write_failed, errno);
}

// Writes a file whose data lies at data, whole, or a link.
void write_entry(PlannedEntry& entry, const unsigned char* data, int thread) {
    if (entry.flags & ENTRY_SYMLINK) {
        if (is_below_failed_directory(entry) ||
            symlinkat(entry.target, target->directory_fd, entry.name) != 0)
            note_failure(entry, open_failed, errno);
        return;
    }
    int fd = open_new_file(entry);
    if (fd < 0)
        return;
    if (!write_piece(entry, fd, data, entry.size, 0, thread)) {
        close(fd);
        return;
    }
    if (entry.flags & ENTRY_EXECUTABLE)
        apply_execute_rule(entry, fd);
    close_file(entry, fd);
}

void lock_buffers() {
    while (__atomic_exchange_n(&buffer_lock, true, __ATOMIC_ACQUIRE))
        while (__atomic_load_n(&buffer_lock, __ATOMIC_RELAXED)) {
        }
}

void unlock_buffers() {
    __atomic_store_n(&buffer_lock, false, __ATOMIC_RELEASE);
}

// The thread's buffer to decode into: its own, or one that no thread owns and no piece
// needs, or a new one while fewer than MOST_FRAME_BUFFERS exist; when all are taken, it
// waits for the threads that write the left pieces to free one. Null when no memory for
// one can be had.
FrameBuffer* buffer_of(int thread) {
    if (thread_buffers[thread] != nullptr)
        return thread_buffers[thread];
    for (;;) {
        lock_buffers();
        FrameBuffer* found = nullptr;
        for (int i = 0; i < frame_buffer_count && found == nullptr; i++)
            if (!frame_buffers[i].owned && frame_buffers[i].pieces_left == 0)
                found = &frame_buffers[i];
        if (found == nullptr && frame_buffer_count < MOST_FRAME_BUFFERS) {
            found = &frame_buffers[frame_buffer_count++];
            *found = {nullptr, 0, false};
        }
        if (found != nullptr)
            found->owned = true;
        unlock_buffers();
        if (found == nullptr) {
            sched_yield();
            continue;
        }
        if (found->bytes == nullptr)
            found->bytes = static_cast<unsigned char*>(map_memory(frames->largest));
        if (found->bytes == nullptr) {
            found->owned = false;
            return nullptr;
        }
        thread_buffers[thread] = found;
        return found;
    }
}

// Writes one piece of a file that lies in several frames, at its place in the file.
void write_one_piece(PlannedEntry& entry, const unsigned char* data, uint64_t size, uint64_t at,
                     int thread) {
    int fd = spanning_files[entry.spanning].fd;
    if (fd >= 0 && __atomic_load_n(&entry.failure, __ATOMIC_RELAXED) == none)
        write_piece(entry, fd, data, size, at, thread);
}

// Writes a piece of entry from buffer, or leaves it to the thread that writes entry
// already; a thread that writes a file writes what was left to it before it lets the
// file go, so that nothing is left once every task has returned.
void write_or_leave_piece(PlannedEntry& entry, FrameBuffer* buffer, const unsigned char* data,
                          uint64_t size, uint64_t at, int thread) {
    SpanningFile& file = spanning_files[entry.spanning];
    lock_buffers();
    if (file.being_written && free_pieces != nullptr) {
        Piece* piece = free_pieces;
        free_pieces = piece->next;
        *piece = {buffer, data, size, at, file.left};
        file.left = piece;
        buffer->pieces_left++;
        unlock_buffers();
        return;
    }
    bool writes = !file.being_written;
    file.being_written = true;
    unlock_buffers();
    // Without a free piece to leave it in, the write waits for the file's lock.
    write_one_piece(entry, data, size, at, thread);
    while (writes) {
        lock_buffers();
        Piece* piece = file.left;
        if (piece == nullptr) {
            file.being_written = false;
            unlock_buffers();
            return;
        }
        file.left = piece->next;
        unlock_buffers();
        write_one_piece(entry, piece->data, piece->size, piece->at, thread);
        lock_buffers();
        piece->buffer->pieces_left--;
        piece->next = free_pieces;
        free_pieces = piece;
        unlock_buffers();
    }
}

// Writes the piece of frame [begin, end) that entry (a file in several frames) holds.
void write_frame_piece(PlannedEntry& entry, FrameBuffer* buffer, uint64_t begin, uint64_t end,
                       int thread) {
    uint64_t from = entry.offset > begin ? entry.offset : begin;
    uint64_t to = entry.offset + entry.size < end ? entry.offset + entry.size : end;
    write_or_leave_piece(entry, buffer, buffer->bytes + (from - begin), to - from,
                         from - entry.offset, thread);
}

} // namespace

void write_frame_on_pool(uint64_t k, int thread) {
    if (data_entry_count == 0)
        return;
    uint64_t begin = frames->start(k);
    uint64_t end = begin + frames->size(k);
    // The entry that holds the frame's first byte: the last one that starts at or
    // before it.
    uint32_t low = 0;
    uint32_t high = data_entry_count;
    while (high - low > 1) {
        uint32_t middle = low + (high - low) / 2;
        if (planned[data_entries[middle]].offset <= begin)
            low = middle;
        else
            high = middle;
    }
    FrameBuffer* buffer = buffer_of(thread);
    UnpackResult decoded =
        buffer == nullptr ? UnpackResult::out_of_memory : frames->decode(k, buffer->bytes, thread);
    if (decoded != UnpackResult::unpacked) {
        // unpack_payload meets a frame that cannot be had once it has opened the file
        // that needs it: an entry that cannot be opened fails as that.
        PlannedEntry& needing = planned[data_entries[low]];
        if (needing.spanning == NOT_SPANNING) {
            int fd = open_new_file(needing);
            if (fd >= 0)
                close(fd);
        }
        note_failure(needing, decoded == UnpackResult::out_of_memory ? no_memory : damaged, 0);
        return;
    }
    // The whole files first, then the pieces of files that lie in several frames: one
    // that ends in the frame, and one that begins in it (the same one when it covers the
    // frame).
    uint32_t last = low;
    for (uint32_t i = low; i < data_entry_count; i++) {
        PlannedEntry& entry = planned[data_entries[i]];
        if (entry.offset >= end || should_stop())
            break;
        last = i;
        if (entry.spanning == NOT_SPANNING)
            write_entry(entry, buffer->bytes + (entry.offset - begin), thread);
    }
    if (planned[data_entries[low]].spanning != NOT_SPANNING)
        write_frame_piece(planned[data_entries[low]], buffer, begin, end, thread);
    if (last != low && planned[data_entries[last]].spanning != NOT_SPANNING)
        write_frame_piece(planned[data_entries[last]], buffer, begin, end, thread);
    // A buffer with pieces left in it is no longer the thread's.
    lock_buffers();
    if (buffer->pieces_left > 0) {
        buffer->owned = false;
        thread_buffers[thread] = nullptr;
    }
    unlock_buffers();
}

namespace {

void write_task(uint64_t number, int thread, void*) {
    if (should_stop())
        return;
    const Task& task = tasks[number];
    if (task.count == 0) {
        frames->write(task.first, thread);
        return;
    }
    for (uint32_t i = task.first; i < task.first + task.count; i++) {
        if (i > task.first && should_stop())
            return;
        // A compressed payload's groups hold only entries without data.
        write_entry(planned[i], frames == nullptr ? planned[i].bytes : nullptr, thread);
    }
    // The blob's bytes of the group, names and data, are no longer needed.
    const PlannedEntry& first = planned[task.first];
    const PlannedEntry& last = planned[task.first + task.count - 1];
    if (frames == nullptr && first.bytes != nullptr && last.bytes != nullptr)
        release_pages(first.bytes, last.bytes + last.size);
}

void make_directories() {
    for (int depth = 1; depth <= deepest; depth++) {
        level_first = level_start[depth];
        run_tasks(make_directory, level_start[depth + 1] - level_start[depth]);
    }
}

// The files of a compressed payload that lie in several frames are made before any
// frame is written, and stay open until all their pieces are.
void open_spanning_files() {
    for (uint32_t i = 0; i < spanning_count; i++)
        spanning_files[i].fd = open_new_file(planned[spanning_files[i].entry]);
}

void close_spanning_files() {
    for (uint32_t i = 0; i < spanning_count; i++) {
        SpanningFile& file = spanning_files[i];
        PlannedEntry& entry = planned[file.entry];
        if (file.fd < 0)
            continue;
        if (entry.failure == none && (entry.flags & ENTRY_EXECUTABLE))
            apply_execute_rule(entry, file.fd);
        close_file(entry, file.fd);
        file.fd = -1;
    }
}

void free_frame_buffers() {
    for (int i = 0; i < frame_buffer_count; i++)
        if (frame_buffers[i].bytes != nullptr)
            munmap(frame_buffers[i].bytes, frames->largest);
    frame_buffer_count = 0;
    for (FrameBuffer*& buffer : thread_buffers)
        buffer = nullptr;
}

void prepare_pieces() {
    free_pieces = nullptr;
    for (Piece& piece : pieces) {
        piece.next = free_pieces;
        free_pieces = &piece;
    }
}

const char* path_of(const PlannedEntry& entry) {
    copy_bounded(message_path, target->directory, sizeof message_path);
    append_bounded(message_path, "/", sizeof message_path);
    append_bounded(message_path, entry.name, sizeof message_path);
    return message_path;
}

bool remove_planned_tree(int directory_fd);

bool any_failed() {
    for (uint32_t i = 0; i < entry_count; i++)
        if (planned[i].failure != none)
            return true;
    return false;
}

// Reports, in entry order, what unpack_payload would have printed up to the first
// failing entry, and returns how the unpacking ended.
UnpackResult report_outcome() {
    if (stopped)
        return UnpackResult::interrupted;
    bool quiet = target->kept_copy;
    for (uint32_t i = 0; i < entry_count; i++) {
        const PlannedEntry& entry = planned[i];
        if (!quiet && entry.fstat_error != 0)
            report_errno("fstat", entry.fstat_error);
        if (!quiet && entry.fchmod_error != 0)
            report_errno("fchmod", entry.fchmod_error);
        switch (entry.failure) {
        case none:
            continue;
        case open_failed:
            if (!quiet) {
                const char* message[] = {"Error, failed to open '", path_of(entry),
                                         "' for writing.\n"};
                write_texts(STDERR_FILENO, message, 3);
            }
            return UnpackResult::not_written;
        case write_failed:
            if (!quiet)
                report_errno("Error, couldn't unpack file to target path.", entry.failure_error);
            return UnpackResult::not_written;
        case damaged:
            return UnpackResult::malformed;
        case no_memory:
            return UnpackResult::out_of_memory;
        }
    }
    return UnpackResult::unpacked;
}

} // namespace

bool unpack_in_parallel(const UnpackTarget& unpack_target, EntryCursor entries,
                        const PayloadSummary& summary, const FrameSource* frame_source,
                        UnpackResult& result) {
    int cores = usable_cores();
    uint64_t frame_count = frame_source != nullptr ? frame_source->count : 0;
    if (cores < 2 || summary.entries < FEWEST_ENTRIES || summary.entries >= UINT32_MAX ||
        summary.name_bytes >= UINT32_MAX || frame_count >= UINT32_MAX)
        return false;
    // An earlier tree's directories (a kept copy given up for the run's own directory).
    drop_directories();
    if (!map_plan(summary, frame_count))
        return false;
    target = &unpack_target;
    frames = frame_source;
    file_mode = unpack_target.kept_copy ? 0644 : 0666;
    stopped = false;
    deepest = 0;
    bool in_order = plan_entries(entries);
    if (in_order && frames == nullptr)
        plan_raw_tasks();
    else if (in_order)
        in_order = plan_frame_tasks();
    if (!in_order) {
        drop_work();
        drop_directories();
        return false;
    }
    sort_directories();
    pool_threads =
        start_pool(cores < static_cast<int>(task_count) ? cores : static_cast<int>(task_count));
    make_directories();
    open_spanning_files();
    prepare_pieces();
    run_tasks(write_task, task_count);
    stop_pool();
    close_spanning_files();
    if (frames != nullptr) {
        free_frame_buffers();
        frames->release();
    } else {
        release_pages(entries.at, entries.end);
    }
    // The copy buffers' pages, too, would stay resident while the application runs.
    release_pages(copy_buffers, copy_buffers + MOST_POOL_THREADS);
    // Which entry fails can hang on the order the threads ran in: on a file system out
    // of space or inodes, whichever entry comes next. The tree is taken away again, and
    // the caller unpacks on one thread, which fails as a single-threaded run fails.
    if (!stopped && any_failed() && remove_planned_tree(unpack_target.directory_fd)) {
        drop_work();
        drop_directories();
        return false;
    }
    result = report_outcome();
    drop_work();
    if (unpack_target.kept_copy)
        drop_directories();
    return true;
}

namespace {

// openat2's settings, as the kernel takes them (the C library has no header of them).
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t RESOLVE_NO_XDEV_FLAG = 0x01;
constexpr uint64_t RESOLVE_NO_SYMLINKS_FLAG = 0x04;
constexpr uint64_t RESOLVE_BENEATH_FLAG = 0x08;

int removal_fd;
bool no_openat2;

// Opens directory d of the tree (the unpack directory itself for NO_DIRECTORY, which is
// removal_fd and must not be closed), failing at any link on the way (ELOOP) and at any
// other file system (EXDEV). Returns -1 when it cannot be opened.
int open_beneath(uint32_t d) {
    if (d == NO_DIRECTORY)
        return removal_fd;
    char name[ENTRY_NAME_SIZE];
    OpenHow how = {O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                   RESOLVE_BENEATH_FLAG | RESOLVE_NO_SYMLINKS_FLAG | RESOLVE_NO_XDEV_FLAG};
    int fd = static_cast<int>(
        syscall(SYS_openat2, removal_fd, directory_name(d, name), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS)
        __atomic_store_n(&no_openat2, true, __ATOMIC_RELAXED);
    return fd;
}

void close_beneath(int fd) {
    if (fd != removal_fd)
        close(fd);
}

// The last component of a name.
const char* base_name(const char* name) {
    const char* slash = strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

// Removes the files and links of a group, all in one directory, by their names in it.
// One that the application replaced by a directory stays for remove_tree.
void remove_group(uint64_t task, int, void*) {
    if (__atomic_load_n(&no_openat2, __ATOMIC_RELAXED))
        return;
    const RemovalGroup& group = removal_groups[task];
    int fd = open_beneath(group.directory);
    if (fd < 0)
        return;
    for (uint32_t i = group.first; i < group.first + group.count; i++)
        unlinkat(fd, base_name(entry_names[i]), 0);
    close_beneath(fd);
}

// Removes directory task of the current level, emptied by then unless the application
// put something there that remove_tree then finds.
void remove_directory(uint64_t task, int, void*) {
    const PlannedDirectory& directory = directories[by_depth[level_first + task]];
    int fd = open_beneath(directory.parent);
    if (fd < 0)
        return;
    char name[ENTRY_NAME_SIZE];
    unlinkat(fd, base_name(directory_name(by_depth[level_first + task], name)), AT_REMOVEDIR);
    close_beneath(fd);
}

// Removes the planned tree below directory_fd on the pool: the files and links by their
// groups, then the directories, deepest level first. Returns false, having removed
// nothing, on a kernel without openat2.
bool remove_planned_tree(int directory_fd) {
    removal_fd = directory_fd;
    no_openat2 = false;
    int cores = usable_cores();
    pool_threads = start_pool(cores < static_cast<int>(removal_group_count)
                                  ? cores
                                  : static_cast<int>(removal_group_count));
    run_tasks(remove_group, removal_group_count);
    for (int depth = deepest; depth >= 1 && !no_openat2; depth--) {
        level_first = level_start[depth];
        run_tasks(remove_directory, level_start[depth + 1] - level_start[depth]);
    }
    stop_pool();
    return !no_openat2;
}

} // namespace

void remove_in_parallel(const char* path, int directory_fd) {
    if (kept_map == nullptr)
        return;
    struct stat named;
    struct stat held;
    if (fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(directory_fd, &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
        drop_directories();
        return;
    }
    remove_planned_tree(directory_fd);
    drop_directories();
}
