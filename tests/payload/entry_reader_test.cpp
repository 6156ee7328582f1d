/*
 * Exercises the reader that walks a payload's entries and reports faults to its caller. A cursor
 * is started on a range of bytes and next_entry is called until it returns false; the fault then
 * tells a proper end from a malformed blob, and an offset tells where. The same reader serves
 * blobs with the data behind each size and entry tables that hold sizes alone. Further tests cover
 * the rules for names and file modes, and the layout of compressed blobs, which is checked before
 * any frame is used.
 */
#include "payload/entry_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Relies on write_le64, which a test below checks byte by byte, so an error in it would not stay
// hidden behind a matching one in the reader.
std::string size_field(uint64_t size) {
    std::string field(8, '\0');
    write_le64(reinterpret_cast<unsigned char*>(field.data()), size);
    return field;
}

const unsigned char* bytes_of(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// A cursor on the entries of a raw blob, behind its three header bytes.
EntryCursor raw_entries(const std::string& blob) {
    // The first pointer is the origin from which offsets are counted, so the first entry lies at 3
    // and not at 0. The true says that data follows each size; the 0 is the amount of frame data,
    // which matters only for entry tables.
    return start_entries(bytes_of(blob), bytes_of(blob) + 3, bytes_of(blob) + blob.size(), true, 0);
}

TEST(EntryReaderTest, ReadsEntriesAtAnyOffsetAndStopsBehindTheEndMarker) {
    // The name "ab" puts the size field at offset 7, an odd one.
    std::string blob = "QVXab\0"s + "\x01" + size_field(3) + "xyz" + "l\0"s + "\x03" + "t\0"s +
                       "\0"s + size_field(0);
    EntryCursor cursor = raw_entries(blob);
    EntryView entry;
    EntryFault fault;
    uint64_t at;
    ASSERT_TRUE(next_entry(cursor, entry, fault, at));
    EXPECT_STREQ(entry.name, "ab");
    EXPECT_EQ(entry.name_length, 2u);
    // The offset is that of the entry's name, its first field.
    EXPECT_EQ(entry.offset, 3u);
    EXPECT_EQ(entry.flags, ENTRY_EXECUTABLE);
    EXPECT_EQ(entry.size, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data), 3), "xyz");
    // A copy of the cursor reads on from where it was taken.
    EntryCursor again = cursor;
    // The original is read to its end first. The copy then yields the same entry, which shows that
    // the position lives in the cursor and not in state shared between cursors.
    for (EntryCursor* c : {&cursor, &again}) {
        ASSERT_TRUE(next_entry(*c, entry, fault, at));
        EXPECT_STREQ(entry.name, "l");
        EXPECT_TRUE(entry.flags & ENTRY_SYMLINK);
        EXPECT_STREQ(entry.target, "t");
        EXPECT_EQ(entry.target_length, 1u);
        EXPECT_FALSE(next_entry(*c, entry, fault, at));
        // A false result alone does not tell the end from a fault; none here means that the end
        // marker was found.
        EXPECT_EQ(fault, EntryFault::none);
        // The cursor stops right behind the marker's single NUL, leaving the last eight bytes
        // unread.
        EXPECT_EQ(c->at, bytes_of(blob) + blob.size() - 8);
    }
}

TEST(EntryReaderTest, FieldsAreLittleEndianAndTextsUpTo1023BytesFit) {
    unsigned char field[8];
    write_le64(field, 0x0102030405060708ull);
    EXPECT_EQ(field[0], 0x08);
    EXPECT_EQ(field[7], 0x01);
    EXPECT_EQ(read_le64(field), 0x0102030405060708ull);
    std::string longest(ENTRY_NAME_SIZE - 1, 'n');
    // The flags byte 0x02 marks a link, so both name and target have the greatest length that
    // still leaves room for a NUL in ENTRY_NAME_SIZE bytes.
    std::string blob = "QVX"s + longest + "\0\x02"s + longest + "\0"s + "\0"s;
    EntryCursor cursor = raw_entries(blob);
    EntryView entry;
    EntryFault fault;
    uint64_t at;
    ASSERT_TRUE(next_entry(cursor, entry, fault, at));
    EXPECT_EQ(entry.name_length, ENTRY_NAME_SIZE - 1);
    EXPECT_EQ(entry.target_length, ENTRY_NAME_SIZE - 1);
}

