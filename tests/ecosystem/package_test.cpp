// The installed tree as another project meets it: `cmake --install` lays out the CLI
// (which carries its launcher stubs), the CMake package and the manual; a project of its own finds
// the package and packs with onefile_add_executable, which re-packs exactly when the tree or a
// dependency changed.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "ecosystem_support.h"

namespace fs = std::filesystem;

namespace {

// Installs the build into a scratch directory, moves it, and uses the moved tree the way a
// separate project would. Each test calls install_moved and stops if that returns an empty prefix.
// The consumer tests write a small project, build it once, and then go through steps that may
// change a file, build again and compare the output's inode and modification time. The steps build
// on one another, so their order matters, and wait_for_clock_past must come before each change, or
// a rewritten file could look no newer than the output.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PackageTest, InstallsARelocatableTree) {
    TempDir scratch;
    std::string prefix = install_moved(scratch);
    ASSERT_FALSE(prefix.empty());
    struct Case {
        const char* path;
        bool executable;
    };
    const Case cases[] = {
        {"bin/onefile", true},
        {"lib/cmake/onefile/onefileConfig.cmake", false},
        {"lib/cmake/onefile/onefileConfigVersion.cmake", false},
        {"lib/cmake/onefile/onefileTargets.cmake", false},
        {"lib/cmake/onefile/onefile-functions.cmake", false},
        {"share/man/man1/onefile.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = prefix + "/" + c.path;
        struct stat st;
        // Stops the test on a missing file, because st would hold no values for the checks below.
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // True when at least one execute bit is set: 0755 & 0111 is 0111, while 0644 & 0111 is 0.
        EXPECT_EQ((st.st_mode & 0111) != 0, c.executable);
    }
    // Looks through every file of the CMake package, not just the four named above, for paths that
    // would tie it to the place it was built in or installed for.
    for (const auto& entry : fs::directory_iterator(prefix + "/lib/cmake/onefile")) {
        SCOPED_TRACE(entry.path().string());
        std::string text = read_file(entry.path());
        EXPECT_FALSE(contains(text, "installed-here"));
        EXPECT_FALSE(contains(text, ONEFILE_BUILD_DIR));
        EXPECT_FALSE(contains(text, ONEFILE_SOURCE_DIR));
    }

    EXPECT_FALSE(fs::exists(prefix + "/lib/onefile")) << "the CLI needs no runtime files";

    // The depfile names the installed CLI, which holds the launcher stub.
    write_file(scratch / "tree/app", "#!/bin/sh\necho packed\n", 0755);
    std::string cli = prefix + "/bin/onefile";
    RunResult pack = run_program(cli, {cli, "pack", "--main", "app", "-o", scratch / "app.run",
                                       "--depfile", scratch / "app.d", scratch / "tree"});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    std::string depfile = read_file(scratch / "app.d");
    // The two spaces and the newline are part of the match, so the path must end its line; a
    // longer path that merely starts with the CLI's does not count.
    EXPECT_TRUE(contains(depfile, "  " + cli + "\n")) << depfile;
    EXPECT_FALSE(contains(depfile, ONEFILE_BUILD_DIR)) << depfile;
    EXPECT_EQ(run_program(scratch / "app.run", {"app.run"}).out, "packed\n");
}

TEST(PackageTest, FindPackageMatchesTheVersionAndSetsOnlyItsOwnVariables) {
    TempDir scratch;
    std::string prefix = install_moved(scratch);
    ASSERT_FALSE(prefix.empty());
    // The project lists its variables before and after find_package and removes the earlier ones,
    // plus before itself, which did not exist when the first list was taken. What is left came
    // from the package. found.txt gets three lines: those names, the target's properties and the
    // version. With LANGUAGES NONE no compiler is needed.
    write_file(scratch / "project/CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(finder LANGUAGES NONE)
get_cmake_property(before VARIABLES)
# Only the installed tree may be found: no system or user package locations.
find_package(onefile ${WANTED} REQUIRED
    NO_SYSTEM_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH NO_CMAKE_PACKAGE_REGISTRY)
get_cmake_property(after VARIABLES)
list(REMOVE_ITEM after ${before} before)
get_target_property(imported onefile::onefile IMPORTED)
get_target_property(type onefile::onefile TYPE)
get_target_property(location onefile::onefile LOCATION)
if(NOT COMMAND onefile_add_executable)
    message(FATAL_ERROR "onefile_add_executable is missing")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/found.txt
    "${after}\n${imported} ${type} ${location}\n${onefile_VERSION}\n")
)");
    const std::string version = ONEFILE_VERSION;
    // stoi stops at the first character that is not a digit, so the whole version can be passed:
    // 1.4.2 gives 1. The minor number is read the same way from the text after the first dot, 4.2,
    // and gives 4.
    const int major = std::stoi(version);
    const int minor = std::stoi(version.substr(version.find('.') + 1));
    const std::string same_minor = std::to_string(major) + "." + std::to_string(minor);
    struct Case {
        std::string wanted;
        bool found;
    };
    // With version 1.4.2 these ask for nothing, 1.4, 1.4.2, 1.5 and 2. The first three must be
    // met; a newer minor or another major version must be refused.
    const Case cases[] = {
        {"", true},
        {same_minor, true},
        {version, true},
        {std::to_string(major) + "." + std::to_string(minor + 1), false},
        {std::to_string(major + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("wanted '" + c.wanted + "'");
        // Each case gets its own build directory, because CMake's cache would carry the package
        // location found by one case into the next.
        std::string build = scratch / ("build-" + c.wanted);
        // An empty WANTED expands to no argument at all in find_package, which then accepts any
        // version.
        RunResult configure = cmake({"-S", scratch / "project", "-B", build, "-DWANTED=" + c.wanted,
                                     "-DCMAKE_PREFIX_PATH=" + prefix});
        if (!c.found) {
            EXPECT_NE(configure.exit_code, 0);
            // The message shows that the version was the reason; a package that was not found at
            // all would also make the configure step fail.
            EXPECT_TRUE(contains(configure.err, "compatible with requested version"))
                << configure.err;
            continue;
        }
        ASSERT_EQ(configure.exit_code, 0) << configure.err;
        std::vector<std::string> lines = split_lines(read_file(build + "/found.txt"));
        ASSERT_EQ(lines.size(), 3u);
        // Splits the semicolon-separated list by hand. Without a further semicolon find gives
        // npos, which min turns into the end of the text, and start then passes the size and ends
        // the loop. For "onefile_A;onefile_B", 19 characters, start goes 0, 10, 20. An empty list
        // yields one empty name, which fails the prefix check.
        size_t start = 0;
        while (start <= lines[0].size()) {
            size_t end = std::min(lines[0].find(';', start), lines[0].size());
            std::string name = lines[0].substr(start, end - start);
            EXPECT_EQ(name.rfind("onefile_", 0), 0u) << "leaked variable " << name;
            start = end + 1;
        }
        // Semicolons are put around both the list and the name so that only a whole name matches,
        // also at either end of the list.
        EXPECT_TRUE(contains(";" + lines[0] + ";", ";onefile_FOUND;")) << lines[0];
        // The location must lie under the moved prefix, which shows that the package works out its
        // paths from where it is now.
        EXPECT_EQ(lines[1], "TRUE EXECUTABLE " + prefix + "/bin/onefile");
        EXPECT_EQ(lines[2], version);
    }
}

// How a project builds: CMake with one of its generators, or a plain makefile that
// includes the depfile.
struct BuildSystem {
    // Also becomes the last part of the test's name, where GoogleTest accepts only letters, digits
    // and underscores.
    const char* name;
    const char* generator; ///< null for the plain makefile
    // Program looked up in PATH; the tests are skipped for this build system when it is not there.
    const char* tool;
};

// GoogleTest finds this function by argument type when it prints a parameter; without it a failure
// would show the struct as raw bytes.
void PrintTo(const BuildSystem& system, std::ostream* out) {
    *out << system.name;
}

// Holds no state: each test makes its own scratch directory and installation, so the tests can run
// in any order.
class ConsumerTest : public testing::TestWithParam<BuildSystem> {};

// greet prints its tree's greeting and its first argument, and exits 3.
const char GREET_SOURCE[] = R"(#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 64);
    if (length < 0)
        return 1;
    path[length] = '\0';
    strcpy(strrchr(path, '/'), "/../share/greeting.txt");
    FILE* file = fopen(path, "r");
    char text[64] = "";
    if (file == NULL || fgets(text, sizeof text, file) == NULL)
        return 2;
    printf(FORMAT, text, argc > 1 ? argv[1] : "nobody");
    return 3;
}
)";

