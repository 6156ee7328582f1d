/*
 * Holds the CRC-32 functions to fixed values, to a table computed bit by bit and to zlib as an
 * independent reference. buffer_crc32 is checked on its own first, and then serves as the measure
 * for file_crc32 on ordinary files. The remaining tests cover what is special to files: 0 stands
 * for failure, a true checksum of 0 is given as 1, and sizes beyond 32 bits must count in full.
 * Some cases depend on the user or the file system, and skip where the condition cannot be
 * arranged.
 */
#include "support/checksum.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/temp_dir.h"

namespace {

// Written with its bits reversed, to suit a register that shifts right and takes the lowest bit of
// each byte first.
constexpr uint32_t POLYNOMIAL = 0xEDB88320u;

uint32_t reference_crc(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The fixed seed gives the same bytes in each run, so a failing size can be repeated.
std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Four bytes that bring the CRC-32 of prefix + bytes to 0. After the prefix the
// register holds r, the complement of the prefix's checksum; taking four bytes x is
// the same as taking four zero bytes from r ^ x, and a checksum of 0 needs a final
// register of all ones. So x is r xor (all ones run 32 zero-bit steps backwards).
std::string zero_crc_suffix(const std::string& prefix) {
    uint32_t r = ~reference_crc(prefix);
    uint32_t before = 0xFFFFFFFFu;
    // Undoes one right shift per round. The polynomial has its top bit set and a shifted register
    // does not, so a set top bit shows that the polynomial was mixed in and that the bit shifted
    // out was 1. The first round turns 0xFFFFFFFF into 0x248EF9BF, and the second, with the top
    // bit clear, just doubles that to 0x491DF37E.
    for (int step = 0; step < 32; step++)
        before = (before & 0x80000000u) ? ((before ^ POLYNOMIAL) << 1) | 1u : before << 1;
    uint32_t x = r ^ before;
    std::string suffix;
    // Lowest byte first, the order in which the register takes them in.
    for (int i = 0; i < 4; i++)
        suffix.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
    return suffix;
}

TEST(BufferCrc32Test, GivesTheStandardCrc32) {
    struct Case {
        const char* data;
        uint32_t length;
        uint32_t expected;
    };
    // The length decides what is read, so a single NUL byte has a checksum of its own and "abc"
    // with length 0 gives 0. A null pointer must give 0 even with length 100, without being read.
    const Case cases[] = {
        {"123456789", 9, 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 43, 0x414FA339u},
        {"a", 1, 0xE8B7BE43u},
        {"\0", 1, 0xD202EF8Du},
        {"abc", 0, 0},
        {nullptr, 0, 0},
        {nullptr, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.data ? c.data : "null") << " length " << c.length);
        EXPECT_EQ(buffer_crc32(c.data, c.length), c.expected);
    }
}

TEST(Crc32TableTest, HoldsTheReflectedPolynomialTable) {
    const uint32_t* table = crc32_table();
    ASSERT_NE(table, nullptr);
    for (uint32_t n = 0; n < 256; n++) {
        // Entry n is n after eight single-bit steps. For 128, seven shifts leave 1, and the eighth
        // drops that bit and leaves the polynomial itself.
        uint32_t entry = n;
        for (int bit = 0; bit < 8; bit++)
            entry = (entry & 1u) ? (entry >> 1) ^ POLYNOMIAL : entry >> 1;
        ASSERT_EQ(table[n], entry) << "entry " << n;
    }
}

TEST(FileCrc32Test, EqualsTheBufferChecksumOfTheFileBytes) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
    };
    // The sizes lie on and just past 4096 bytes and a mebibyte, where a reader that works in
    // blocks could lose the short remainder.
    const Case cases[] = {{"check text", "123456789"},
                          {"one byte", "x"},
                          {"one page", random_bytes(4096, 1)},
                          {"one page and a byte", random_bytes(4097, 2)},
                          {"a megabyte and three", random_bytes((1u << 20) + 3, 3)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "data";
        write_file(path, c.content);
        EXPECT_EQ(file_crc32(path.c_str()),
                  buffer_crc32(c.content.data(), static_cast<uint32_t>(c.content.size())));
    }
}

TEST(FileCrc32Test, GivesOneForAFileWhoseChecksumIsZero) {
    TempDir dir;
    const std::string prefix = "onefile";
    const std::string content = prefix + zero_crc_suffix(prefix);
    // Confirmed with zlib first, so that a mistake in the suffix is not taken for one in
    // file_crc32.
    ASSERT_EQ(reference_crc(content), 0u) << "the suffix does not cancel the checksum";
    std::string path = dir / "zero";
    write_file(path, content);
    // A file result of 0 already means failure, so this file must give 1. buffer_crc32 has no such
    // rule and returns the plain 0.
    EXPECT_EQ(file_crc32(path.c_str()), 1u);
    EXPECT_EQ(buffer_crc32(content.data(), static_cast<uint32_t>(content.size())), 0u);
}

TEST(FileCrc32Test, GivesZeroForFilesThatCannotBeChecksummed) {
    TempDir dir;
    write_file(dir / "empty", "");
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {{"missing file", dir / "missing"},
                          {"missing directory on the way", dir / "missing/file"},
                          {"empty file", dir / "empty"},
                          {"directory", dir.path()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_crc32(c.path.c_str()), 0u);
    }
}

