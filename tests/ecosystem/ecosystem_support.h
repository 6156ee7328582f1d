#pragma once

// Helpers of the ecosystem tests: this build installed elsewhere, CMake run as a
// process, and file times that show whether a build tool made an output again.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pack/pack_test_support.h"

/// Installs this build and moves the installed tree elsewhere, so that anything still
/// pointing at the prefix it was installed for, or at the build tree, is found out.
/// Returns the tree's new place, or an empty string after a failure (reported).
std::string install_moved(const TempDir& scratch);

/// Runs the cmake that configured this build with args.
RunResult cmake(const std::vector<std::string>& args);

/// A file's identity and modification time: a new inode or a later time means that a
/// build tool wrote the file again.
struct FileTime {
    ino_t inode = 0;
    timespec mtime{};
    bool operator==(const FileTime& other) const {
        return inode == other.inode && mtime.tv_sec == other.mtime.tv_sec &&
               mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

/// Returns the FileTime of path; all zero when it does not exist.
FileTime file_time(const std::string& path);

/// Waits until a file written now (probe) gets a later time than path, so that a change
/// made next is newer than path for every build tool: file times come from a clock that
/// moves in steps of a few milliseconds. Reports a failure after 10 seconds.
void wait_for_clock_past(const std::string& path, const std::string& probe);
