// What onefile needs reports, on a tree of small programs built here and on the
// machine's own python3 and cppcheck, each checked against what the dynamic loader
// itself reports for the same files; and the gate of pack and build.

#include "pack/needs.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "pack/elf_fixtures.h"
#include "pack/pack_test_support.h"

namespace {

// The pointer goes into the report's own vector, so it is valid only while that report lives
// unchanged. A null result is an answer too: tests use it to show that a file was left out.
const ElfReport* find_file(const NeedsReport& report, const std::string& name) {
    for (const ElfReport& file : report.files)
        if (file.name == name)
            return &file;
    return nullptr;
}

// Looks the library up by the exact name the file records, such as libv.so.1. Null means that the
// file does not list it as needed.
const NeededLibrary* find_needed(const ElfReport& file, const std::string& name) {
    for (const NeededLibrary& library : file.needed)
        if (library.name == name)
            return &library;
    return nullptr;
}

// Gives the first entry for a library whose version is not GLIBC_PRIVATE. That one has no number,
// so it could not be compared with the highest numbered version that the tests work out.
const SummaryNeed* find_summary(const NeedsReport& report, const std::string& what) {
    for (const SummaryNeed& need : report.summary)
        if (need.what == what && need.version != "GLIBC_PRIVATE")
            return &need;
    return nullptr;
}

// The numbers of a "GLIBC_2.34" as a comparable vector.
std::vector<int> glibc_numbers(const std::string& version) {
    std::vector<int> numbers;
    // Takes what follows the first underscore, so GLIBC_2.34 leaves 2.34. Without an underscore
    // npos + 1 wraps to 0 and the whole text is kept.
    std::string rest = version.substr(version.find('_') + 1);
    size_t pos = 0;
    // For 2.34 the first pass finds the dot at 1, stores 2 and moves to position 2; the second
    // finds no dot, stores 34 and ends. Stored as numbers, 2.9 comes before 2.34, where a
    // comparison of the texts would put it after. std::stoi throws on a part that does not start
    // with a number, so callers filter with is_numbered_glibc first.
    while (pos < rest.size()) {
        size_t dot = rest.find('.', pos);
        numbers.push_back(std::stoi(rest.substr(pos, dot - pos)));
        if (dot == std::string::npos)
            break;
        pos = dot + 1;
    }
    return numbers;
}

// Lets through only what glibc_numbers can parse and compare: GLIBC_PRIVATE and the versions of
// other libraries, such as V_1.0, are turned away.
bool is_numbered_glibc(const std::string& version) {
    return version.starts_with("GLIBC_2.");
}

// A tree of small programs with every way a library can be found or missed:
//   lib/libv.so.1 (V_1.0, V_2.0), and lib/libv.so, a link to it
//   bin/app              runpath $ORIGIN/../lib                -> in the tree
//   bin/deep/er/app      runpath $ORIGIN/../../../lib          -> in the tree
//   bin/vialink          runpath $ORIGIN/../libdir, libdir a link to lib
//   bin/noroute          no runpath                             -> off the search path
//   bin/outside          runpath /build/abs/lib:$ORIGIN/../../x -> both outside the tree
//   bin/stranger         uses libw.so.1's V_1.0 and V_2.0, not carried -> the target
//   bin/stranger-old     uses libw.so.1's V_1.0 alone
//   bin/nointerp         interpreter /opt/missing/ld.so, which nothing carries
//   lib/foreign.so       an aarch64 ELF header
//   lib/broken.so        the first 100 bytes of bin/app
class NeedsTreeTest : public testing::Test {
  protected:
    // Builds the tree anew for each test. A skip or a fatal failure in here keeps the test body
    // from running, so the tests can use report_ without asking whether it was made.
    void SetUp() override {
        if (find_compiler().empty())
            GTEST_SKIP() << "no gcc on PATH to build the fixtures";
        std::string lib = tree_ + "/lib";
        ASSERT_EQ(build_versioned_library(scratch_.path(), lib + "/libv.so.1"), "");
        make_link("libv.so.1", lib + "/libv.so");
        make_link("lib", tree_ + "/libdir");
        // libw.so.1 is built beside the tree and not in it. The linker can find it there, but the
        // analysis reads tree_ alone and must leave the library to the target.
        std::string elsewhere = scratch_.path() + "/elsewhere";
        ASSERT_EQ(build_versioned_library(scratch_.path(), elsewhere + "/libw.so.1", "libw.so.1"),
                  "");
        struct Program {
            const char* name;
            bool new_version;
            std::vector<std::string> args;
        };
        // The form -l:NAME links against exactly that file name. With the new dtags the linker
        // writes the -rpath value as a runpath, which the loader searches after LD_LIBRARY_PATH,
        // where the older rpath would come before it.
        std::vector<std::string> with_v = {"-L" + lib, "-l:libv.so.1", "-Wl,--enable-new-dtags"};
        std::vector<std::string> with_w = {"-L" + elsewhere, "-l:libw.so.1"};
        // Takes the list by value, so each program gets its own copy with one more flag and with_v
        // stays as it is for the next.
        auto plus = [](std::vector<std::string> args, const std::string& more) {
            args.push_back(more);
            return args;
        };
        // The flag says whether the program also uses the symbol of V_2.0, which is what sets
        // bin/stranger apart from bin/stranger-old. The loader replaces $ORIGIN with the directory
        // of the program itself, so the number of .. steps has to fit the depth of each one.
        const Program programs[] = {
            {"bin/app", true, plus(with_v, "-Wl,-rpath,$ORIGIN/../lib")},
            {"bin/deep/er/app", true, plus(with_v, "-Wl,-rpath,$ORIGIN/../../../lib")},
            {"bin/vialink", false, plus(with_v, "-Wl,-rpath,$ORIGIN/../libdir")},
            {"bin/noroute", false, with_v},
            {"bin/outside", false, plus(with_v, "-Wl,-rpath,/build/abs/lib:$ORIGIN/../../x")},
            {"bin/stranger", true, with_w},
            {"bin/stranger-old", false, with_w},
            {"bin/nointerp", false, plus(with_v, "-Wl,--dynamic-linker=/opt/missing/ld.so")},
        };
        for (const Program& program : programs)
            ASSERT_EQ(compile_c(scratch_.path(), program_using(program.new_version),
                                tree_ + "/" + program.name, program.args),
                      "");
        write_file(lib + "/foreign.so", crafted_elf_header(EM_AARCH64));
        // A 64-bit ELF header takes 64 bytes and each program header 56. With the table right
        // behind the header, 100 bytes leave 36 of it, not even one whole entry, so the file
        // starts as ELF but cannot be read through.
        write_file(lib + "/broken.so", read_file(tree_ + "/bin/app").substr(0, 100));
        write_file(tree_ + "/share/data.txt", "not an ELF file\n");
        // Comes last, when all files are in place. A test that adds a file to the tree afterwards
        // has to analyze it again, since report_ does not follow.
        report_ = analyze_needs(read_tree_files(tree_), "x86_64");
    }

