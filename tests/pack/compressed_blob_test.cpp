// The compressed blob as the CLI writes it and reads it back: every entry as given, the
// same bytes whatever the number of threads, and the faults of damaged blobs named.

#include "pack/compressed_blob.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "pack/pack_error.h"
#include "pack/pack_test_support.h"
#include "payload/blob_format.h"

namespace {

// The data of the entries, made up from their names and offsets: bytes that differ from
// file to file, the same whichever thread asks for them.
class MadeUpData : public EntryData {
  public:
    // The bytes depend on the name, the offset and the index alone, with no state kept between
    // calls, so the writer may ask for pieces in any order, cut anywhere, and from several threads
    // at once.
    void read_piece(const Entry& entry, uint64_t offset, unsigned char* out,
                    size_t count) override {
        uint64_t seed = std::hash<std::string>()(entry.name);
        // Counting from the offset within the entry, not from the start of the piece, keeps a byte
        // the same however the data is cut: byte 7 comes out alike from a piece at 0 and from one
        // at 7. The mask leaves values of 0 to 31, so the data can be compressed.
        for (size_t i = 0; i < count; ++i)
            out[i] = static_cast<unsigned char>(((offset + i) * 2654435761u + seed) >> 7 & 0x1f);
    }
    void begin(const Entry&) override {}
    void read(unsigned char*, size_t) override {
        ADD_FAILURE() << "the compressed writer reads in pieces";
    }
};

Entry entry(const char* name, uint8_t flags, const char* target, uint64_t size) {
    Entry made;
    made.name = name;
    made.flags = flags;
    made.target = target;
    made.size = size;
    return made;
}

std::vector<Entry> some_entries() {
    // With F for COMPRESSED_FRAME_DATA_SIZE, the data adds up to (3F + 5) + 0 + 100 + (F - 105) =
    // 4F, exactly four frames. The last 5 bytes of app share the fourth frame with the two files
    // under lib. The tests below count on four frames, so a change of sizes here must be carried
    // over to them.
    return {
        entry("app", ENTRY_EXECUTABLE, "", 3 * COMPRESSED_FRAME_DATA_SIZE + 5),
        entry("empty", 0, "", 0),
        entry("link", ENTRY_SYMLINK, "app", 0),
        entry("lib/one", ENTRY_EXECUTABLE, "", 100),
        entry("lib/two", 0, "", COMPRESSED_FRAME_DATA_SIZE - 105),
    };
}

// Writes the blob of entries and returns its bytes.
std::string written_blob(const std::vector<Entry>& entries, int level, unsigned threads) {
    TempDir dir;
    std::string path = dir / "blob";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    MadeUpData data;
    uint64_t size = CompressedFormat(level, threads).write(entries, data, fd, path);
    close(fd);
    std::string bytes = read_file(path);
    // The size that write returns must be that of the file it leaves behind.
    EXPECT_EQ(size, bytes.size());
    return bytes;
}

std::span<const unsigned char> as_bytes(const std::string& text) {
    // The span only views the text, which has to outlive it.
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(CompressedBlobTest, EntriesComeBackAsWritten) {
    std::vector<Entry> entries = some_entries();
    std::string bytes = written_blob(entries, DEFAULT_COMPRESSION_LEVEL, 0);
    Blob blob = parse_compressed_blob(as_bytes(bytes));
    EXPECT_TRUE(blob.compressed);
    EXPECT_EQ(blob.frame_count, 4u);
    EXPECT_EQ(blob.total_size, bytes.size());
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(blob.entries.size(), entries.size());
    uint64_t raw_size = 3 + 1 + 8;
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(blob.entries[i].name, entries[i].name);
        EXPECT_EQ(blob.entries[i].flags, entries[i].flags);
        EXPECT_EQ(blob.entries[i].target, entries[i].target);
        EXPECT_EQ(blob.entries[i].size, entries[i].size);
        // A symlink adds its target and one byte, anything else 8 bytes and its data: "link" adds
        // 4 + 2 + 3 + 1 = 10, "empty" 5 + 2 + 8 + 0 = 15.
        raw_size +=
            entries[i].name.size() + 2 +
            (entries[i].flags & ENTRY_SYMLINK ? entries[i].target.size() + 1 : 8 + entries[i].size);
    }
    EXPECT_EQ(blob.unpacked_size, raw_size) << "the size of the same blob uncompressed";
}

TEST(CompressedBlobTest, BytesDoNotDependOnTheNumberOfThreads) {
    std::vector<Entry> entries = some_entries();
    for (int level : {1, DEFAULT_COMPRESSION_LEVEL}) {
        SCOPED_TRACE(level);
        std::string one = written_blob(entries, level, 1);
        // Fewer threads than the four frames, a number that does not divide them, and more than
        // there are frames.
        for (unsigned threads : {2u, 3u, 8u})
            EXPECT_TRUE(written_blob(entries, level, threads) == one) << threads << " threads";
    }
}

TEST(CompressedBlobTest, DamagedBlobsAreRefusedNamingTheFault) {
    const std::string good = written_blob(some_entries(), DEFAULT_COMPRESSION_LEVEL, 0);
    // The cast to unsigned char comes first, since a negative char would otherwise spread its sign
    // over the higher bytes.
    auto le64 = [](const std::string& b, size_t at) {
        uint64_t value = 0;
        for (size_t i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
        return value;
    };
    auto set_le64 = [](std::string& b, size_t at, uint64_t value) {
        for (size_t i = 0; i < 8; ++i)
            b[at + i] = static_cast<char>(value >> (8 * i));
    };
    // The index starts behind 3 bytes and three 64-bit numbers, 3 + 3 * 8 = 27: the entry table's
    // size at 3, the size of its frame at 11 and the number of frames at 19.
    const size_t index = 27;
    // The 4 is the frame count of some_entries.
    const size_t table_frame = index + 4 * COMPRESSED_INDEX_ENTRY_SIZE;
    const size_t first_frame = table_frame + le64(good, 11);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"header cut short", [](std::string& b) { b.resize(10); }, "header runs past its end"},
        {"index past the end", [&](std::string& b) { set_le64(b, 19, 1u << 30); },
         "the index of 1073741824 frames runs past the end of the blob"},
        {"entry table damaged", [&](std::string& b) { b[table_frame + 9] ^= 0x55; },
         "the entry table's frame"},
        {"entry table too large", [&](std::string& b) { set_le64(b, 3, uint64_t{1} << 40); },
         "larger than a launcher takes"},
        {"frame size off by one", [&](std::string& b) { set_le64(b, index, le64(b, index) - 1); },
         "data frame 0 at offset"},
        {"data size off by one",
         [&](std::string& b) { set_le64(b, index + 8, le64(b, index + 8) + 1); },
         "is not a zstd frame of the size the index gives"},
        {"checksum differs", [&](std::string& b) { b[index + 16] ^= 1; },
         "does not have the checksum the index gives"},
        {"frame not zstd", [&](std::string& b) { b[first_frame] = 'X'; },
         "is not a zstd frame of the size the index gives"},
        {"trailing length wrong", [&](std::string& b) { set_le64(b, b.size() - 8, 3); },
         "the trailing length is 3"},
        {"bytes behind", [](std::string& b) { b += "junk"; }, "4 bytes follow the trailing length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Damage is done to a fresh copy, so the offsets taken from the good blob hold for each
        // case and faults do not add up.
        std::string damaged = good;
        c.damage(damaged);
        try {
            parse_compressed_blob(as_bytes(damaged));
            ADD_FAILURE() << "accepted";
        } catch (const BlobFormatError& error) {
            // Matching the reason shows that the intended check refused the blob, not some other
            // one that the damage also trips.
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

} // namespace
