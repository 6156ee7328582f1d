#pragma once

// A scratch directory for tests, shared by the unit, CLI and end-to-end tests.

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

// A fresh directory below the test temporary directory (onefile_test_ and six random
// characters). The constructor throws std::runtime_error when the directory cannot be made
// (GoogleTest reports that as a failure of the running test). When the object goes, the
// directory is removed with everything in it, write and search permission restored on the
// way down; what cannot be removed is reported as a test failure.
class TempDir {
  public:
    TempDir() {
        std::string pattern = testing::TempDir() + "onefile_test_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
        path_ = pattern;
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code error;
        // A test may leave a directory without write or search permission behind; each
        // one is opened up before the iterator descends into it.
        chmod(path_.c_str(), 0700);
        for (auto it = fs::recursive_directory_iterator(path_, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            if (it->is_directory(error) && !it->is_symlink(error))
                chmod(it->path().c_str(), 0700);
        fs::remove_all(path_, error);
        if (error)
            ADD_FAILURE() << "test directory " << path_ << " not removed: " << error.message();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const {
        return path_;
    }
    /// Returns path() + "/" + name.
    std::string operator/(std::string_view name) const {
        return path_ + "/" + std::string(name);
    }

  private:
    std::string path_;
};
