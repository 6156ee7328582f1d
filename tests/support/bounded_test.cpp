/*
 * Checks the bounded string helpers from both sides of their limits: input that just fits must
 * give the exact bytes, and input beyond the limit must end the process with SIGABRT. Filler
 * around the text reveals a byte written past the terminator. Where the destination matters after
 * a stop, the call runs in a forked child on shared memory, and the parent then compares the
 * buffer with what it held before. The table loops share their assertions, so SCOPED_TRACE names
 * the row that failed.
 */
#include "support/bounded.h"

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/shared_buffer.h"

namespace {

// A stop must come before the first byte is written; the destination lives in memory
// shared with the death-test child, so the test sees what the child left in it.
class BoundedDeathTest : public testing::Test {
  protected:
    // In the "fast" style the child is a plain fork that runs the statement at once and inherits
    // the shared mapping. The "threadsafe" style starts the program anew, and the child would then
    // write to a buffer of its own.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
    }
    SharedBuffer shared_{64};
};

// The explicit count keeps NUL bytes in the result, so terminators and whatever follows them can
// be compared.
std::string bytes_of(const char* data, std::size_t count) {
    return std::string(data, count);
}

// Fills destination with 'X', then puts start and its NUL at the beginning.
template <std::size_t N> void fill_then_put(char (&destination)[N], const char* start) {
    // The filler is not NUL, so a terminator that is missing or written too far along cannot go
    // unnoticed.
    std::memset(destination, 'X', N);
    std::strcpy(destination, start);
}

// Expects destination, filled with 'X' before, to begin with expected and its NUL,
// followed by an 'X' that was not written.
void expect_text_then_filler(const char* destination, const char* expected) {
    // The last check reads one byte beyond the terminator, so destination must hold at least
    // strlen(expected) + 2 bytes.
    std::size_t length = std::strlen(expected);
    EXPECT_EQ(bytes_of(destination, length + 1), std::string(expected, length + 1));
    EXPECT_EQ(destination[length + 1], 'X');
}

TEST(CopyBoundedTest, CopiesTextThatFitsWithItsNulOnly) {
    struct Case {
        const char* source;
        std::size_t size;
    };
    // The first three rows fit exactly, as "abcd" and its NUL take 5 bytes. The last row claims
    // 100 bytes for an 8-byte array: it works only if the copy ends at the NUL and does not pad up
    // to the size.
    const Case cases[] = {{"abcd", 5}, {"a", 2}, {"", 1}, {"abcd", 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.source << "\" size " << c.size);
        char destination[8];
        std::memset(destination, 'X', sizeof destination);
        copy_bounded(destination, c.source, c.size);
        expect_text_then_filler(destination, c.source);
    }
}

TEST(CopyBoundedTest, SameBufferAsSourceKeepsTheText) {
    // The text is one byte shorter than PATH_BUFFER_SIZE, so with its NUL it fits exactly.
    std::vector<char> buffer(PATH_BUFFER_SIZE + 1, '\0');
    std::memset(buffer.data(), 'a', PATH_BUFFER_SIZE - 1);
    copy_bounded(buffer.data(), buffer.data(), PATH_BUFFER_SIZE);
    EXPECT_EQ(std::string(buffer.data()), std::string(PATH_BUFFER_SIZE - 1, 'a'));
}

TEST_F(BoundedDeathTest, CopyBoundedStopsAtTheSizeAndLeavesTheDestination) {
    struct Case {
        const char* source;
        std::size_t size;
    };
    // Each row lacks room for at least the terminator: "abcde" needs 6 bytes, "a" needs 2, and
    // even the empty text needs 1.
    const Case cases[] = {{"abcde", 5}, {"abcdefgh", 5}, {"a", 1}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.source << "\" size " << c.size);
        // Refilled for each row, because what a child writes here stays visible to the rows after
        // it.
        shared_.reset("old");
        EXPECT_EXIT(copy_bounded(shared_.data(), c.source, c.size),
                    testing::KilledBySignal(SIGABRT), "");
        EXPECT_EQ(bytes_of(shared_.data(), 8), std::string("old\0XXXX", 8));
    }
}

TEST_F(BoundedDeathTest, CopyBoundedOntoItselfIsStillGuarded) {
    // The text fills PATH_BUFFER_SIZE and its NUL sits in the extra byte, so the source is a
    // proper string that is one byte too long for the size. Equal pointers must not skip the
    // length check.
    std::vector<char> buffer(PATH_BUFFER_SIZE + 1, '\0');
    std::memset(buffer.data(), 'a', PATH_BUFFER_SIZE);
    EXPECT_EXIT(copy_bounded(buffer.data(), buffer.data(), PATH_BUFFER_SIZE),
                testing::KilledBySignal(SIGABRT), "");
}

TEST(AppendBoundedTest, AppendsUpToTheLastByteOfTheSize) {
    struct Case {
        const char* start;
        const char* source;
        const char* expected;
    };
    // With size 8 the longest result is 7 characters and the NUL, which the first and third rows
    // reach.
    const Case cases[] = {
        {"abc", "defg", "abcdefg"}, {"abc", "", "abc"}, {"", "abcdefg", "abcdefg"}, {"", "", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.start << "\" + \"" << c.source << '"');
        char destination[16];
        fill_then_put(destination, c.start);
        append_bounded(destination, c.source, 8);
        expect_text_then_filler(destination, c.expected);
    }
}

