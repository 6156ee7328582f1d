/*
 * Replaces or returns a file's whole content in binary mode, so the bytes pass through unchanged.
 */
#pragma once

// Whole-file writes and reads for the support tests.

#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

inline void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A fatal failure here returns from this helper alone; the calling test carries on.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened gives "", the same as an empty one.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
