// libFuzzer target for a round trip through the onefile CLI's blob writer
// (src/pack/blob_writer.h). The input describes entries as a scan of a tree gives them
// (names and link targets of 1 to 1023 bytes without NUL, files of any content); their
// files are written to a scratch directory and write_blob streams the blob into a
// memory file behind a prefix. The prefix must stay, the result must be the blob's
// size, the listing (parse_blob) must give back exactly the entries with their data,
// and the launcher's reader must read the same.
//
// Input: repeated records of a kind byte (bit 0: executable, bit 1: link), a 2-byte
// name length, the name, a 2-byte content length, the file's content or the link's
// target. The first byte is the length of the prefix.

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pack/blob_listing.h"
#include "pack/blob_writer.h"
#include "pack/raw_blob.h"
#include "payload/blob_format.h"
#include "payload_reader_driver.h"

namespace {

constexpr size_t MAX_ENTRIES = 16;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    size_t left() const {
        return size - pos;
    }
    size_t take_length() {
        size_t value = 0;
        for (int i = 0; i < 2 && pos < size; ++i) {
            value |= static_cast<size_t>(data[pos++]) << (8 * i);
        }
        return value;
    }
    std::string take(size_t count) {
        count = std::min(count, left());
        std::string bytes(reinterpret_cast<const char*>(data + pos), count);
        pos += count;
        return bytes;
    }
};

// A text as the scan can give it: 1 to 1023 bytes, no NUL.
std::string as_text(std::string bytes) {
    std::replace(bytes.begin(), bytes.end(), '\0', '/');
    if (bytes.empty()) {
        bytes = "x";
    }
    bytes.resize(std::min(bytes.size(), ENTRY_NAME_SIZE - 1));
    return bytes;
}

// The scratch directory goes when the fuzzer exits. Its name is kept in a plain array,
// which no destructor takes away before the exit handler runs.
char scratch_path[64];

const char* scratch_directory() {
    if (scratch_path[0] == '\0') {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        snprintf(scratch_path, sizeof scratch_path, "%s/onefile_fuzz_XXXXXX", base);
        if (mkdtemp(scratch_path) == nullptr) {
            abort();
        }
        atexit([] { std::filesystem::remove_all(scratch_path); });
    }
    return scratch_path;
}

void write_source(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        close(fd) != 0) {
        abort();
    }
}

std::string read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    ssize_t count;
    for (off_t at = 0; (count = pread(fd, buffer, sizeof buffer, at)) > 0; at += count) {
        bytes.append(buffer, static_cast<size_t>(count));
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    Input input{data, size, 1};
    const std::string prefix(data[0], 'P');
    std::vector<Entry> entries;
    std::vector<fuzz::ReadEntry> expected;
    while (input.left() > 0 && entries.size() < MAX_ENTRIES) {
        uint8_t kind = data[input.pos++];
        Entry entry;
        entry.name = as_text(input.take(input.take_length()));
        std::string content = input.take(input.take_length());
        fuzz::ReadEntry read;
        read.name = entry.name;
        if (kind & ENTRY_SYMLINK) {
            entry.flags = ENTRY_SYMLINK;
            entry.target = as_text(content);
            read.flags = ENTRY_SYMLINK;
            read.target = entry.target;
        } else {
            entry.flags = kind & ENTRY_EXECUTABLE;
            entry.size = content.size();
            entry.source =
                std::string(scratch_directory()) + "/source" + std::to_string(entries.size());
            write_source(entry.source, content);
            read.flags = entry.flags;
            read.data = content;
        }
        entries.push_back(std::move(entry));
        expected.push_back(std::move(read));
    }

    int fd = memfd_create("blob", MFD_CLOEXEC);
    if (fd < 0 || write(fd, prefix.data(), prefix.size()) != static_cast<ssize_t>(prefix.size())) {
        abort();
    }
    uint64_t written = write_tree_blob(entries, RawFormat(), fd, "blob");
    std::string file = read_all(fd);
    close(fd);
    if (file.compare(0, prefix.size(), prefix) != 0 || file.size() != prefix.size() + written) {
        __builtin_trap();
    }
    std::span<const unsigned char> blob(
        reinterpret_cast<const unsigned char*>(file.data()) + prefix.size(), written);

    // Throws for a blob that the writer should never have made: a finding.
    Blob parsed = parse_blob(blob);
    if (parsed.entries.size() != expected.size() || parsed.total_size != written) {
        __builtin_trap();
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        const Entry& entry = parsed.entries[i];
        const fuzz::ReadEntry& want = expected[i];
        uint64_t data_offset = entry.offset + entry.name.size() + 2 + PAYLOAD_LENGTH_FIELD_SIZE;
        if (entry.name != want.name || entry.flags != want.flags || entry.target != want.target ||
            (entry.kind() != EntryKind::link &&
             (entry.size != want.data.size() ||
              memcmp(blob.data() + data_offset, want.data.data(), want.data.size()) != 0))) {
            __builtin_trap();
        }
    }

    fuzz::ReadResult read = fuzz::read_as_launcher(blob);
    if (read.end != fuzz::ReadResult::End::end_marker || read.entries != expected ||
        read.cursor != written - PAYLOAD_LENGTH_FIELD_SIZE) {
        __builtin_trap();
    }
    return 0;
}
