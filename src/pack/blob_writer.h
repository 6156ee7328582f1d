#pragma once

// Writing a payload blob from a directory tree: the tree is scanned first, so that
// every bad input is found before a byte is written, then the entries are streamed
// into the output one file at a time.

#include <stdint.h>

#include <string>
#include <vector>

/// One file of the tree as it goes into the blob.
struct TreeEntry {
    std::string name;   ///< path relative to the tree, '/'-separated
    std::string source; ///< path of the file as opened: the tree's path, '/', name
    bool is_link = false;
    bool executable = false; ///< owner-execute bit of a regular file
    std::string target;      ///< link target, verbatim
    uint64_t size = 0;       ///< a regular file's size when it was scanned
};

/// The outcome of a scan: entries in blob order, every directory of the tree, and the
/// directories that hold no entry at all (they cannot be carried, directories are
/// implied by names).
struct TreeScan {
    std::vector<TreeEntry> entries;
    std::vector<std::string> directories;       ///< byte-wise order, the tree's path first
    std::vector<std::string> empty_directories; ///< as paths below the tree's path
};

/// Scans the tree at dir with main_name (relative to dir; "." and empty components
/// are dropped) as the first entry and every other regular file and symbolic link
/// after it in byte-wise order of name. Symbolic links are carried, never followed. The
/// main entry must be able to run once unpacked: a regular file with its owner-execute
/// bit set, or a link that leads through the tree's own links and directories, as the
/// unpacked tree will hold them, to such a file. Throws PackError naming the offending
/// path: dir not a directory, main_name absolute, with "..", ending in '/' or "/.",
/// missing, not a regular file or link inside dir, not executable, a link that leads
/// outside the tree, to nothing or round in a loop; a name or link target over
/// ENTRY_NAME_SIZE - 1 bytes, a fifo, socket or device, an unreadable directory.
TreeScan scan_tree(const std::string& dir, const std::string& main_name);

/// Scans the tree at dir as scan_tree does, without a main entry: every regular file and
/// symbolic link in byte-wise order of name. Throws PackError as scan_tree does for dir
/// and the entries below it.
TreeScan scan_tree_files(const std::string& dir);

/// Writes the blob of entries, in their order, to fd, which is written from its
/// current offset on and not closed. Returns the blob's total size in bytes. Throws
/// PackError naming the source of an unreadable or changed file, or out_name when a
/// write to fd fails.
uint64_t write_blob(const std::vector<TreeEntry>& entries, int fd, const std::string& out_name);

/// Writes the compressed blob of entries at level to fd as write_compressed_blob does,
/// reading the files in entry order. Returns the blob's size. Throws PackError naming the
/// source of a file that cannot be read or changed since the scan, or out_name when a
/// write to fd fails.
uint64_t write_compressed_tree_blob(const std::vector<TreeEntry>& entries, int level, int fd,
                                    const std::string& out_name);