// Every fault is returned with where it lies; nothing is read past the end.
TEST(EntryReaderTest, FaultsAreReturnedWithTheirOffset) {
    struct Case {
        const char* what;
        std::string blob;
        EntryFault fault;
        // The offset is where the faulty field starts. In "QVXa\0\0" the name is at 3, the flags
        // at 5 and the size at 6, so data that runs past the end is reported at 6, the place of
        // its size, and not at 14, where the data begins. A missing end marker after that entry is
        // reported at 14.
        uint64_t offset;
    } cases[] = {
        {"no end marker", "QVX"s, EntryFault::end_marker_missing, 3},
        {"no end marker after an entry", "QVXa\0\0"s + size_field(0),
         EntryFault::end_marker_missing, 14},
        {"name without its NUL", "QVXabc"s, EntryFault::name_unterminated, 3},
        {"name of 1024 bytes", "QVX"s + std::string(ENTRY_NAME_SIZE, 'n') + "\0"s,
         EntryFault::name_too_long, 3},
        {"no flags byte", "QVXa\0"s, EntryFault::flags_missing, 5},
        {"size field cut short", "QVXa\0\0"s + "\x05\0\0"s, EntryFault::size_missing, 6},
        {"data beyond the end", "QVXa\0\0"s + size_field(5) + "abcd", EntryFault::data_past_end, 6},
        {"huge size", "QVXa\0\0"s + size_field(~0ull) + "abcd", EntryFault::data_past_end, 6},
        {"target without its NUL", "QVXa\0\x02"s + "target", EntryFault::target_unterminated, 6},
        {"target of 1024 bytes", "QVXa\0\x02"s + std::string(ENTRY_NAME_SIZE, 't') + "\0"s,
         EntryFault::target_too_long, 6},
        {"empty target", "QVXa\0\x02\0"s, EntryFault::target_empty, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EntryCursor cursor = raw_entries(c.blob);
        EntryView entry;
        EntryFault fault = EntryFault::none;
        uint64_t at = 0;
        // The body is empty because good entries do not matter here; the loop runs on to the call
        // that fails.
        while (next_entry(cursor, entry, fault, at)) {
        }
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(at, c.offset);
    }
}

// An entry table carries sizes without data: they are counted against the data that its
// frames hold.
TEST(EntryReaderTest, EntryTableSizesAreCountedAgainstTheFramesData) {
    std::string table = "a\0\0"s + size_field(5) + "b\0\0"s + size_field(3) + "\0"s;
    // The sizes add up to 8, so these are an exact fit, one byte to spare and one too few. With 7,
    // the first entry takes 5 and leaves 2, which cannot cover the 3 of the second.
    for (uint64_t frames_hold : {uint64_t{8}, uint64_t{9}, uint64_t{7}}) {
        SCOPED_TRACE(frames_hold);
        // A table has no header, so origin and start are the same. The false says that no data
        // follows the sizes.
        EntryCursor cursor = start_entries(bytes_of(table), bytes_of(table),
                                           bytes_of(table) + table.size(), false, frames_hold);
        EntryView entry;
        EntryFault fault;
        uint64_t at;
        int entries = 0;
        while (next_entry(cursor, entry, fault, at)) {
            EXPECT_EQ(entry.data, nullptr);
            entries++;
        }
        // The spare byte with 9 is no fault to the reader. It stays in data_left, where the caller
        // can see that the frames hold more than the entries use.
        EXPECT_EQ(fault, frames_hold >= 8 ? EntryFault::none : EntryFault::data_past_end);
        EXPECT_EQ(entries, frames_hold >= 8 ? 2 : 1);
        EXPECT_EQ(cursor.data_left, frames_hold >= 8 ? frames_hold - 8 : 2);
    }
}

// A name is judged part by part between slashes: an empty part, "." and ".." are refused, which
// also rules out a leading or trailing slash. Dots inside a longer part are ordinary characters,
// so "..." and "..a" pass. "a/../b" is refused although it would end up inside.
TEST(EntryReaderTest, NamesMustStayInsideTheUnpackDirectory) {
    struct Case {
        const char* name;
        bool inside;
    };
    const Case cases[] = {
        {"/etc/absolute", false},
        {"a//b", false},
        {"a/", false},
        {".", false},
        {"..", false},
        {"./a", false},
        {"a/./b", false},
        {"../up", false},
        {"a/../b", false},
        {"a/..", false},
        {"...", true},
        {"..a/.b", true},
        {"a..b/c.", true},
        {".hidden", true},
        {"a/b/c", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_name_inside(c.name), c.inside);
    }
}

// Owner execute is added, and others execute where group read is set; group execute
// never, and nothing is taken away.
TEST(EntryReaderTest, ExecutableModeFollowsTheUmask) {
    struct Case {
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {
        {022, 0745}, {027, 0741}, {002, 0765}, {007, 0761}, {077, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        // With umask 022 a new file has 0644. Adding owner execute gives 0744, and since the group
        // may read, others get execute: 0745. With 077 the group may not read, so 0600 becomes
        // just 0700.
        EXPECT_EQ(executable_mode(0666 & ~c.umask), c.expected);
    }
}

TEST(EntryReaderTest, CompressedLayoutFaultsAreFoundBeforeAnyFrameIsRead) {
    // Builds the three header bytes, three size fields and then rest bytes of filler for the index
    // and frames. The layout is judged by sizes alone, so the content of the filler does not
    // matter.
    auto blob = [](uint64_t table_size, uint64_t table_frame_size, uint64_t frames, size_t rest) {
        return "QVZ"s + size_field(table_size) + size_field(table_frame_size) + size_field(frames) +
               std::string(rest, 'x');
    };
    // An index entry takes 20 bytes. Two of them need 40, so 39 is one short; with one entry, 25
    // bytes leave 5 for the table frame, which a frame of 5 fits and one of 6 overruns. The case
    // of the large table has no index and a frame that fits, so that the size limit alone can
    // refuse it.
    struct Case {
        const char* what;
        std::string blob;
        LayoutFault fault;
    } cases[] = {
        {"fields cut short", "QVZ"s + size_field(1), LayoutFault::fields_missing},
        {"index past the end", blob(10, 5, 2, 39), LayoutFault::index_past_end},
        {"huge frame count", blob(10, 5, ~0ull, 100), LayoutFault::index_past_end},
        {"table too large", blob(COMPRESSED_FRAME_DATA_LIMIT + 1, 5, 0, 5),
         LayoutFault::table_too_large},
        {"table frame past the end", blob(10, 6, 1, 25), LayoutFault::table_past_end},
        {"whole", blob(10, 5, 1, 25), LayoutFault::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CompressedLayout layout;
        EXPECT_EQ(
            read_compressed_layout(bytes_of(c.blob), bytes_of(c.blob) + c.blob.size(), layout),
            c.fault);
        // The layout's fields are looked at only after a good result. They must lie back to back:
        // index, table frame, then the data frames.
        if (c.fault == LayoutFault::none) {
            EXPECT_EQ(layout.frame_count, 1u);
            EXPECT_EQ(layout.table_frame, layout.index + COMPRESSED_INDEX_ENTRY_SIZE);
            EXPECT_EQ(layout.frames, layout.table_frame + 5);
        }
    }
    FrameEntry frame{10, 0, nullptr};
    EXPECT_FALSE(is_frame_size_allowed(frame));
    // Between the three checks only data_size changes, so it alone decides the outcome: the limit
    // itself is allowed, one byte more is not.
    frame.data_size = COMPRESSED_FRAME_DATA_LIMIT;
    EXPECT_TRUE(is_frame_size_allowed(frame));
    frame.data_size++;
    EXPECT_FALSE(is_frame_size_allowed(frame));
}

} // namespace
