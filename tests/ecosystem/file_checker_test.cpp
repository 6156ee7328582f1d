// The file-checker example: the machine's file program, the libraries it loads and its
// magic database, packed by the examples into one executable and run on real inputs.

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "pack/pack_test_support.h"

namespace {

// Runs a packed copy of the file program and compares it with the unpacked one on the same inputs.
// The fixture skips each test when the build has no packed copy, and otherwise gives it a
// directory of its own to use as TMPDIR. Tests that start the packed program do so through
// run_checker, which clears the environment, and then list that directory to see that nothing
// stayed behind. The last test reads the listing of the pack instead and recomputes its total
// size.
const std::string CHECKER = FILE_CHECKER;

// "hello\n" compressed by gzip -n.
const unsigned char GZIP_BYTES[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xe7, 0x02, 0x00,
                                    0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
// A PNG image of one RGB pixel.
const unsigned char PNG_BYTES[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
    0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
    0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The length comes from the array type, so zero bytes in the data are kept; measured as a C
// string, GZIP_BYTES would end after 3 bytes. The view points at the array and copies nothing.
template <size_t N> std::string_view bytes_of(const unsigned char (&bytes)[N]) {
    return {reinterpret_cast<const char*>(bytes), N};
}

// Returns text with every character that has a meaning in a regular expression escaped.
std::string regex_quoted(const std::string& text) {
    // The replacement is a literal backslash followed by $&, the matched character: libz.so.1
    // becomes libz\.so\.1, whose dots match nothing but dots.
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Runs the checker through env -i, so that it sees only the variables given.
RunResult run_checker(const std::vector<std::string>& variables,
                      const std::vector<std::string>& args) {
    std::string env = find_in_path("env");
    std::vector<std::string> argv{env, "-i"};
    // env takes leading NAME=value arguments as variables and the first other argument as the
    // command, so the variables must come before the checker's path.
    argv.insert(argv.end(), variables.begin(), variables.end());
    argv.push_back(CHECKER);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(env, argv);
}

class FileCheckerTest : public testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no test tries to start an empty
        // path.
        if (CHECKER.empty())
            GTEST_SKIP() << "the example was left out: the file program, its magic.mgc or ldd "
                            "was missing when the build was configured";
        make_dirs(tmp);
    }

    TempDir scratch;
    // Initialised from scratch, so it must stay declared after it.
    const std::string tmp = scratch / "tmp";
};

TEST_F(FileCheckerTest, NamesRealInputsAsTheInstalledProgramDoes) {
    write_file(scratch / "hello.txt.gz", bytes_of(GZIP_BYTES));
    write_file(scratch / "dot.png", bytes_of(PNG_BYTES));
    write_file(scratch / "notes.txt", "plain words in a plain text file\n");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The caller's library path holds a libmagic.so.1 that cannot load: the packed
    // program must not look there.
    write_file(scratch / "badlib/libmagic.so.1", "not a library\n");

    struct Input {
        std::string path;
        const char* expected;
    };
    // The expected fragments guard against both programs agreeing on a useless answer, which the
    // comparison of their outputs alone would accept.
    const Input inputs[] = {
        {scratch / "hello.txt.gz", "gzip compressed data"},
        {scratch / "dot.png", "PNG image data, 1 x 1"},
        {scratch / "notes.txt", "ASCII text"},
        {self, "ELF 64-bit LSB"},
    };
    struct Environment {
        const char* what;
        std::vector<std::string> variables;
    };
    const Environment environments[] = {
        {"only TMPDIR", {"TMPDIR=" + tmp}},
        {"a library path of the caller's",
         {"TMPDIR=" + tmp, "LD_LIBRARY_PATH=" + (scratch / "badlib"), "PATH=/usr/bin:/bin"}},
    };
    for (const Input& input : inputs) {
        // The unpacked program's answer is the reference, so the test holds for whatever wording
        // the installed version uses. It runs once per input, outside the loop over environments.
        RunResult installed = run_program(FILE_PROGRAM, {FILE_PROGRAM, input.path});
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        for (const Environment& environment : environments) {
            SCOPED_TRACE(input.path + " with " + environment.what);
            RunResult packed = run_checker(environment.variables, {input.path});
            EXPECT_EQ(packed.exit_code, 0) << packed.err;
            EXPECT_EQ(packed.err, "");
            EXPECT_EQ(packed.out, installed.out);
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // output has to begin with the path exactly as it was passed.
            EXPECT_EQ(packed.out.rfind(input.path + ": ", 0), 0u) << packed.out;
            EXPECT_NE(packed.out.find(input.expected), std::string::npos) << packed.out;
            EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
        }
    }
}

TEST_F(FileCheckerTest, LoadsThePackedLibrariesAndPassesItsExitStatusBack) {
    write_file(scratch / "notes.txt", "text\n");
    // LD_DEBUG=libs makes the glibc loader trace its work on standard error, including a "calling
    // init" line with the full path of a library it initialises.
    RunResult traced = run_checker({"TMPDIR=" + tmp, "LD_DEBUG=libs"}, {scratch / "notes.txt"});
    EXPECT_EQ(traced.exit_code, 0);
    for (const char* library : {"libmagic.so.1", "liblzma.so.5", "libbz2.so.1.0", "libz.so.1"}) {
        SCOPED_TRACE(library);
        // The path must lie in an unpacking directory under tmp, so a system copy of the library
        // does not count. The closing newline makes the name complete: libz.so.1.3 would not pass
        // for libz.so.1.
        std::regex packed("calling init: " + regex_quoted(tmp) +
                          "/onefile_[0-9]+_[0-9]+_[^/]+/lib/" + regex_quoted(library) + "\n");
        EXPECT_TRUE(std::regex_search(traced.err, packed)) << traced.err;
    }
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});