    // Must stay the first member: members are initialized in the order of their declaration, and
    // tree_ takes its path from this one.
    TempDir scratch_;
    std::string tree_ = scratch_.path() + "/tree";
    NeedsReport report_;
};

// Checks the verdicts first against a fixed table and then against the loader, so that the table
// part also runs on a machine without one.
TEST_F(NeedsTreeTest, FindsEachLibraryWhereTheLoaderWould) {
    struct Case {
        const char* file;
        const char* library;
        LibrarySource source;
        std::vector<std::string> carried_at;
    };
    // off_path differs from target in that the tree does carry the library, at the place listed,
    // but the program's search path does not lead there. For bin/vialink the place is
    // lib/libv.so.1 and not libdir/libv.so.1: the link is resolved.
    const Case cases[] = {
        {"bin/app", "libv.so.1", LibrarySource::tree, {"lib/libv.so.1"}},
        {"bin/deep/er/app", "libv.so.1", LibrarySource::tree, {"lib/libv.so.1"}},
        {"bin/vialink", "libv.so.1", LibrarySource::tree, {"lib/libv.so.1"}},
        {"bin/noroute", "libv.so.1", LibrarySource::off_path, {"lib/libv.so.1"}},
        {"bin/outside", "libv.so.1", LibrarySource::off_path, {"lib/libv.so.1"}},
        {"bin/stranger", "libw.so.1", LibrarySource::target, {}},
        {"bin/app", "libc.so.6", LibrarySource::target, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.library);
        const ElfReport* file = find_file(report_, c.file);
        ASSERT_NE(file, nullptr);
        const NeededLibrary* library = find_needed(*file, c.library);
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(library->source, c.source);
        EXPECT_EQ(library->carried_at, c.carried_at);
    }
    // The runpath entries that lead out of the tree, the absolute one and the one above
    // its top, and none of those that stay inside.
    EXPECT_EQ(find_file(report_, "bin/outside")->search_path_outside,
              (std::vector<std::string>{"/build/abs/lib", "$ORIGIN/../../x"}));
    // From bin/deep/er three steps up end exactly at the top of the tree, which is still inside
    // it. The entry is therefore reported as plain lib, relative to the top.
    EXPECT_TRUE(find_file(report_, "bin/deep/er/app")->search_path_outside.empty());
    EXPECT_EQ(find_file(report_, "bin/deep/er/app")->search_path, std::vector<std::string>{"lib"});

    // The loader agrees, run on the unpacked tree without LD_LIBRARY_PATH.
    if (find_loader().empty())
        GTEST_SKIP() << "no dynamic loader at /lib64/ld-linux-x86-64.so.2 to compare with";
    // Only the programs whose runpath leads to lib/ are expected to load from the tree.
    for (const char* name : {"bin/app", "bin/deep/er/app", "bin/vialink"}) {
        SCOPED_TRACE(name);
        LoaderTrace trace = trace_loader(tree_ + "/" + name, "");
        ASSERT_TRUE(trace.ran);
        // A library missing from the trace gives an empty string here, which fails the check
        // instead of ending the test program. The slash after the tree's path keeps out a
        // neighbour whose name merely begins the same.
        EXPECT_TRUE(trace.loaded["libv.so.1"].starts_with(tree_ + "/"))
            << trace.loaded["libv.so.1"];
    }
    // The counterpart of off_path: lib/libv.so.1 is there, yet the loader does not find it by
    // itself.
    EXPECT_EQ(trace_loader(tree_ + "/bin/noroute", "").loaded["libv.so.1"], "not found");
}

// The checks on libw come first because they need only the fixtures; those on glibc need the
// loader and may be skipped.
TEST_F(NeedsTreeTest, ReportsTheHighestVersionTheTargetMustProvide) {
    const SummaryNeed* libw = find_summary(report_, "libw.so.1");
    ASSERT_NE(libw, nullptr);
    EXPECT_EQ(libw->version, "V_2.0");
    // Two programs need libw.so.1, but only this one needs V_2.0, so it is the file to name as the
    // cause, with the symbol that brings the version in.
    EXPECT_EQ(libw->file, "bin/stranger");
    EXPECT_EQ(libw->symbol, "v_new");
    // libv comes with the tree: its versions are nothing the target must have.
    EXPECT_EQ(find_summary(report_, "libv.so.1"), nullptr);
    auto libw_library =
        std::find_if(report_.target_libraries.begin(), report_.target_libraries.end(),
                     [](const TargetLibrary& l) { return l.name == "libw.so.1"; });
    ASSERT_NE(libw_library, report_.target_libraries.end());
    EXPECT_EQ(libw_library->needed_by,
              (std::vector<std::string>{"bin/stranger", "bin/stranger-old"}));
    // Unlike the summary, which keeps the highest version, the library's own entry lists both,
    // with the lower one first.
    ASSERT_EQ(libw_library->versions.size(), 2u);
    EXPECT_EQ(libw_library->versions[0].version, "V_1.0");

    // glibc: the highest numbered version that any file needs, as the loader lists them.
    const SummaryNeed* glibc = find_summary(report_, "glibc");
    ASSERT_NE(glibc, nullptr);
    if (find_loader().empty())
        GTEST_SKIP() << "no dynamic loader at /lib64/ld-linux-x86-64.so.2 to compare with";
    std::string highest;
    for (const ElfReport& file : report_.files) {
        // lib/foreign.so is for aarch64, and its needs say nothing about an x86_64 target.
        if (!file.matches_target)
            continue;
        // The loop binds to a data member of the returned trace, which keeps the whole temporary
        // alive until the loop ends. The tree's lib/ is passed along so that programs without a
        // working runpath, such as bin/noroute, find libv.so.1 too.
        for (const auto& [library, version] :
             trace_loader(tree_ + "/" + file.name, tree_ + "/lib").versions)
            if (is_numbered_glibc(version) &&
                (highest.empty() || glibc_numbers(highest) < glibc_numbers(version)))
                highest = version;
    }
    // Compares the full text with its GLIBC_ prefix, so the summary must keep the version as the
    // loader spells it.
    EXPECT_EQ(glibc->version, highest);
}

TEST_F(NeedsTreeTest, ReportsInterpretersMismatchesAndFilesThatAreNotElf) {
    // Most of the programs share the first interpreter, yet it is listed once. The second is
    // listed because no file in the tree has its name.
    EXPECT_EQ(report_.interpreters,
              (std::vector<std::string>{"/lib64/ld-linux-x86-64.so.2", "/opt/missing/ld.so"}));
    const ElfReport* foreign = find_file(report_, "lib/foreign.so");
    ASSERT_NE(foreign, nullptr);
    EXPECT_FALSE(foreign->matches_target);
    EXPECT_TRUE(find_file(report_, "bin/app")->matches_target);
    // A count of one also shows that share/data.txt is not listed here: a file without the ELF
    // mark is passed over, while a damaged ELF file is reported with its reason.
    ASSERT_EQ(report_.not_elf.size(), 1u);
    EXPECT_EQ(report_.not_elf[0].first, "lib/broken.so");
    EXPECT_EQ(find_file(report_, "share/data.txt"), nullptr);

    std::string text = format_needs(report_);
    EXPECT_NE(text.find("lib/foreign.so: aarch64 64-bit"), std::string::npos) << text;
    EXPECT_NE(text.find("lib/broken.so: the program headers run past the end of the file"),
              std::string::npos)
        << text;
    // The summary is one line at the very end of the text, so lines.back() finds it however many
    // paragraphs come before.
    std::vector<std::string> lines = split_lines(text);
    ASSERT_FALSE(lines.empty());
    const std::string& summary = lines.back();
    // The check stops after "2." because the rest of the number depends on the compiler and C
    // library of the machine that built the fixtures. The Linux version further down is left open
    // in the same way.
    EXPECT_TRUE(summary.starts_with("needs from the target: glibc ≥ 2.")) << summary;
    EXPECT_NE(summary.find("libw.so.1 ≥ V_2.0 (bin/stranger: v_new)"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("/opt/missing/ld.so"), std::string::npos) << summary;
    EXPECT_NE(summary.find(", Linux ≥ "), std::string::npos) << summary;
}

// A carried interpreter is named with its place in the tree: the kernel still loads
// the target's, so it is no need of the target's only when the tree runs it itself.
TEST_F(NeedsTreeTest, NamesACarriedInterpreter) {
    // The content is no ELF file at all, so the match rests on the file name: bin/nointerp asks
    // for /opt/missing/ld.so, and lib/ld.so has the same last part.
    write_file(tree_ + "/lib/ld.so", "a loader of the tree's own");
    NeedsReport report = analyze_needs(read_tree_files(tree_), "x86_64");
    EXPECT_EQ(find_file(report, "bin/nointerp")->interpreter_carried_at, "lib/ld.so");
    // Now that the tree carries a file of that name, /opt/missing/ld.so is gone from the list that
    // the fixture's own report still has.
    EXPECT_EQ(report.interpreters, std::vector<std::string>{"/lib64/ld-linux-x86-64.so.2"});
}

TEST_F(NeedsTreeTest, LimitsRefuseTheFilesThatNeedMore) {
    // The first limit is for glibc, the second for libstdc++, and nullopt sets none. On x86_64 the
    // oldest glibc symbol version is 2.2.5, so a limit of 2.0 lies below anything a program linked
    // with glibc can need there.
    std::vector<std::pair<std::string, std::string>> refused =
        check_limits(report_, {"2.0", std::nullopt});
    std::vector<std::string> names;
    for (const auto& [name, reason] : refused) {
        names.push_back(name);
        EXPECT_NE(reason.find("GLIBC_2."), std::string::npos) << reason;
        EXPECT_NE(reason.find("newer than --max-glibc 2.0"), std::string::npos) << reason;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "bin/app"), names.end());
    // A file for another machine is not held to the limits, whatever it needs.
    EXPECT_EQ(std::find(names.begin(), names.end(), "lib/foreign.so"), names.end());
    EXPECT_TRUE(check_limits(report_, {"99", std::nullopt}).empty());
    // Without a C++ program in the tree, a libstdc++ limit refuses nothing.
    EXPECT_TRUE(check_limits(report_, {std::nullopt, "3.4"}).empty());
}

TEST(NeedsVersionTest, TakesDottedNumbersAsLimits) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Valid limits are groups of digits with single dots between them, and one group is enough. An
    // empty group at the start, the middle or the end makes the text invalid, as does the GLIBC_
    // prefix that versions carry elsewhere.
    const Case cases[] = {{"2.31", true},  {"3.4.28", true}, {"2", true},     {"", false},
                          {"2.", false},   {".31", false},   {"2..3", false}, {"GLIBC_2.31", false},
                          {"2.3a", false}, {"-1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_version_limit(c.text), c.valid);
    }
}

// The same tree as a blob, a compressed blob and packed files gives the same report.
TEST_F(NeedsTreeTest, ReadsBlobsAndPackedFilesAsTheTree) {
    // In a compressed blob the main entry's data comes first, then this file's, so that
    // the first frame of 2 MiB ends 1000 bytes into bin/deep/er/app.
    uint64_t main_size = std::filesystem::file_size(tree_ + "/bin/app");
    // 2 MiB are 2097152 bytes. The main entry and this padding together fill 2096152 of them,
    // which leaves 1000 for the start of the next file. The name begins with a so that it sorts
    // before bin/, and the size only works while bin/app is smaller than 2 MiB less 1000 bytes;
    // beyond that the unsigned subtraction would wrap.
    write_file(tree_ + "/a-padding", std::string((2u << 20) - main_size - 1000, 'p'));
    // Runs after the padding is written, so that this report and those of the packed forms
    // describe the same files.
    RunResult direct = run_onefile({"needs", tree_});
    ASSERT_EQ(direct.exit_code, 0) << direct.err;
    std::vector<std::string> expected = split_lines(direct.out);
    std::sort(expected.begin(), expected.end());
    struct Case {
        std::vector<std::string> make;
        const char* output;
    };
    const Case cases[] = {
        {{"blob", "--main", "bin/app"}, "tree.blob"},
        {{"blob", "--compress", "--main", "bin/app"}, "tree.zblob"},
        {{"pack", "--main", "bin/app"}, "tree.run"},
        {{"pack", "--compress=1", "--main", "bin/app"}, "tree-z.run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::string output = scratch_.path() + "/" + c.output;
        std::vector<std::string> args = c.make;
        // The outputs go beside the tree and not into it; otherwise each case would pack the
        // results of the cases before it.
        args.insert(args.end(), {"-o", output, tree_});
        RunResult made = run_onefile(args);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        RunResult result = run_onefile({"needs", output});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // The main entry comes first in a blob, so the paragraphs come in another order.
        std::vector<std::string> lines = split_lines(result.out);
        // Sorting both sides compares the lines as a collection: each must appear equally often,
        // while its position does not count.
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, expected);
    }
}

TEST_F(NeedsTreeTest, JsonIsValidAndVersioned) {
    RunResult result = run_onefile({"needs", "--json", tree_});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Looks for the exact spelling, with its space and comma, so this part works without a JSON
    // parser.
    EXPECT_NE(result.out.find("\"format_version\": 1,"), std::string::npos);
    std::string python = find_in_path("python3");
    if (python.empty())
        GTEST_SKIP() << "no python3 to read the JSON back";
    write_file(scratch_.path() + "/needs.json", result.out);
    // The script parses the whole output and picks single fields from it. Invalid JSON or a
    // missing key ends it with an exception before it prints, so the comparison below fails and
    // shows Python's message.
    RunResult check =
        run_program(python, {"python3", "-c",
                             "import json, sys; d = json.load(open(sys.argv[1])); "
                             "w = [n for n in d['needs'] if n['what'] == 'libw.so.1'][0]; "
                             "print(d['format_version'], w['version'], w['file'], w['symbol'], "
                             "[f['name'] for f in d['files'] if not f['matches_target']], "
                             "d['not_elf'][0]['name'], d['linux']['version'] != '')",
                             scratch_.path() + "/needs.json"});
    EXPECT_EQ(check.out, "1 V_2.0 bin/stranger v_new ['lib/foreign.so'] lib/broken.so True\n")
        << check.err;
}

TEST_F(NeedsTreeTest, TheGateRefusesWithTheFilesAndWritesNothing) {
    std::string output = scratch_.path() + "/out.run";
    RunResult refused =
        run_onefile({"pack", "--main", "bin/app", "-o", output, "--max-glibc", "2.0", tree_});
    // Exit code 1 stands for input that is refused or cannot be read; the usage errors further
    // down give 2.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("onefile: error: " + tree_ + "/bin/app: needs GLIBC_2."),
              std::string::npos)
        << refused.err;
    std::vector<std::string> lines = split_lines(refused.err);
    ASSERT_FALSE(lines.empty());
    // After the errors for single files comes a closing one that names the tree as a whole.
    EXPECT_TRUE(lines.back().starts_with("onefile: error: " + tree_ + ": ")) << lines.back();
    // Beside the errors, pack warns of the tree's file for another machine.
    for (const std::string& line : lines)
        EXPECT_TRUE(line.starts_with("onefile: error: ") ||
                    line == "onefile: warning: lib/foreign.so: is an aarch64 program; the target "
                            "is x86_64")
            << line;
    // Lists the directory instead of testing for out.run alone, so that a partial file whose name
    // begins with the output's name is noticed as well.
    std::vector<std::string> left = list_dir(scratch_.path());
    EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                             [](const std::string& name) { return name.starts_with("out.run"); }));

    // build refuses the same blob; within the limits both make their launcher.
    std::string blob = scratch_.path() + "/tree.blob";
    ASSERT_EQ(run_onefile({"blob", "--main", "bin/app", "-o", blob, tree_}).exit_code, 0);
    // The blob is made without a limit, so the refusal comes from build itself. Its message names
    // the entry as bin/app alone, where pack put the path of the tree in front.
    RunResult build = run_onefile({"build", "-o", output, "--max-glibc=2.0", blob});
    EXPECT_EQ(build.exit_code, 1);
    EXPECT_NE(build.err.find("onefile: error: bin/app: needs GLIBC_2."), std::string::npos)
        << build.err;
    EXPECT_FALSE(std::filesystem::exists(output));
    // With 99 as the limit no file is refused, which shows that the failure before came from the
    // limit and not from the other arguments.
    EXPECT_EQ(run_onefile({"build", "-o", output, "--max-glibc=99", blob}).exit_code, 0);
    EXPECT_EQ(run_onefile({"pack", "--main", "bin/app", "-o", output, "--max-glibc", "99",
                           "--max-glibcxx", "99", tree_})
                  .exit_code,
              0);

    struct Usage {
        std::vector<std::string> args;
        const char* message;
    };
    // One case for a malformed value, one for an option that blob does not take, although pack and
    // build do, and one for a missing argument.
    const Usage usages[] = {
        {{"pack", "--main", "bin/app", "-o", output, "--max-glibc", "two", tree_},
         "--max-glibc takes a version such as 2.31, not 'two'"},
        {{"blob", "--main", "bin/app", "-o", output, "--max-glibc", "2.31", tree_},
         "unknown option '--max-glibc'"},
        {{"needs"}, "the input is missing"},
    };
    // The command line is well formed here and only the content of the file is wrong, so the code
    // is 1 and not 2.
    RunResult not_a_blob = run_onefile({"needs", tree_ + "/share/data.txt"});
    EXPECT_EQ(not_a_blob.exit_code, 1);
    EXPECT_NE(
        not_a_blob.err.find("onefile: error: " + tree_ + "/share/data.txt: neither a payload blob"),
        std::string::npos)
        << not_a_blob.err;
    for (const Usage& usage : usages) {
        SCOPED_TRACE(usage.message);
        RunResult result = run_onefile(usage.args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find(usage.message), std::string::npos) << result.err;
    }
}

