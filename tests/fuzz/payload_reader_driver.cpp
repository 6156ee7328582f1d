#include "payload_reader_driver.h"

#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "payload/blob_reader.h"
#include "payload/compressed_unpack.h"
#include "payload/unpack.h"
#include "support/error_report.h"

// The reader's one way out, fail_malformed_payload, calls exit(2). Linked with
// -Wl,--wrap=exit, that call lands here: while a read is under way it jumps back into
// read_as_launcher, else (the fuzzer's own exit) it goes on to the real exit. The
// reader holds nothing that the jump could leak: its state is the static cursor, which
// the next start_payload_cursor resets.
extern "C" [[noreturn]] void __real_exit(int status);

namespace {

jmp_buf reader_exit;
volatile bool reading;
volatile int reader_exit_status;

// Every object the read touches lives here, not on the stack of the function that calls
// setjmp, so the jump back neither skips a destructor nor finds a stale register copy.
fuzz::ReadResult result;
std::string captured_stderr;
std::unique_ptr<unsigned char[]> blob_copy;
std::unique_ptr<unsigned char[]> text_buffer(new unsigned char[ENTRY_NAME_SIZE]);

constexpr size_t CHUNK = 32768;

// Reads one text through a buffer of exactly ENTRY_NAME_SIZE bytes and checks that the
// reader terminated it where it said.
size_t read_text_into(std::string& out) {
    char* buffer = reinterpret_cast<char*>(text_buffer.get());
    size_t length = read_payload_text(buffer);
    if (length >= ENTRY_NAME_SIZE || buffer[length] != '\0' || strlen(buffer) != length) {
        __builtin_trap();
    }
    out.assign(buffer, length);
    return length;
}

// Reads the entries from the cursor on through the end marker. Returns false when the
// data of an entry cannot be had (a damaged compressed frame, which the reader has
// reported).
bool read_entries_at_cursor() {
    for (;;) {
        result.entries.emplace_back();
        fuzz::ReadEntry& entry = result.entries.back();
        if (read_text_into(entry.name) == 0) {
            result.entries.pop_back();
            break;
        }
        entry.flags = read_payload_flags();
        if (entry.flags & ENTRY_SYMLINK) {
            read_text_into(entry.target);
            continue;
        }
        uint64_t remaining = read_payload_size();
        while (remaining > 0) {
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, CHUNK));
            const unsigned char* bytes = take_payload_bytes(chunk);
            if (bytes == nullptr) {
                result.entries.pop_back();
                return false;
            }
            entry.data.append(reinterpret_cast<const char*>(bytes), chunk);
            remaining -= chunk;
            release_read_payload(false);
        }
    }
    release_read_payload(true);
    result.end = fuzz::ReadResult::End::end_marker;
    return true;
}

void read_entries(const unsigned char* begin) {
    if (!take_payload_header()) {
        result.end = fuzz::ReadResult::End::no_header;
        result.cursor = static_cast<size_t>(take_payload_bytes(0) - begin);
        return;
    }
    read_entries_at_cursor();
    result.cursor = static_cast<size_t>(take_payload_bytes(0) - begin);
}

// The memory that the compressed reader maps while it reads: a read that ends the
// launcher leaves it mapped, which a process that goes on must give back.
constexpr int MOST_MAPPINGS = 256;
struct Mapping {
    void* address;
    size_t length;
};
Mapping mappings[MOST_MAPPINGS];
int mapping_count;

// Starts a read of blob_copy, which holds exactly blob's bytes so that the sanitizer sees
// any read past its end.
void start_read(std::span<const unsigned char> blob) {
    blob_copy.reset(new unsigned char[std::max<size_t>(blob.size(), 1)]);
    std::copy(blob.begin(), blob.end(), blob_copy.get());
    result = fuzz::ReadResult();
    captured_stderr.clear();
    start_payload_cursor(blob_copy.get(), blob_copy.get() + blob.size());
}

// Records a read that the reader ended with exit. A partly read entry is not complete:
// only whole entries are reported.
void note_reader_exit() {
    result.end = fuzz::ReadResult::End::stopped;
    result.exit_status = reader_exit_status;
    if (!result.entries.empty()) {
        result.entries.pop_back();
    }
}

} // namespace

// The reader writes its message with write_texts (src/support/error_report.h); the
// driver stands in for it and keeps what would go to standard error (or, for memory that
// cannot be had, standard output).
void write_texts(int fd, const char* const* texts, int count) {
    if (fd != STDERR_FILENO && fd != STDOUT_FILENO) {
        __builtin_trap();
    }
    for (int i = 0; i < count; i++) {
        captured_stderr += texts[i];
    }
}

// The compressed reader hands the decoded entry table to the raw unpacker; here that
// reads the entries as the unpacker would, without writing them anywhere.
bool unpack_payload(const char*, void (*)()) {
    return read_entries_at_cursor();
}

extern "C" void* __real_mmap(void*, size_t, int, int, int, off_t);
extern "C" int __real_munmap(void*, size_t);

extern "C" void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd,
                             off_t offset) {
    void* mapped = __real_mmap(address, length, protection, flags, fd, offset);
    if (reading && mapped != MAP_FAILED) {
        if (mapping_count == MOST_MAPPINGS) {
            __builtin_trap();
        }
        mappings[mapping_count++] = {mapped, length};
    }
    return mapped;
}

extern "C" int __wrap_munmap(void* address, size_t length) {
    for (int i = 0; i < mapping_count; i++) {
        if (mappings[i].address == address) {
            mappings[i] = mappings[--mapping_count];
            break;
        }
    }
    return __real_munmap(address, length);
}

// No worker threads: the compressed reader then decodes the frames on the thread that
// reads, which a jump out of a read can leave.
extern "C" int __wrap_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    return EAGAIN;
}

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (reading) {
        reading = false;
        reader_exit_status = status;
        longjmp(reader_exit, 1);
    }
    __real_exit(status);
}

namespace fuzz {

ReadResult read_as_launcher(std::span<const unsigned char> blob) {
    start_read(blob);
    if (setjmp(reader_exit) == 0) {
        reading = true;
        read_entries(blob_copy.get());
        reading = false;
    } else {
        note_reader_exit();
    }
    result.message = captured_stderr;
    return result;
}

ReadResult read_compressed_as_launcher(std::span<const unsigned char> blob) {
    start_read(blob);
    if (!take_compressed_payload_header()) {
        result.end = ReadResult::End::no_header;
        return result;
    }
    if (setjmp(reader_exit) == 0) {
        reading = true;
        open_compressed_payload();
        bool unpacked = unpack_compressed_payload("", nullptr);
        // Data that no entry takes the launcher's check of the entries refuses.
        if (unpacked && payload_data_left() != 0) {
            unpacked = false;
            captured_stderr += "Error, attached data is malformed.\n";
        }
        if (!unpacked) {
            // As the launcher ends a run whose unpacking failed.
            result.end = ReadResult::End::stopped;
            result.exit_status = 2;
        }
        reading = false;
    } else {
        note_reader_exit();
    }
    while (mapping_count > 0) {
        __real_munmap(mappings[mapping_count - 1].address, mappings[mapping_count - 1].length);
        mapping_count--;
    }
    result.message = captured_stderr;
    return result;
}

} // namespace fuzz