// True when every directory on the way to path, and path itself, may be searched or run
// by others.
bool others_may_run(const std::string& path) {
    // For "/usr/bin/x" the rounds check "/usr", "/usr/bin" and finally the whole path, as substr
    // accepts npos as a length. The return at npos has to come before the next find, since npos +
    // 1 wraps to 0 and the search would start over.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        struct stat status;
        if (stat(path.substr(0, slash).c_str(), &status) != 0 || !(status.st_mode & S_IXOTH))
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

TEST(FileCrc32Test, GivesZeroForAFileWithoutReadPermission) {
    if (geteuid() == 0) {
        // Root reads a file of mode 0000 all the same: the case runs again in this
        // program as user and group 65534, with no capabilities left.
        const std::string setpriv = "/usr/bin/setpriv";
        char self[4096];
        // readlink adds no NUL, so one byte is held back for the terminator set below.
        ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(length, 0);
        self[length] = '\0';
        if (access(setpriv.c_str(), X_OK) != 0)
            GTEST_SKIP() << "running as root, and setpriv (util-linux) is not installed";
        if (!others_may_run(self))
            GTEST_SKIP() << "running as root, and user 65534 may not run " << self;
        // The filter names this very test. In the new process geteuid is no longer 0, so it takes
        // the path below this block and does not start another one.
        std::string command =
            setpriv + " --reuid=65534 --regid=65534 --clear-groups '" + self +
            "' --gtest_filter=FileCrc32Test.GivesZeroForAFileWithoutReadPermission"
            " 2>&1";
        FILE* run = popen(command.c_str(), "r");
        ASSERT_NE(run, nullptr);
        std::string output;
        char buffer[4096];
        // Read to the end before pclose, so that the child can finish writing and a failure can
        // show its whole output.
        for (size_t count; (count = fread(buffer, 1, sizeof buffer, run)) > 0;)
            output.append(buffer, count);
        int status = pclose(run);
        EXPECT_EQ(status, 0) << output;
        // The exit status alone is not enough: a run whose filter matches nothing, or whose test
        // is skipped, also ends with 0.
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
        return;
    }
    TempDir dir;
    std::string path = dir / "locked";
    write_file(path, "123456789");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_EQ(file_crc32(path.c_str()), 0u);
}

// Feeds the checksum library count zero bytes in pieces far below its 32-bit limit.
uLong crc_of_zeros(uLong crc, uint64_t count) {
    static const std::vector<Bytef> zeros(1u << 20, 0);
    while (count > 0) {
        // The minimum is taken in 64 bits before narrowing. A direct cast of 4 GiB to 32 bits
        // would give 0, and the loop would never end.
        uInt piece = static_cast<uInt>(std::min<uint64_t>(count, zeros.size()));
        crc = crc32(crc, zeros.data(), piece);
        count -= piece;
    }
    return crc;
}

TEST(FileCrc32Test, CoversEveryByteOfAFileOfFourGibibytesOrMore) {
    TempDir dir;
    std::string path = dir / "large";
    constexpr uint64_t FOUR_GIB = uint64_t(1) << 32;
    constexpr uint64_t SIZE = FOUR_GIB + 12345;
    // Marks at the start, across the 4 GiB boundary and at the very end: a checksum
    // that covers only the size modulo 4 GiB, or stops at the boundary, misses some.
    struct Mark {
        uint64_t offset;
        std::string bytes;
    };
    // "edge" begins two bytes before the boundary, so "ed" lies below 4 GiB and "ge" above it, and
    // "tail" ends exactly at SIZE.
    const Mark marks[] = {{0, "head"}, {FOUR_GIB - 2, "edge"}, {SIZE - 4, "tail"}};

    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file this way leaves a hole that reads as zeros, so the test need not write 4
    // GiB.
    if (ftruncate(fd, static_cast<off_t>(SIZE)) != 0) {
        close(fd);
        GTEST_SKIP() << "the file system refuses a file of " << SIZE << " bytes";
    }
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    // st_blocks counts units of 512 bytes. More than 1 MiB in use before anything is written means
    // that the hole takes up real space.
    if (static_cast<uint64_t>(status.st_blocks) * 512 > (uint64_t(1) << 20)) {
        close(fd);
        GTEST_SKIP() << "the file system does not keep a large file sparse";
    }
    for (const Mark& m : marks)
        ASSERT_EQ(pwrite(fd, m.bytes.data(), m.bytes.size(), static_cast<off_t>(m.offset)),
                  static_cast<ssize_t>(m.bytes.size()));
    ASSERT_EQ(close(fd), 0);

    uLong expected = 0;
    uint64_t at = 0;
    for (const Mark& m : marks) {
        // The offset minus at is unsigned, so the marks must be in ascending order and must not
        // overlap. The gaps of zeros are 0, 4 GiB - 6 and 12339 bytes.
        expected = crc_of_zeros(expected, m.offset - at);
        expected = crc32(expected, reinterpret_cast<const Bytef*>(m.bytes.data()),
                         static_cast<uInt>(m.bytes.size()));
        at = m.offset + m.bytes.size();
    }
    // Confirms that no zeros remain after the last mark, which the loop would have left out of
    // expected.
    ASSERT_EQ(at, SIZE);
    EXPECT_EQ(file_crc32(path.c_str()), static_cast<uint32_t>(expected));
}

} // namespace
