#pragma once

// A payload blob from a directory tree: the tree is scanned first, so that every bad
// input is found before a byte is written, then a format's writer streams the entries
// into the output, reading the files one at a time.

#include <stdint.h>

#include <string>
#include <vector>

#include "pack/payload_format.h"
#include "pack/progress.h"

/// The outcome of a scan: entries in blob order, every directory of the sources, and the
/// directories that hold no entry at all (they cannot be carried, directories are
/// implied by names), both in byte-wise order.
struct TreeScan {
    std::vector<Entry> entries;                 ///< source and size set for files
    std::vector<std::string> directories;       ///< of every source
    std::vector<std::string> empty_directories; ///< as paths below a source's path
};

/// A further source of a pack: a file or directory, and the path in the pack that it
/// goes to (a directory's entries go below it; "" or "." is the pack's top).
struct Placement {
    std::string source;
    std::string destination;
};

/// Scans the tree at dir, and each source of adds placed at its destination, with
/// main_name (relative to the pack; "." and empty components are dropped) as the first
/// entry and every other regular file and symbolic link after it in byte-wise order of
/// name. Symbolic links are carried, never followed. The main entry must be able to run
/// once unpacked: a regular file with its owner-execute bit set, or a link that leads
/// through the pack's own links and directories, as the unpacked tree will hold them, to
/// such a file. Throws PackError naming the offending path: dir not a directory,
/// main_name absolute, with "..", ending in '/' or "/.", missing, not a regular file or
/// link, not executable, a link that leads outside the tree, to nothing or round in a
/// loop; a destination absolute or with ".."; a name or link target over
/// ENTRY_NAME_SIZE - 1 bytes, a fifo, socket or device, an unreadable directory; two
/// sources packed under one name, or one below a file or link of another.
TreeScan scan_tree(const std::string& dir, const std::string& main_name,
                   const std::vector<Placement>& adds = {});

/// Scans the tree at dir as scan_tree does, without a main entry or further sources:
/// every regular file and symbolic link in byte-wise order of name. Throws PackError as
/// scan_tree does for dir and the entries below it.
TreeScan scan_tree_files(const std::string& dir);

/// Writes the blob of scanned entries, in their order, in format to fd, which is written
/// from its current offset on and not closed, reading each file as it is now and counting
/// what is read in progress, when given. Returns the blob's total size in bytes. Throws
/// PackError naming the source of an unreadable or changed file, or out_name when a
/// write to fd fails.
uint64_t write_tree_blob(const std::vector<Entry>& entries, const PayloadFormat& format, int fd,
                         const std::string& out_name, Progress* progress = nullptr);