// A C++ program whose libstdc++ the target provides: --max-glibcxx refuses it below the
// version it needs.
TEST(NeedsCxxTest, TheLibstdcxxLimitRefusesAProgramThatNeedsANewerOne) {
    std::string compiler = find_in_path("g++");
    if (compiler.empty())
        GTEST_SKIP() << "no g++ on PATH";
    TempDir scratch;
    std::string tree = scratch.path() + "/tree";
    write_file(scratch.path() + "/app.cpp",
               "#include <iostream>\n#include <string>\n"
               "int main(int argc, char** argv) { std::string s(argv[0]); std::cout << s << "
               "argc << std::endl; }\n");
    // The compiler does not create the directory of its output file, so bin/ has to exist before
    // it runs.
    make_dirs(tree + "/bin");
    RunResult built =
        run_program(compiler, {"g++", "-o", tree + "/bin/app", scratch.path() + "/app.cpp"});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    NeedsReport report = analyze_needs(read_tree_files(tree), "x86_64");
    const SummaryNeed* cxx = nullptr;
    // libstdc++ also has versions with other prefixes, such as CXXABI_, which are not what the
    // limit counts. The prefix has eight characters, and the last check cuts them off to turn a
    // version such as GLIBCXX_3.4.21 into the limit 3.4.21.
    for (const SummaryNeed& need : report.summary)
        if (need.what == "libstdc++" && need.version.starts_with("GLIBCXX_"))
            cxx = &need;
    ASSERT_NE(cxx, nullptr) << format_needs(report);
    EXPECT_EQ(cxx->file, "bin/app");
    std::vector<std::pair<std::string, std::string>> refused =
        check_limits(report, {std::nullopt, "3.4"});
    // The tree holds a single program, so exactly one refusal is expected and index 0 is valid
    // below.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].second.find("from libstdc++.so.6"), std::string::npos)
        << refused[0].second;
    EXPECT_NE(refused[0].second.find("newer than --max-glibcxx 3.4"), std::string::npos);
    // The version it needs is allowed.
    EXPECT_TRUE(check_limits(report, {std::nullopt, cxx->version.substr(8)}).empty());
}