    // With -E the program fails on a file it cannot read, and its status comes back.
    RunResult missing = run_checker({"TMPDIR=" + tmp}, {"-E", scratch / "missing"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE((missing.out + missing.err).find("No such file or directory"), std::string::npos)
        << missing.out << missing.err;
    // The unpacked files must be gone after a failing run as well.
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
}

TEST_F(FileCheckerTest, ListShowsTheStagedTree) {
    RunResult json = run_onefile({"list", "--json", CHECKER});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const std::regex entry_line(
        R"re(^    \{"name": "([^"]+)", "name_base64": "[A-Za-z0-9+/=]+", )re"
        R"re("kind": "([a-z ]+)", )re"
        R"re("mode": "([0-7]{4})", "size": ([0-9]+)\},?$)re");
    struct Entry {
        std::string name;
        std::string kind;
        std::string mode;
        uint64_t size;
    };
    std::vector<Entry> entries;
    uint64_t total_size = 0;
    for (const std::string& line : split_lines(json.out)) {
        std::smatch match;
        // A line that fits neither pattern is passed over. An entry lost that way still shows,
        // because the recomputed total then falls short.
        if (std::regex_match(line, match, entry_line))
            entries.push_back({match[1], match[2], match[3], std::stoull(match[4])});
        else if (std::regex_match(line, match, std::regex(R"(^  "total_size": ([0-9]+)$)")))
            total_size = std::stoull(match[1]);
    }
    // Has to stop the test, since entries[0] is read next.
    ASSERT_GE(entries.size(), 4u) << json.out;
    EXPECT_EQ(entries[0].name, "file-checker");
    EXPECT_EQ(entries[0].kind, "exec file");
    EXPECT_EQ(entries[0].mode, "0745");

    struct stat magic;
    ASSERT_EQ(stat(MAGIC_DATABASE, &magic), 0);
    // header, then per file its name, NUL, flags byte, 8-byte size and data; end marker
    // and trailing length.
    uint64_t expected_total = 3 + 1 + 8;
    std::vector<std::string> names;
    for (const Entry& entry : entries) {
        // For example, bin/file with 1000 bytes of data adds 8 + 1 + 1 + 8 + 1000 = 1018.
        expected_total += entry.name.size() + 1 + 1 + 8 + entry.size;
        names.push_back(entry.name);
        if (entry.name == "share/magic.mgc") {
            EXPECT_EQ(entry.size, static_cast<uint64_t>(magic.st_size));
        }
        if (entry.name == "bin/file") {
            EXPECT_EQ(entry.kind, "exec file");
        }
        // The C library and the dynamic loader must stay out of the pack, so the packed program
        // uses the machine's own.
        EXPECT_NE(entry.name, "lib/libc.so.6");
        EXPECT_EQ(entry.name.find("ld-linux"), std::string::npos) << entry.name;
    }
    EXPECT_EQ(total_size, expected_total);
    for (const char* name : {"bin/file", "lib/libmagic.so.1", "share/magic.mgc"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

    RunResult text = run_onefile({"list", CHECKER});
    EXPECT_EQ(split_lines(text.out).back(), "total " + std::to_string(total_size) + " bytes");
}

} // namespace