// Puts a definition of FORMAT in front of the C text: the format "%s, %s" becomes the line #define
// FORMAT "%s, %s\n". Changing the format thus changes both the source file and what the program
// prints. The format is inserted unescaped and must take two strings, the greeting and the
// argument.
std::string greet_source(const std::string& format) {
    return "#define FORMAT \"" + format + "\\n\"\n" + GREET_SOURCE;
}

TEST_P(ConsumerTest, RepacksExactlyWhenTheTreeOrADependencyChanges) {
    const BuildSystem& system = GetParam();
    if (find_in_path(system.tool).empty())
        GTEST_SKIP() << system.tool << " is not installed";
    TempDir scratch;
    std::string prefix = install_moved(scratch);
    ASSERT_FALSE(prefix.empty());
    const std::string project = scratch / "project";
    const std::string build = scratch / "build";
    const std::string tree = build + "/app";
    const std::string output = build + "/greeter.run";
    write_file(project + "/greet.c", greet_source("%s, %s"));
    write_file(tree + "/share/greeting.txt", "Hi");

    // TARGET aarch64 where the CLI carries that target, with a script as the main program.
    const bool arm = contains(run_onefile({"pack", "--help"}).out, "aarch64");
    // A script serves as the main program of the aarch64 pack, so no cross compiler is needed. It
    // is written for every build system and is part of the tree in all the packs.
    write_file(tree + "/bin/hello.sh", "#!/bin/sh\necho hello\n", 0755);

    std::vector<std::string> build_command;
    if (system.generator != nullptr) {
        std::string arm_target =
            !arm
                ? ""
                : R"(onefile_add_executable(greeter_arm DIRECTORY ${CMAKE_BINARY_DIR}/app MAIN bin/hello.sh
    OUTPUT arm.run TARGET aarch64 DEPENDS greet)
)";
        // All these packs share one tree, and greet is linked straight into its bin directory.
        // Each therefore has DEPENDS greet, without which a pack could be made before the program
        // is there or from an old one.
        write_file(project + "/CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C)
find_package(onefile REQUIRED)
add_executable(greet greet.c)
set_target_properties(greet PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app/bin)
onefile_add_executable(greeter DIRECTORY ${CMAKE_BINARY_DIR}/app MAIN bin/greet DEPENDS greet)
onefile_add_executable(greeter_small DIRECTORY ${CMAKE_BINARY_DIR}/app MAIN bin/greet
    OUTPUT small.run COMPRESS 9 DEPENDS greet)
onefile_add_executable(greeter_cached DIRECTORY ${CMAKE_BINARY_DIR}/app MAIN bin/greet
    OUTPUT cached.run CACHE DEPENDS greet)
)" + arm_target);
        RunResult configure = cmake(
            {"-S", project, "-B", build, "-G", system.generator, "-DCMAKE_PREFIX_PATH=" + prefix});
        ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
        build_command = {ONEFILE_CMAKE, "--build", build};
    } else {
        // The makefile of the manual's example, with a rule for the program.
        write_file(build + "/Makefile", "greeter.run: app/bin/greet\n\t" + prefix +
                                            "/bin/onefile pack --main bin/greet -o $@ "
                                            "--depfile greeter.run.d app\n"
                                            "app/bin/greet: " +
                                            project +
                                            "/greet.c\n\tmkdir -p app/bin && cc -o $@ $<\n"
                                            "-include greeter.run.d\n");
        // make runs inside the build directory because the makefile's paths are relative to it.
        // The leading dash of -include lets the first build go ahead while greeter.run.d does not
        // exist yet, and the rule's own prerequisite gets the program compiled before that first
        // pack.
        build_command = {find_in_path("make"), "-C", build};
    }
    // Takes the command by reference, so it serves both branches. A failed build is reported but
    // does not end the test, and the checks after it still run.
    auto run_build = [&] {
        RunResult result = run_program(build_command[0], build_command);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    };
    run_build();
    RunResult first = run_program(output, {"greeter.run", "x"});
    // 3 is greet's own exit status after printing; 1 or 2 would mean that it could not find itself
    // or its greeting.
    EXPECT_EQ(first.exit_code, 3) << first.err;
    EXPECT_EQ(first.out, "Hi, x\n");
    if (system.generator != nullptr) {
        // COMPRESS with a level packs the same tree compressed.
        RunResult small = run_program(build + "/small.run", {"small.run", "x"});
        EXPECT_EQ(small.out, "Hi, x\n") << small.err;
        EXPECT_TRUE(contains(run_onefile({"list", build + "/small.run"}).out,
                             ", compressed with zstd in 1 frames from "));
        // CACHE packs one that keeps its tree in the user's cache.
        std::string cache = build + "/user-cache";
        RunResult cached = run_program(build + "/cached.run", {"cached.run", "x"},
                                       RunOptions().set_env("XDG_CACHE_HOME", cache));
        EXPECT_EQ(cached.out, "Hi, x\n") << cached.err;
        // The name must be cached.run- followed by 32 more characters, 11 + 32 = 43 in all. The
        // size check does not stop the test, so the condition tests for an empty list before it
        // reads copies[0].
        std::vector<std::string> copies = list_dir(cache + "/onefile");
        EXPECT_EQ(copies.size(), 1u);
        EXPECT_TRUE(!copies.empty() && copies[0].starts_with("cached.run-") &&
                    copies[0].size() == strlen("cached.run-") + 32)
            << (copies.empty() ? "no copy" : copies[0]);
        // TARGET packs for that machine.
        if (arm) {
            EXPECT_EQ(split_lines(run_onefile({"list", build + "/arm.run"}).out).front(),
                      "target aarch64");
        }
    }

    using Change = std::function<void()>;
    struct Step {
        const char* what;
        Change change;
        bool repacks;
        const char* run_output; ///< what the packed program prints then, or null
    };
    // Each step starts from what the earlier ones left behind: the greeting stays Yo, which is why
    // the changed source later prints "Yo there, x". The steps without a change show that a
    // re-pack settles and does not cause another. Hi and Yo have the same length, so the size
    // cannot give that change away.
    const Step steps[] = {
        {"nothing changed", nullptr, false, nullptr},
        {"a data file rewritten, same size",
         [&] { write_file(tree + "/share/greeting.txt", "Yo"); }, true, "Yo, x\n"},
        {"nothing changed", nullptr, false, nullptr},
        {"a file added in a new directory", [&] { write_file(tree + "/doc/new.txt", "new"); }, true,
         nullptr},
        {"nothing changed", nullptr, false, nullptr},
        {"that directory removed again", [&] { fs::remove_all(tree + "/doc"); }, true, nullptr},
        {"nothing changed", nullptr, false, nullptr},
        {"the program's source changed",
         [&] { write_file(project + "/greet.c", greet_source("%s there, %s")); }, true,
         "Yo there, x\n"},
        {"nothing changed", nullptr, false, nullptr},
        {"a file beside the tree changed", [&] { write_file(build + "/beside.txt", "x"); }, false,
         nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The probe lies outside both the project and the build directory, so writing it cannot
        // itself cause a re-pack.
        wait_for_clock_past(output, scratch / "clock-probe");
        FileTime before = file_time(output);
        // A step made with nullptr holds an empty function, and calling that would throw.
        if (step.change)
            step.change();
        run_build();
        EXPECT_EQ(!(file_time(output) == before), step.repacks);
        RunResult list = run_onefile({"list", output});
        // Compares the pack with the tree in both directions after every step: a new file must be
        // listed, and a removed one must be gone from the pack.
        EXPECT_EQ(contains(list.out, "doc/new.txt"), fs::exists(tree + "/doc/new.txt")) << list.out;
        if (step.run_output != nullptr) {
            RunResult run = run_program(output, {"greeter.run", "x"});
            EXPECT_EQ(run.exit_code, 3) << run.err;
            EXPECT_EQ(run.out, step.run_output);
        }
    }
}

