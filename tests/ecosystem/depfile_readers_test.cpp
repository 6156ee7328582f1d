// Depfiles as the build tools read them: for each character that a file name may hold,
// a tree with such a file is packed by GNU make (the manual's makefile), by ninja (a
// rule with deps = gcc) and by CMake's onefile_add_executable with each of its
// generators. Either the name round-trips, so that the build is up to date when
// nothing changed and packs again when the file is touched or removed, or onefile
// refuses it with an error that names it, and nothing is made. onefile_add_executable
// stands for a tree with its stamp, not with a depfile, so there every name round-trips.

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "ecosystem_support.h"
#include "pack/text_quoting.h"

namespace fs = std::filesystem;

namespace {

struct NameCase {
    std::string name; ///< of a file in the tree's data directory
    bool round_trips;
};

const NameCase NAME_CASES[] = {
    {"plain-name_1.2", true}, {"sp ace", true},  {"caf\xC3\xA9", true}, {"latin1-\xE9", true},
    {"a!b@c,d+e~f", true},    {"(x)y{z}", true}, {"a[b", true},         {"a]b", true},
    {"a:b", false},           {"a;b", false},    {"a|b", false},        {"a&b", false},
    {"a%b", false},           {"a=b", false},    {"a#b", false},        {"a$b", false},
    {"a*b", false},           {"a?b", false},    {"a'b", false},        {"a\"b", false},
    {"a^b", false},           {"a`b", false},    {"a<b", false},        {"a>b", false},
    {"a\\b", false},          {"a\tb", false},   {"a\x01z", false},     {"x[ab]", false},
    {"lib(member)", false},
};

struct Reader {
    const char* name;
    const char* tool;      ///< the program that must be installed
    const char* generator; ///< CMake's, or null for a build file written by hand
};

void PrintTo(const Reader& reader, std::ostream* out) {
    *out << reader.name;
}

class DepfileReadersTest : public testing::TestWithParam<Reader> {};

std::string tree_name(size_t index) {
    return "tree-" + std::to_string(index);
}

std::string output_name(size_t index) {
    return "out-" + std::to_string(index) + ".run";
}

TEST_P(DepfileReadersTest, EveryNameRoundTripsOrIsRefused) {
    const Reader& reader = GetParam();
    if (find_in_path(reader.tool).empty())
        GTEST_SKIP() << reader.tool << " is not installed";
    TempDir scratch;
    const std::string sources = scratch / "sources";
    const std::string build = scratch / "build";
    make_dirs(build);
    for (size_t i = 0; i < std::size(NAME_CASES); i++) {
        std::string tree = sources + "/" + tree_name(i);
        write_file(tree + "/app", "#!/bin/sh\nexit 3\n", 0755);
        write_file(tree + "/data/" + NAME_CASES[i].name, "x");
    }

    // run_build(i) makes the output of case i, as the reader's build tool does.
    std::function<RunResult(size_t)> run_build;
    std::string output_dir = build;
    if (reader.generator != nullptr) {
        std::string prefix = install_moved(scratch);
        ASSERT_FALSE(prefix.empty());
        std::string lists = "cmake_minimum_required(VERSION 3.20)\nproject(readers NONE)\n"
                            "find_package(onefile REQUIRED)\n";
        for (size_t i = 0; i < std::size(NAME_CASES); i++)
            lists += "onefile_add_executable(pack_" + std::to_string(i) + " DIRECTORY " + sources +
                     "/" + tree_name(i) + " MAIN app OUTPUT " + output_name(i) + ")\n";
        write_file(sources + "/CMakeLists.txt", lists);
        RunResult configure = cmake(
            {"-S", sources, "-B", build, "-G", reader.generator, "-DCMAKE_PREFIX_PATH=" + prefix});
        ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
        run_build = [&](size_t i) {
            return cmake({"--build", build, "--target", "pack_" + std::to_string(i)});
        };
    } else if (std::string(reader.tool) == "make") {
        std::string makefile;
        for (size_t i = 0; i < std::size(NAME_CASES); i++)
            makefile += output_name(i) +
                        ":\n\t" ONEFILE_CLI " pack --main app -o $@ --depfile $@.d " + sources +
                        "/" + tree_name(i) + "\n-include " + output_name(i) + ".d\n";
        write_file(build + "/Makefile", makefile);
        run_build = [&](size_t i) {
            return run_program(find_in_path("make"), {"make", "-C", build, output_name(i)});
        };
    } else {
        std::string ninja = "rule pack\n  command = " ONEFILE_CLI
                            " pack --main app -o $out --depfile $out.d $tree\n"
                            "  depfile = $out.d\n  deps = gcc\n";
        for (size_t i = 0; i < std::size(NAME_CASES); i++)
            ninja += "build " + output_name(i) + ": pack\n  tree = " + sources + "/" +
                     tree_name(i) + "\n";
        write_file(build + "/build.ninja", ninja);
        run_build = [&](size_t i) {
            return run_program(find_in_path("ninja"), {"ninja", "-C", build, output_name(i)});
        };
    }

    for (size_t i = 0; i < std::size(NAME_CASES); i++) {
        const NameCase& c = NAME_CASES[i];
        SCOPED_TRACE(testing::PrintToString(c.name));
        const std::string file = sources + "/" + tree_name(i) + "/data/" + c.name;
        const std::string output = output_dir + "/" + output_name(i);
        RunResult first = run_build(i);
        if (!c.round_trips && reader.generator == nullptr) {
            EXPECT_NE(first.exit_code, 0);
            EXPECT_NE(
                (first.out + first.err)
                    .find("onefile: error: " + quote_name(file) + ": cannot be named in a depfile"),
                std::string::npos)
                << first.out << first.err;
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
        struct Step {
            const char* what;
            std::function<void()> change;
            bool packs;
        };
        const Step steps[] = {
            {"nothing changed", nullptr, false},
            {"the file touched", [&] { write_file(file, "y"); }, true},
            {"nothing changed", nullptr, false},
            {"the file removed", [&] { fs::remove(file); }, true},
            {"nothing changed", nullptr, false},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            wait_for_clock_past(output, scratch / "clock-probe");
            FileTime before = file_time(output);
            if (step.change)
                step.change();
            RunResult result = run_build(i);
            EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
            EXPECT_EQ(!(file_time(output) == before), step.packs) << result.out << result.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, DepfileReadersTest,
                         testing::Values(Reader{"GnuMake", "make", nullptr},
                                         Reader{"Ninja", "ninja", nullptr},
                                         Reader{"CMakeMakefiles", "make", "Unix Makefiles"},
                                         Reader{"CMakeNinja", "ninja", "Ninja"}),
                         [](const testing::TestParamInfo<Reader>& param_info) {
                             return std::string(param_info.param.name);
                         });

} // namespace
