#pragma once

// Whole files written and read by the tests, with failures reported to GoogleTest.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

/// Makes the directories of path and path itself.
inline void make_dirs(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    ASSERT_FALSE(error) << "cannot make " << path << ": " << error.message();
}

/// Makes the directories that lead to path.
inline void make_parent_dirs(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        make_dirs(parent.string());
}

/// Writes content to path (parents made as needed) and sets its permission bits.
inline void write_file(const std::string& path, std::string_view content, mode_t mode = 0644) {
    make_parent_dirs(path);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << path;
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

/// Returns the whole content of path; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
