/*
 * Checks the token code from both ends. The encoder and the fallback generator are called directly
 * with fixed input and known answers, while make_random_token runs against the fakes for
 * /dev/urandom, which choose what the device delivers and count the calls made on it. Tokens reach
 * the tests through two helpers that also watch for writes behind the terminating NUL. Where a
 * token comes from an unpredictable source, its form is checked instead of its value.
 */
#include "paths/random_token.h"

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "paths/system_fakes.h"

namespace {

using Bytes = std::array<unsigned char, RANDOM_TOKEN_BYTES>;

// The order matters: the position of a character is the six-bit value it stands for, so '-' is 62
// and '_' is 63. The last-character test indexes this string with such values.
const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Every fourth character of ALPHABET, at positions 0, 4, 8 up to 60. A last character carries four
// bits of data followed by two zero bits, so its value is a multiple of four.
const std::string LAST_CHARACTERS = "AEIMQUYcgkosw048";

// The buffer is larger than a token and filled with '#', so a write one byte behind the NUL
// changes the mark checked here while staying inside the array.
std::string encode(const Bytes& bytes) {
    char token[RANDOM_TOKEN_LENGTH + 8];
    memset(token, '#', sizeof token);
    encode_random_token(bytes.data(), token);
    EXPECT_EQ(token[RANDOM_TOKEN_LENGTH + 1], '#') << "wrote past the NUL";
    return token;
}

std::string make_token() {
    char token[RANDOM_TOKEN_LENGTH + 8];
    memset(token, '#', sizeof token);
    make_random_token(token);
    EXPECT_EQ(token[RANDOM_TOKEN_LENGTH + 1], '#') << "wrote past the NUL";
    return token;
}

// The ASSERT on the size comes first and leaves the function on failure, so token.back() is not
// called on an empty string.
void expect_well_formed(const std::string& token) {
    ASSERT_EQ(token.size(), static_cast<size_t>(RANDOM_TOKEN_LENGTH));
    EXPECT_EQ(token.find_first_not_of(ALPHABET), std::string::npos) << token;
    EXPECT_NE(LAST_CHARACTERS.find(token.back()), std::string::npos) << token;
}

// Eight bytes are 64 bits: ten groups of six and four bits left over, hence eleven characters. The
// bytes 0, 1, 2 split into the values 0, 0, 4, 2, giving "AAEC". For eight 0xff bytes the last
// four bits are padded to 111100, which is 60, so the token ends in '8' and not '_'.
TEST(RandomTokenEncodingTest, EncodesKnownByteVectors) {
    struct Case {
        Bytes bytes;
        const char* token;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "AAAAAAAAAAA"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, "AAECAwQFBgc"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "__________8"},
        {{0x21, 0x01, 0xc5, 0x4f, 0xd1, 0xd0, 0x1a, 0xb2}, "IQHFT9HQGrI"},
        {{0xfb, 0xef, 0xbe, 0xfb, 0xef, 0xbe, 0xfb, 0xef}, "----------8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(encode(c.bytes), c.token);
    }
}

TEST(RandomTokenEncodingTest, LastCharacterCarriesTwoZeroBits) {
    std::set<char> seen;
    for (int value = 0; value < 256; value++) {
        Bytes bytes{};
        for (int i = 0; i < RANDOM_TOKEN_BYTES; i++)
            bytes[i] = static_cast<unsigned char>(value * (i + 3) + i);
        // Byte 7 is set last, over the loop's value, because its low four bits alone decide the
        // last character. For 0xff that is 15 << 2 = 60, an '8'.
        bytes[7] = static_cast<unsigned char>(value);
        std::string token = encode(bytes);
        SCOPED_TRACE(token);
        expect_well_formed(token);
        EXPECT_EQ(token.back(), ALPHABET[(value & 0x0f) << 2]);
        seen.insert(token.back());
    }
    // The values 0 to 255 reach all 16 low halves, so each permitted last character must have
    // turned up.
    EXPECT_EQ(seen.size(), LAST_CHARACTERS.size());
}

TEST(RandomTokenFallbackTest, SeedOneGivesKnownBytes) {
    Bytes bytes{};
    make_fallback_bytes(1, bytes.data());
    EXPECT_EQ(bytes, (Bytes{0x21, 0x01, 0xc5, 0x4f, 0xd1, 0xd0, 0x1a, 0xb2}));
    EXPECT_EQ(encode(bytes), "IQHFT9HQGrI");
}

// The seed is the XOR of the four 32-bit halves, with 0 replaced by 1. In the third case
// 0x00007ffc ^ 0x12345678 gives 0x12342984.
TEST(RandomTokenFallbackTest, SeedFoldsAllFourHalves) {
    struct Case {
        uint64_t stack_address;
        uint64_t counter;
        uint32_t seed;
    };
    const Case cases[] = {
        {0x1111111122222222, 0x4444444488888888, 0xffffffff},
        {0x00000000000000ff, 0x0000ff0000000000, 0x0000ffff},
        {0x00007ffc12345678, 0x0000000000000000, 0x12342984},
        // Halves that cancel out: a zero seed would stall the generator.
        {0xdeadbeefdeadbeef, 0x1234567812345678, 1},
        {0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.stack_address << " " << c.counter);
        EXPECT_EQ(fold_random_seed(c.stack_address, c.counter), c.seed);
    }
    Bytes bytes{};
    make_fallback_bytes(fold_random_seed(0xdeadbeefdeadbeef, 0x1234567812345678), bytes.data());
    EXPECT_EQ(encode(bytes), "IQHFT9HQGrI");
}

class RandomTokenDeviceTest : public testing::Test {
  protected:
    void SetUp() override {
        system_fakes::reset();
    }
    void TearDown() override {
        system_fakes::reset();
    }
};

TEST_F(RandomTokenDeviceTest, UsesOneFullReadOfTheDevice) {
    system_fakes::use_fake_device({0, 1, 2, 3, 4, 5, 6, 7}, 8);
    EXPECT_EQ(make_token(), "AAECAwQFBgc");
    EXPECT_EQ(system_fakes::device_opens(), 1);
    EXPECT_EQ(system_fakes::device_reads(), 1);
    EXPECT_EQ(system_fakes::last_device_read_request(), 8u);
    EXPECT_EQ(system_fakes::device_closes(), 1);
}

TEST_F(RandomTokenDeviceTest, FallsBackWhenTheDeviceFallsShort) {
    struct Case {
        const char* name;
        bool missing;
        ssize_t read_result;
    };
    const Case cases[] = {
        {"open fails", true, 0},   {"read fails", false, -1}, {"end of file", false, 0},
        {"seven bytes", false, 7}, {"five bytes", false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reset for each case starts the counters at 0 again, so the expected counts below hold
        // per case and not as a running total.
        system_fakes::reset();
        if (c.missing)
            system_fakes::use_missing_device();
        else
            system_fakes::use_fake_device({0, 1, 2, 3, 4, 5, 6, 7}, c.read_result);
        std::string token = make_token();
        expect_well_formed(token);
        // The fake leaves the bytes 00..07 in the buffer even for a short or failed
        // read; they must not be used.
        EXPECT_NE(token, "AAECAwQFBgc");
        EXPECT_EQ(system_fakes::device_opens(), 1);
        // One read even after seven bytes: a short read is not continued, the fallback takes over.
        // The descriptor is still closed when the read fails; after a failed open there is nothing
        // to read or close.
        EXPECT_EQ(system_fakes::device_reads(), c.missing ? 0 : 1);
        EXPECT_EQ(system_fakes::device_closes(), c.missing ? 0 : 1);
    }
}

TEST_F(RandomTokenDeviceTest, RealDeviceGivesFreshTokens) {
    std::string first = make_token();
    std::string second = make_token();
    expect_well_formed(first);
    expect_well_formed(second);
    EXPECT_NE(first, second);
    // Two reads show that the device was asked for each token, and that the second was not served
    // from bytes kept by the first call.
    EXPECT_EQ(system_fakes::device_reads(), 2);
}

} // namespace
