/*
 * Runs tables of paths through normalize_slashes, which edits the caller's buffer, and
 * get_directory_part, which leaves the input alone and answers in program_path_scratch(). That
 * buffer is shared, so a result holds just until something writes there again. The last two tests
 * pin the length limit: 4096 bytes pass, and one more ends the process with SIGABRT.
 */
#include "support/path_text.h"

#include <signal.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/program_path.h"

namespace {

TEST(NormalizeSlashesTest, CollapsesEveryRunOfSlashes) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"//a///b/", "/a/b/"}, {"///", "/"}, {"a/b", "a/b"},         {"", ""},
        {"a//", "a/"},         {"//", "/"},  {"a////b//c", "a/b/c"}, {"/./a//..//", "/./a/../"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        char buffer[32];
        // The function writes into its argument, so the literal is copied to a writable array
        // first.
        std::strcpy(buffer, c.input);
        normalize_slashes(buffer);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(GetDirectoryPartTest, GivesTheDirnameAndLeavesTheCallerText) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {{"/opt/app/tool", "/opt/app"},
                          {"/tool", "/"},
                          {"tool", "."},
                          {"/opt/app/", "/opt"},
                          {"", "."},
                          {"/", "/"},
                          {"a/b", "a"},
                          {"/opt//app", "/opt"},
                          {"/opt/app//", "/opt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        char input[32];
        std::strcpy(input, c.input);
        EXPECT_STREQ(get_directory_part(input), c.expected);
        EXPECT_STREQ(input, c.input);
    }
}

TEST(GetDirectoryPartTest, WorksInTheScratchCopyOfTheProgramPath) {
    const char* result = get_directory_part("/opt/app/tool");
    EXPECT_EQ(result, program_path_scratch());
    EXPECT_STREQ(program_path_scratch(), "/opt/app");

    std::strcpy(program_path_scratch(), "/srv/bin/run");
    EXPECT_STREQ(get_directory_part(program_path_scratch()), "/srv/bin");
    // Filled again because the previous call cut the text to "/srv/bin". Skipping 4 bytes passes
    // "/bin/run", an input that overlaps the result buffer at a different offset.
    std::strcpy(program_path_scratch(), "/srv/bin/run");
    EXPECT_STREQ(get_directory_part(program_path_scratch() + 4), "/bin");
}

TEST(GetDirectoryPartTest, AcceptsAPathOf4096Bytes) {
    // 1 slash, 4090 letters and the 5 bytes of "/tool" make 4096.
    std::string path = "/" + std::string(4090, 'a') + "/tool";
    ASSERT_EQ(path.size(), 4096u);
    EXPECT_EQ(std::string(get_directory_part(path.c_str())), "/" + std::string(4090, 'a'));
}

TEST(GetDirectoryPartDeathTest, StopsForAPathOf4097Bytes) {
    std::string path = "/" + std::string(4091, 'a') + "/tool";
    ASSERT_EQ(path.size(), 4097u);
    EXPECT_EXIT(get_directory_part(path.c_str()), testing::KilledBySignal(SIGABRT), "");
}

} // namespace