// A tree made from a program of the machine as bench/workloads.py makes the python
// tree: the program as bin/NAME, the libraries the loader loads for it but the C library
// and the loader in lib/, and extra directories of shared objects copied beside.
struct MachineTree {
    std::string skip; ///< not empty: why there is none
    std::string program;
};

// Each pair in extra is a source directory and its place in the tree. The tree must be new, since
// copy_file throws when its target exists. A reason in skip means that the tree is missing or
// incomplete and must not be analyzed.
MachineTree make_machine_tree(const std::string& program, const std::string& tree,
                              const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& extra) {
    if (find_loader().empty())
        return {"no dynamic loader at /lib64/ld-linux-x86-64.so.2", ""};
    namespace fs = std::filesystem;
    make_dirs(tree + "/bin");
    make_dirs(tree + "/lib");
    std::string copy = tree + "/bin/" + name;
    fs::copy_file(program, copy);
    // Traces the program where it is installed, not the copy, because a search path relative to
    // $ORIGIN would lead elsewhere from the tree.
    LoaderTrace trace = trace_loader(program, "");
    if (!trace.ran)
        return {"the loader does not trace " + program, ""};
    // The C library and the loader stay out, so they remain needs of the target. is_regular_file
    // drops entries without a real path, such as "not found". It follows links, and the copy gets
    // the name that programs ask for, not that of the file behind the link.
    for (const auto& [library, path] : trace.loaded)
        if (!library.starts_with("libc.so") && !library.starts_with("ld-linux") &&
            fs::is_regular_file(path))
            fs::copy_file(path, tree + "/lib/" + library);
    for (const auto& [from, to] : extra) {
        make_dirs(tree + "/" + to);
        // Goes through one level only and takes names that end in .so; a name such as libx.so.1
        // has the extension .1 and is left out.
        for (const fs::directory_entry& entry : fs::directory_iterator(from))
            if (entry.is_regular_file() && entry.path().extension() == ".so")
                fs::copy_file(entry.path(),
                              tree + "/" + to + "/" + entry.path().filename().string());
    }
    return {"", copy};
}

