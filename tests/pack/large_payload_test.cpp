// A tree past 4 GiB, made of one sparse file, packs into a launcher that unpacks every
// byte where it belongs: sizes and offsets are 64-bit from the tree through the CLI's
// blob and ELF headers to the launcher's reader. Marks at the 2 GiB and 4 GiB
// boundaries and at the end show a size or offset cut to 32 bits.

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pack/pack_test_support.h"

namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr uint64_t BIG_SIZE = 4 * GIB + 5;

struct Mark {
    uint64_t offset;
    char byte;
};
const Mark MARKS[] = {{0, 'S'},           {2 * GIB - 1, 'm'}, {2 * GIB, 'M'},
                      {4 * GIB - 1, 'b'}, {4 * GIB, 'B'},     {BIG_SIZE - 1, 'E'}};

TEST(LargePayloadTest, TreeOfMoreThan4GiBPacksAndRuns) {
    TempDir scratch;
    struct statvfs fs;
    ASSERT_EQ(statvfs(scratch.path().c_str(), &fs), 0);
    // The launcher and the unpacked copy are written out in full.
    if (uint64_t{fs.f_bavail} * fs.f_frsize < 3 * BIG_SIZE)
        GTEST_SKIP() << "less than " << 3 * BIG_SIZE / GIB << " GiB free below " << scratch.path();
    std::string tree = scratch / "tree";
    std::string script = "#!/bin/sh\nbig=\"${0%/*}/big\"\nstat -c %s \"$big\"\n";
    for (const Mark& mark : MARKS)
        script += "od -An -c -j " + std::to_string(mark.offset) + " -N 1 \"$big\"\n";
    write_file(tree + "/app", script, 0755);
    write_file(tree + "/big", "");
    ASSERT_EQ(truncate((tree + "/big").c_str(), static_cast<off_t>(BIG_SIZE)), 0);
    int fd = open((tree + "/big").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const Mark& mark : MARKS)
        ASSERT_EQ(pwrite(fd, &mark.byte, 1, static_cast<off_t>(mark.offset)), 1);
    close(fd);
    make_dirs(scratch / "tmp");

    RunResult pack = run_onefile({"pack", "--main", "app", "-o", scratch / "big.run", tree});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    RunResult list = run_onefile({"list", scratch / "big.run"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("  " + std::to_string(BIG_SIZE) + "  big\n"), std::string::npos)
        << list.out;

    RunResult run = run_program(scratch / "big.run", {"big.run"},
                                RunOptions().set_env("TMPDIR", scratch / "tmp"));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string expected = std::to_string(BIG_SIZE) + "\n";
    for (const Mark& mark : MARKS)
        expected += std::string("   ") + mark.byte + "\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(list_dir(scratch / "tmp"), std::vector<std::string>{});
}

} // namespace
