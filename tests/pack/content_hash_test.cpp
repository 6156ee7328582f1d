#include "pack/content_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/temp_dir.h"
#include "pack/pack_error.h"

namespace {

// Vectors of the reference implementation; the lengths reach every tail path (none, the
// single bytes, 4 and 8 bytes) with and without the 32-byte stripes.
TEST(ContentHashTest, Xxh64MatchesTheReferenceVectors) {
    struct Case {
        std::string input;
        uint64_t hash;
    } cases[] = {
        {"", 0xef46db3751d8e999},
        {"abc", 0x44bc2cf5ad770999},
        {"The quick brown fox jumps over the lazy dog", 0x0b242d361fda71bc},
        {"0123456789abcdef0123456789abcdefWXYZ", 0x8325aa383df1e17d},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", 0x833cd5aa4efe57a5},
        {std::string(1000, '\0'), 0x0e2b1ef27944075a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(xxh64(c.input.data(), c.input.size(), 0), c.hash);
    }
}

TEST(ContentHashTest, BuildIdFollowsEveryInputAndNothingElse) {
    TempDir dir;
    std::string blob = dir / "blob", runtime = dir / "runtime", copy = dir / "copy";
    write_file(blob, "QVX payload");
    write_file(runtime, "runtime bytes");
    write_file(copy, "QVX payload");
    std::vector<std::string> command = {"c++", "-s"};

    std::string id = launcher_build_id({blob, runtime}, command);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Where a file lies does not count, its bytes do.
    EXPECT_EQ(launcher_build_id({copy, runtime}, command), id);

    write_file(copy, "QVX payloae");
    EXPECT_NE(launcher_build_id({copy, runtime}, command), id);
    EXPECT_NE(launcher_build_id({runtime, blob}, command), id);
    EXPECT_NE(launcher_build_id({blob, runtime}, {"clang++", "-s"}), id);
    // Word boundaries count: "c++ -s" is not "c++- s".
    EXPECT_NE(launcher_build_id({blob, runtime}, {"c++-", "s"}), id);
}

TEST(ContentHashTest, UnreadableInputNamesTheFile) {
    TempDir dir;
    std::string missing = dir / "missing";
    try {
        launcher_build_id({missing}, {});
        FAIL() << "no error for a missing file";
    } catch (const PackError& error) {
        EXPECT_EQ(error.file(), missing);
    }
}

} // namespace