// The report of a machine tree against the loader's own trace of each of its files.
void expect_loader_agrees(const std::string& tree, const NeedsReport& report) {
    std::string highest;
    // Counts the files that were really compared. Without the check at the end, a loader that
    // traces nothing would let the test pass with an empty loop.
    size_t checked = 0;
    for (const ElfReport& file : report.files) {
        SCOPED_TRACE(file.name);
        std::string path = tree + "/" + file.name;
        LoaderTrace trace = trace_loader(path, tree + "/lib");
        if (!trace.ran)
            continue;
        checked++;
        // A set drops repeats and order, so the two sides agree when they hold the same pairs of
        // library and version.
        std::set<std::pair<std::string, std::string>> versions;
        for (const ElfVersionNeed& need : file.elf.version_needs)
            versions.emplace(need.library, need.version);
        EXPECT_EQ(versions, trace.versions);
        // With the tree's lib/ on LD_LIBRARY_PATH, as its entry script runs it, the
        // loader finds in the tree exactly the libraries that the report has the tree
        // carry.
        for (const NeededLibrary& library : file.needed) {
            auto loaded = trace.loaded.find(library.name);
            ASSERT_NE(loaded, trace.loaded.end()) << library.name;
            // Everything but target counts as carried, off_path included: with lib/ on
            // LD_LIBRARY_PATH the loader finds such a library there even though the program's own
            // search path does not lead to it.
            EXPECT_EQ(loaded->second.starts_with(tree + "/"),
                      library.source != LibrarySource::target)
                << library.name << " => " << loaded->second;
        }
        for (const auto& [library, version] : trace.versions)
            if (is_numbered_glibc(version) &&
                (highest.empty() || glibc_numbers(highest) < glibc_numbers(version)))
                highest = version;
    }
    EXPECT_GT(checked, 0u);
    const SummaryNeed* glibc = find_summary(report, "glibc");
    ASSERT_NE(glibc, nullptr);
    EXPECT_EQ(glibc->version, highest);
}

