// The hash that names a payload's copy in the cache, and the program name it goes with.

#include "pack/content_hash.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "pack/launcher_file.h"

namespace {

std::span<const unsigned char> span_of(const std::vector<unsigned char>& bytes) {
    return {bytes.data(), bytes.size()};
}

// zstd's frame checksum is the low 32 bits of XXH64 with seed 0 of the frame's content:
// an independent implementation to hold ours against, for every length of tail.
TEST(ContentHashTest, Xxh64AgreesWithZstdsChecksums) {
    std::mt19937 generator(3);
    EXPECT_EQ(Xxh64(0).digest(), 0xEF46DB3751D8E999ull);
    for (size_t size : {1, 3, 4, 5, 7, 8, 9, 31, 32, 33, 63, 64, 100, 4096, 100003}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> data(size);
        for (auto& byte : data)
            byte = static_cast<unsigned char>(generator());
        ZSTD_CCtx* context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
        std::vector<unsigned char> frame(ZSTD_compressBound(size));
        size_t frame_size =
            ZSTD_compress2(context, frame.data(), frame.size(), data.data(), data.size());
        ZSTD_freeCCtx(context);
        ASSERT_FALSE(ZSTD_isError(frame_size));
        uint32_t checksum = frame[frame_size - 4] | frame[frame_size - 3] << 8 |
                            frame[frame_size - 2] << 16 |
                            static_cast<uint32_t>(frame[frame_size - 1]) << 24;

        Xxh64 whole(0);
        whole.update(span_of(data));
        EXPECT_EQ(static_cast<uint32_t>(whole.digest()), checksum);

        // Fed in pieces of every size up to a few stripes, the same.
        Xxh64 pieces(0);
        for (size_t at = 0, piece = 1; at < size; at += piece, piece = piece % 70 + 1)
            pieces.update({data.data() + at, std::min(piece, size - at)});
        EXPECT_EQ(pieces.digest(), whole.digest());
    }
}

TEST(ContentHashTest, PayloadHashHalvesAreTheTwoSeeds) {
    std::vector<unsigned char> data(1000, 'x');
    PayloadHash hash;
    hash.update(span_of(data));
    Xxh64 first(0), second(1);
    first.update(span_of(data));
    second.update(span_of(data));
    std::array<unsigned char, 16> digest = hash.digest();
    uint64_t halves[2] = {0, 0};
    for (int i = 7; i >= 0; --i) {
        halves[0] = halves[0] << 8 | digest[i];
        halves[1] = halves[1] << 8 | digest[8 + i];
    }
    EXPECT_EQ(halves[0], first.digest());
    EXPECT_EQ(halves[1], second.digest());
    EXPECT_NE(halves[0], halves[1]);
}

TEST(ContentHashTest, CacheProgramNameKeepsOnlySafeBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"tool.run", "tool.run"},
        {"out/dir/my-tool_2.run", "my-tool_2.run"},
        {"with space & 'quotes'", "with_space____quotes_"},
        {".hidden", "hidden"},
        {"...", "program"},
        {"dir/", "program"},
        {"caf\xc3\xa9", "caf__"},
        {std::string(100, 'a'), std::string(63, 'a')},
    };
    for (const auto& [out, name] : cases) {
        EXPECT_EQ(cache_program_name(out), name) << out;
    }
}

} // namespace
