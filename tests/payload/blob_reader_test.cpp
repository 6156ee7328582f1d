/*
 * Drives the payload reader with small handmade blobs. The reader keeps one cursor of its own,
 * which start places on a blob; after that each call consumes the next field, so calls must follow
 * the layout: header, then per entry a name, a flags byte, and either a link target or a size with
 * its data. An empty name ends the entries. Malformed input ends the process, so those cases run
 * as death tests.
 */
#include "payload/blob_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The pointers lead into the string's own storage, so the callers keep their blob in a variable
// that lives until the last read.
void start(const std::string& blob) {
    auto* begin = reinterpret_cast<const unsigned char*>(blob.data());
    start_payload_cursor(begin, begin + blob.size());
}

// Writes the lowest byte first: 0x0102 becomes 02 01 and six zero bytes. The cast keeps the low
// eight bits of each shifted value.
std::string size_field(uint64_t size) {
    std::string field;
    for (int i = 0; i < 8; i++)
        field += static_cast<char>(size >> (8 * i));
    return field;
}

// The header is three bytes long: "QVX" passes with nothing behind it. The s suffix keeps the NUL
// bytes in the literals, and "\x7f" stands apart from "ELF" because the E would be read as another
// hex digit.
TEST(BlobReaderTest, HeaderMustBeExactlyQvx) {
    struct Case {
        std::string blob;
        bool accepted;
    } cases[] = {
        {"QVX\0"s, true},
        {"QVX"s, true},
        {"QVY\0"s, false},
        {"QV"s, false},
        {""s, false},
        {"qvx\0"s, false},
        {"\x7f"
         "ELF"s,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blob);
        start(c.blob);
        EXPECT_EQ(take_payload_header(), c.accepted);
    }
}

TEST(BlobReaderTest, ReadsEntriesAtAnyOffset) {
    // The name "ab" puts the size field at offset 7, an odd one.
    std::string blob = "QVXab\0"s + "\x01" + size_field(3) + "xyz" + "l\0"s + "\x03" + "t\0"s +
                       "\0"s + size_field(0);
    start(blob);
    ASSERT_TRUE(take_payload_header());
    char text[ENTRY_NAME_SIZE];
    EXPECT_EQ(read_payload_text(text), 2u);
    EXPECT_STREQ(text, "ab");
    EXPECT_EQ(read_payload_flags(), ENTRY_EXECUTABLE);
    ASSERT_EQ(read_payload_size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(take_payload_bytes(3)), 3), "xyz");
    EXPECT_EQ(read_payload_text(text), 1u);
    EXPECT_EQ(read_payload_flags() & ENTRY_SYMLINK, ENTRY_SYMLINK);
    EXPECT_EQ(read_payload_text(text), 1u);
    EXPECT_STREQ(text, "t");
    // The empty name gives length 0, which callers take as the end. The eight bytes of the size
    // field behind it stay unread.
    EXPECT_EQ(read_payload_text(text), 0u);
}

// Read in the opposite order, the bytes 02 01 00 and so on would give 0x0201000000000000.
TEST(BlobReaderTest, SizeFieldIsLittleEndian) {
    std::string blob = "QVXf\0\0"s + size_field(0x0102) + std::string(0x0102, 'd') + "\0"s;
    start(blob);
    ASSERT_TRUE(take_payload_header());
    char text[ENTRY_NAME_SIZE];
    read_payload_text(text);
    read_payload_flags();
    EXPECT_EQ(read_payload_size(), 0x0102u);
}

TEST(BlobReaderTest, TextOfMaximalLengthFits) {
    std::string blob = "QVX"s + std::string(ENTRY_NAME_SIZE - 1, 'n') + "\0"s;
    start(blob);
    ASSERT_TRUE(take_payload_header());
    char text[ENTRY_NAME_SIZE];
    // The length excludes the NUL, so this text and its NUL fill the buffer to the last byte. One
    // more character is a case of the death test below.
    EXPECT_EQ(read_payload_text(text), ENTRY_NAME_SIZE - 1);
}

// Every read past the blob's end, and a text too long for the name buffer, ends the
// run with the malformed-data message instead of reading on.
TEST(BlobReaderDeathTest, MalformedBlobsEndTheRun) {
    // With the huge size, adding it to the cursor would wrap around, so a check on the sum could
    // pass; the case demands one that survives such a value.
    struct Case {
        const char* what;
        std::string blob;
    } cases[] = {
        {"no end marker", "QVX"s},
        {"name without its NUL", "QVXabc"s},
        {"no flags byte", "QVXa\0"s},
        {"size field cut short", "QVXa\0\0"s + "\x05\0\0"s},
        {"data beyond the end", "QVXa\0\0"s + size_field(5) + "abcd"},
        {"huge size", "QVXa\0\0"s + size_field(~0ull) + "abcd"},
        {"target without its NUL", "QVXa\0\x02"s + "target"},
        {"name of 1024 bytes", "QVX"s + std::string(ENTRY_NAME_SIZE, 'n') + "\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The statement runs in a child process. Reaching exit(0) means that the blob was read to
        // an end marker, and fails the test, since code 2 is expected.
        EXPECT_EXIT(
            {
                start(c.blob);
                take_payload_header();
                char text[ENTRY_NAME_SIZE];
                while (read_payload_text(text) != 0) {
                    // The flags decide what follows: a link has a target text, anything else a
                    // size and that many bytes.
                    uint8_t flags = read_payload_flags();
                    if (flags & ENTRY_SYMLINK)
                        read_payload_text(text);
                    else
                        take_payload_bytes(read_payload_size());
                }
                exit(0);
            },
            testing::ExitedWithCode(2), "^Error, attached data is malformed.\n$");
    }
}

} // namespace