// The file to be named can differ from the main program, because the gate looks at the whole tree
// and not only at what is started first.
void expect_gate_refuses(const std::string& tree, const std::string& main,
                         const std::string& scratch, const std::string& named) {
    std::string output = scratch + "/refused.run";
    // With a limit of 2.31 the expected text GLIBC_2.3 matches the start of a newer version such
    // as GLIBC_2.34.
    RunResult result =
        run_onefile({"pack", "--main", main, "-o", output, "--max-glibc", "2.31", tree});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("onefile: error: " + tree + "/" + named + ": needs GLIBC_2.3"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(NeedsMachineTest, PythonTreeAsTheLoaderSeesIt) {
    std::string python = find_in_path("python3");
    if (python.empty())
        GTEST_SKIP() << "no python3 on PATH";
    // Asks the interpreter itself for three lines: its real path behind links, the directory of
    // its extension modules and its version, such as 3.12. The count is checked before the lines
    // are used by index.
    RunResult facts =
        run_program(python, {"python3", "-c",
                             "import os, sys, sysconfig; print(os.path.realpath(sys.executable)); "
                             "print(sysconfig.get_paths()['platstdlib'] + '/lib-dynload'); "
                             "print('%d.%d' % sys.version_info[:2])"});
    std::vector<std::string> lines = split_lines(facts.out);
    ASSERT_EQ(lines.size(), 3u) << facts.err;
    TempDir scratch;
    std::string tree = scratch.path() + "/python";
    std::vector<std::pair<std::string, std::string>> extra;
    // An interpreter can have its modules built in and lack this directory; the tree is then made
    // without them.
    if (std::filesystem::is_directory(lines[1]))
        extra.emplace_back(lines[1], "lib/python" + lines[2] + "/lib-dynload");
    MachineTree made = make_machine_tree(lines[0], tree, "python", extra);
    if (!made.skip.empty())
        GTEST_SKIP() << made.skip;
    NeedsReport report = analyze_needs(read_tree_files(tree), "x86_64");
    ASSERT_NE(find_file(report, "bin/python"), nullptr);
    expect_loader_agrees(tree, report);
    // The main entry is a shell script with no needs of its own, so a refusal that names
    // bin/python shows that the other files are checked too. It is written after the report has
    // been compared.
    write_file(tree + "/main", "#!/bin/sh\nexit 0\n", 0755);
    expect_gate_refuses(tree, "main", scratch.path(), "bin/python");
}

TEST(NeedsMachineTest, CppcheckTreeAsTheLoaderSeesIt) {
    std::string cppcheck = find_in_path("cppcheck");
    if (cppcheck.empty())
        GTEST_SKIP() << "no cppcheck on PATH";
    TempDir scratch;
    std::string tree = scratch.path() + "/cppcheck";
    // Resolves links first, so that the loader traces the program at its real place. No extra
    // directories are copied, since only the program and its loaded libraries are compared.
    MachineTree made =
        make_machine_tree(std::filesystem::canonical(cppcheck).string(), tree, "cppcheck", {});
    if (!made.skip.empty())
        GTEST_SKIP() << made.skip;
    NeedsReport report = analyze_needs(read_tree_files(tree), "x86_64");
    ASSERT_NE(find_file(report, "bin/cppcheck"), nullptr);
    expect_loader_agrees(tree, report);
    expect_gate_refuses(tree, "bin/cppcheck", scratch.path(), "bin/cppcheck");
}

} // namespace
