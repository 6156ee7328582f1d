// libFuzzer target for the payload reader (src/payload/entry_reader.h). The input is a
// blob. A model written from the blob format says what a bounds-checked reader must
// make of it: where the header is refused, which entries it yields, and where a
// malformed blob makes the launcher end with "Error, attached data is malformed." and
// exit code 2. The reader, driven as the launcher drives it, must agree exactly; the
// sanitizers catch any read past the blob or write past a buffer.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <optional>

#include "payload/blob_format.h"
#include "payload_reader_driver.h"

namespace {

using fuzz::ReadEntry;
using fuzz::ReadResult;

// Reads a text at pos the way the format allows: NUL-terminated within ENTRY_NAME_SIZE
// bytes and within the blob. Nothing when it is not.
std::optional<std::string> model_text(const uint8_t* data, size_t size, size_t& pos) {
    size_t limit = std::min(size - pos, ENTRY_NAME_SIZE);
    const void* nul = memchr(data + pos, 0, limit);
    if (nul == nullptr) {
        return std::nullopt;
    }
    size_t length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (data + pos));
    std::string text(reinterpret_cast<const char*>(data + pos), length);
    pos += length + 1;
    return text;
}

ReadResult model(const uint8_t* data, size_t size) {
    ReadResult expected;
    if (size < PAYLOAD_HEADER_SIZE || memcmp(data, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0) {
        expected.end = ReadResult::End::no_header;
        expected.cursor = 0;
        return expected;
    }
    auto stop = [&expected] {
        expected.end = ReadResult::End::stopped;
        expected.exit_status = 2;
        expected.message = "Error, attached data is malformed.\n";
        return expected;
    };
    size_t pos = PAYLOAD_HEADER_SIZE;
    for (;;) {
        ReadEntry entry;
        std::optional<std::string> name = model_text(data, size, pos);
        if (!name) {
            return stop();
        }
        if (name->empty()) {
            expected.end = ReadResult::End::end_marker;
            expected.cursor = pos;
            return expected;
        }
        entry.name = *name;
        if (pos == size) {
            return stop();
        }
        entry.flags = data[pos++];
        if (entry.flags & ENTRY_SYMLINK) {
            std::optional<std::string> target = model_text(data, size, pos);
            // A link must lead somewhere.
            if (!target || target->empty()) {
                return stop();
            }
            entry.target = *target;
        } else {
            if (size - pos < PAYLOAD_LENGTH_FIELD_SIZE) {
                return stop();
            }
            uint64_t length = 0;
            for (size_t i = 0; i < PAYLOAD_LENGTH_FIELD_SIZE; ++i) {
                length |= static_cast<uint64_t>(data[pos + i]) << (8 * i);
            }
            pos += PAYLOAD_LENGTH_FIELD_SIZE;
            if (length > size - pos) {
                return stop();
            }
            entry.data.assign(reinterpret_cast<const char*>(data + pos), length);
            pos += length;
        }
        expected.entries.push_back(std::move(entry));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReadResult actual = fuzz::read_as_launcher({data, size});
    ReadResult expected = model(data, size);
    if (actual.end != expected.end || actual.entries != expected.entries ||
        actual.exit_status != expected.exit_status || actual.message != expected.message) {
        __builtin_trap();
    }
    // A refused header leaves the cursor at the start; after the end marker it stands
    // right behind it.
    if (actual.end != ReadResult::End::stopped && actual.cursor != expected.cursor) {
        __builtin_trap();
    }
    return 0;
}
