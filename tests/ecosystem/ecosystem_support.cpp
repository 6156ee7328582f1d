/*
 * Support for tests that drive real build tools: it installs the package and moves it, runs CMake,
 * and reads file times so that a test can see whether a build rewrote its output.
 */
#include "ecosystem_support.h"

#include <poll.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

std::string install_moved(const TempDir& scratch) {
    std::string prefix = scratch / "installed-here";
    RunResult install = run_program(
        ONEFILE_CMAKE, {ONEFILE_CMAKE, "--install", ONEFILE_BUILD_DIR, "--prefix", prefix});
    EXPECT_EQ(install.exit_code, 0) << install.out << install.err;
    std::string moved = scratch / "moved-there";
    std::error_code error;
    // Once moved, nothing is left at the install prefix, so a package that still refers to it
    // fails.
    fs::rename(prefix, moved, error);
    EXPECT_FALSE(error) << error.message();
    return install.exit_code == 0 && !error ? moved : "";
}

RunResult cmake(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ONEFILE_CMAKE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(ONEFILE_CMAKE, argv);
}

FileTime file_time(const std::string& path) {
    struct stat st;
    // A missing file gives zero time, which the first probe already passes.
    if (stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_ino, st.st_mtim};
}

void wait_for_clock_past(const std::string& path, const std::string& probe) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const timespec reference = file_time(path).mtime;
    while (std::chrono::steady_clock::now() < deadline) {
        // File times can come from a coarser clock than now(), so a freshly written file is the
        // measure.
        write_file(probe, "tick");
        timespec now = file_time(probe).mtime;
        if (now.tv_sec > reference.tv_sec ||
            (now.tv_sec == reference.tv_sec && now.tv_nsec > reference.tv_nsec))
            return;
        poll(nullptr, 0, 1);
    }
    ADD_FAILURE() << "file times did not pass those of " << path;
}