TEST_F(BoundedDeathTest, AppendBoundedStopsAtTheSizeAndLeavesTheDestination) {
    struct Case {
        const char* start;
        const char* source;
    };
    // Every row would make 8 characters, so that the NUL would be a ninth byte.
    const Case cases[] = {{"abc", "defgh"}, {"abcdefg", "h"}, {"", "abcdefgh"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.start << "\" + \"" << c.source << '"');
        shared_.reset(c.start);
        // Sixteen bytes are compared although the size is 8, so that a write beyond the limit is
        // noticed as well.
        std::string before = bytes_of(shared_.data(), 16);
        EXPECT_EXIT(append_bounded(shared_.data(), c.source, 8), testing::KilledBySignal(SIGABRT),
                    "");
        EXPECT_EQ(bytes_of(shared_.data(), 16), before);
    }
}

TEST(CopyPrefixBoundedTest, TakesCountBytesAndNeverTheLastByte) {
    struct Case {
        const char* source;
        std::size_t count;
        const char* expected; // count + 1 bytes
    };
    // A source shorter than count is padded with NULs: "ab" with count 3 gives 'a', 'b' and two
    // NULs. The comparison covers count + 1 bytes and so includes the terminator.
    const Case cases[] = {{"abcdef", 3, "abc\0"},
                          {"ab", 3, "ab\0\0"},
                          {"abc", 3, "abc\0"},
                          {"abcdef", 0, "\0"},
                          {"", 2, "\0\0\0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.source << "\" count " << c.count);
        char destination[8];
        std::memset(destination, 'Z', sizeof destination);
        EXPECT_EQ(copy_prefix_bounded(destination, c.source, c.count, 5), destination);
        EXPECT_EQ(bytes_of(destination, c.count + 1), std::string(c.expected, c.count + 1));
        // Index 4 is the last byte within size 5, and it must stay unwritten even for count 3, the
        // largest count used here.
        EXPECT_EQ(destination[4], 'Z');
    }
}

TEST_F(BoundedDeathTest, CopyPrefixBoundedStopsFromSizeMinusOneAndLeavesTheDestination) {
    struct Case {
        std::size_t count;
        std::size_t size;
    };
    // Count 4 with size 5 must stop although 4 bytes and a NUL would fit. The row with size 0
    // catches a check against size - 1, which would wrap to a huge unsigned value and let the call
    // through.
    const Case cases[] = {{4, 5}, {9, 5}, {0, 1}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " size " << c.size);
        shared_.reset("old");
        EXPECT_EXIT(copy_prefix_bounded(shared_.data(), "abcdef", c.count, c.size),
                    testing::KilledBySignal(SIGABRT), "");
        EXPECT_EQ(bytes_of(shared_.data(), 8), std::string("old\0XXXX", 8));
    }
}

TEST(AppendCharBoundedTest, AppendsOneByteAndANulByteAppendsNothing) {
    struct Case {
        const char* start;
        char byte;
        const char* expected;
    };
    // With size 4, "ab" and one more byte just fit beside the NUL.
    const Case cases[] = {{"ab", 'x', "abx"}, {"", 'x', "x"}, {"abx", '\0', "abx"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.start << "\" + byte " << int(c.byte));
        char destination[8];
        fill_then_put(destination, c.start);
        append_char_bounded(destination, c.byte, 4);
        expect_text_then_filler(destination, c.expected);
    }
}

// The size is 4 throughout. "abx" and 'y' would need 5 bytes, while "abcd" already leaves no room
// for its own terminator, so even a NUL byte stops there.
TEST_F(BoundedDeathTest, AppendCharBoundedStopsWhenTheByteAndNulWouldNotFit) {
    struct Case {
        const char* start;
        char byte;
    };
    // A NUL byte needs room for the terminator only, so it stops only on a text that
    // already reaches the size.
    const Case cases[] = {{"abx", 'y'}, {"abcd", '\0'}, {"abcdef", 'y'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.start << "\" + byte " << int(c.byte));
        shared_.reset(c.start);
        std::string before = bytes_of(shared_.data(), 16);
        EXPECT_EXIT(append_char_bounded(shared_.data(), c.byte, 4),
                    testing::KilledBySignal(SIGABRT), "");
        EXPECT_EQ(bytes_of(shared_.data(), 16), before);
    }
}

TEST(RequireAllDigitsTest, ReturnsForDecimalDigits) {
    for (const char* text : {"0042", "7", "1234567890"}) {
        SCOPED_TRACE(text);
        require_all_digits(text);
    }
}

TEST(RequireAllDigitsDeathTest, StopsForAnythingButANonEmptyRunOfDigits) {
    // The last entry consists of bytes above 127, which are negative where char is signed, so the
    // digit test must reject them too. Only the way the process ends is checked, hence no shared
    // buffer.
    const char* const cases[] = {nullptr, "", "42a", "-1", " 42", "42 ", "4\n2", "\xd9\xa3"};
    for (const char* text : cases) {
        SCOPED_TRACE(text == nullptr ? "null" : text);
        EXPECT_EXIT(require_all_digits(text), testing::KilledBySignal(SIGABRT), "");
    }
}

} // namespace