// A built program and a data directory of the sources go into one pack, each at its
// destination, with no staged copy; a change to either re-packs, nothing else does.
TEST_P(ConsumerTest, TwoSourcesRepackExactlyWhenEitherChanges) {
    const BuildSystem& system = GetParam();
    // The plain makefile calls the CLI directly and has no onefile_add_executable to test.
    if (system.generator == nullptr)
        GTEST_SKIP() << "a CMake function";
    if (find_in_path(system.tool).empty())
        GTEST_SKIP() << system.tool << " is not installed";
    TempDir scratch;
    std::string prefix = install_moved(scratch);
    ASSERT_FALSE(prefix.empty());
    const std::string project = scratch / "project";
    const std::string build = scratch / "build";
    const std::string output = build + "/greeter.run";
    write_file(project + "/greet.c", greet_source("%s, %s"));
    write_file(project + "/data/greeting.txt", "Hi");
    write_file(project + "/base/README", "base");
    // ADD takes pairs of source and destination: the target greet goes to bin/greet and the
    // directory data to share. That gives the layout greet expects, since it looks for
    // ../share/greeting.txt relative to its own directory.
    write_file(project + "/CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C)
find_package(onefile REQUIRED)
add_executable(greet greet.c)
onefile_add_executable(greeter DIRECTORY base MAIN bin/greet ADD greet bin/greet data share)
)");
    RunResult configure = cmake(
        {"-S", project, "-B", build, "-G", system.generator, "-DCMAKE_PREFIX_PATH=" + prefix});
    ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
    auto run_build = [&] {
        RunResult result = cmake({"--build", build});
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    };
    run_build();
    RunResult first = run_program(output, {"greeter.run", "x"});
    EXPECT_EQ(first.exit_code, 3) << first.err;
    EXPECT_EQ(first.out, "Hi, x\n");
    struct Step {
        const char* what;
        std::function<void()> change;
        bool repacks;
        const char* run_output; ///< what the packed program prints then, or null
    };
    // As above, each step builds on the ones before it. beside.txt lies in the project directory
    // but in neither base nor data, so it belongs to no source of the pack and must not cause a
    // new one.
    const Step steps[] = {
        {"nothing changed", nullptr, false, nullptr},
        {"the data file rewritten", [&] { write_file(project + "/data/greeting.txt", "Yo"); }, true,
         "Yo, x\n"},
        {"nothing changed", nullptr, false, nullptr},
        {"the program's source changed",
         [&] { write_file(project + "/greet.c", greet_source("%s there, %s")); }, true,
         "Yo there, x\n"},
        {"nothing changed", nullptr, false, nullptr},
        {"a data file added", [&] { write_file(project + "/data/new.txt", "new"); }, true, nullptr},
        {"that file removed again", [&] { fs::remove(project + "/data/new.txt"); }, true, nullptr},
        {"a file beside the sources changed", [&] { write_file(project + "/beside.txt", "x"); },
         false, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Without the wait, a change made within the same clock step as the last pack could get
        // the same time as the output and be missed by the build tool.
        wait_for_clock_past(output, scratch / "clock-probe");
        FileTime before = file_time(output);
        if (step.change)
            step.change();
        run_build();
        EXPECT_EQ(!(file_time(output) == before), step.repacks);
        RunResult list = run_onefile({"list", output});
        // data/new.txt is packed under its destination, so it appears in the listing as
        // share/new.txt.
        EXPECT_EQ(contains(list.out, "share/new.txt"), fs::exists(project + "/data/new.txt"))
            << list.out;
        if (step.run_output != nullptr) {
            EXPECT_EQ(run_program(output, {"greeter.run", "x"}).out, step.run_output);
        }
    }
}

// A build with nothing to do runs one command per packed tree, its stamp, and packs
// nothing: the cost of a no-op build is one look at each entry of the tree.
TEST(ConsumerNoOpTest, NinjaRunsOnlyTheStampOfEachTree) {
    if (find_in_path("ninja").empty())
        GTEST_SKIP() << "ninja is not installed";
    TempDir scratch;
    std::string prefix = install_moved(scratch);
    ASSERT_FALSE(prefix.empty());
    const std::string project = scratch / "project";
    const std::string build = scratch / "build";
    write_file(project + "/tree/app", "#!/bin/sh\nexit 3\n", 0755);
    // Spreads 2000 small files over 20 directories, 100 in each; file 45, for example, becomes
    // d5/f45.
    for (int i = 0; i < 2000; i++)
        write_file(project + "/tree/d" + std::to_string(i % 20) + "/f" + std::to_string(i), "x");
    write_file(project + "/CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(noop NONE)
find_package(onefile REQUIRED)
onefile_add_executable(one DIRECTORY tree MAIN app)
onefile_add_executable(two DIRECTORY tree MAIN app COMPRESS)
)");
    RunResult configure =
        cmake({"-S", project, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix});
    ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
    const std::string ninja = find_in_path("ninja");
    RunResult first = run_program(ninja, {"ninja", "-C", build});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    // The second round shows that the stamp commands of the first did not leave anything that
    // makes the next build do more.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // With -v ninja prints the full command lines, which the checks below search; each follows
        // a progress counter in square brackets.
        RunResult noop = run_program(ninja, {"ninja", "-C", build, "-v"});
        ASSERT_EQ(noop.exit_code, 0) << noop.out << noop.err;
        std::vector<std::string> commands;
        for (const std::string& line : split_lines(noop.out))
            if (line.starts_with("["))
                commands.push_back(line);
        // One stamp for each of the two packs, although both use the same directory.
        ASSERT_EQ(commands.size(), 2u) << noop.out;
        for (const std::string& command : commands) {
            EXPECT_TRUE(contains(command, " stamp -o ")) << command;
            EXPECT_FALSE(contains(command, " pack ")) << command;
        }
    }
}

// MAX_GLIBC passes the limit to onefile pack: a tree within it is packed, one that needs
// a newer glibc fails the build with onefile's error naming the program.
TEST(PackageTest, MaxGlibcFailsTheBuildOfATreeThatNeedsMore) {
    if (find_in_path("ninja").empty())
        GTEST_SKIP() << "ninja is not installed";
    TempDir scratch;
    std::string prefix = install_moved(scratch);
    ASSERT_FALSE(prefix.empty());
    const std::string project = scratch / "project";
    const std::string build = scratch / "build";
    write_file(project + "/greet.c", greet_source("%s, %s"));
    // Both packs hold the same program and differ in their limits alone. 99 is far above any
    // version greet can need, while 2.0 is older than the first glibc for 64-bit machines, so a
    // dynamically linked greet exceeds it there.
    write_file(project + "/CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C)
find_package(onefile REQUIRED)
add_executable(greet greet.c)
set_target_properties(greet PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app/bin)
onefile_add_executable(within DIRECTORY ${CMAKE_BINARY_DIR}/app MAIN bin/greet
    MAX_GLIBC 99 MAX_GLIBCXX 99 DEPENDS greet)
onefile_add_executable(beyond DIRECTORY ${CMAKE_BINARY_DIR}/app MAIN bin/greet
    MAX_GLIBC 2.0 DEPENDS greet)
)");
    RunResult configure =
        cmake({"-S", project, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix});
    ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
    // The targets are built one at a time, so the expected failure of beyond cannot affect the
    // result of within.
    RunResult within = cmake({"--build", build, "--target", "within"});
    EXPECT_EQ(within.exit_code, 0) << within.out << within.err;
    EXPECT_TRUE(fs::exists(build + "/within.run"));
    RunResult beyond = cmake({"--build", build, "--target", "beyond"});
    EXPECT_NE(beyond.exit_code, 0);
    // Both streams are searched because the build tool may pass the command's error on through its
    // own standard output. The text stops at GLIBC_2. since the exact version depends on the
    // machine that compiled greet.
    EXPECT_TRUE(contains(beyond.out + beyond.err,
                         "onefile: error: " + build + "/app/bin/greet: needs GLIBC_2."))
        << beyond.out << beyond.err;
    // A refused pack must not leave an output that a later step could take for a good one.
    EXPECT_FALSE(fs::exists(build + "/beyond.run"));
}

// Runs both ConsumerTest tests for each build system, six in all, with names ending in /Ninja,
// /Makefiles or /PlainMake. Makefiles and PlainMake need the same tool but differ in generator,
// and the null one selects the handwritten makefile.
INSTANTIATE_TEST_SUITE_P(BuildSystems, ConsumerTest,
                         testing::Values(BuildSystem{"Ninja", "Ninja", "ninja"},
                                         BuildSystem{"Makefiles", "Unix Makefiles", "make"},
                                         BuildSystem{"PlainMake", nullptr, "make"}),
                         [](const testing::TestParamInfo<BuildSystem>& param_info) {
                             return std::string(param_info.param.name);
                         });

} // namespace
