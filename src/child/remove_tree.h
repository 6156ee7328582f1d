#pragma once

#include <stdint.h>

/// One record of a directory as getdents64 returns it: the remover and the reclaiming
/// of dead runs read directories this way, into buffers of their own, allocating nothing.
struct DirectoryRecord {
    uint64_t inode;
    int64_t next_offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

/// Removes the directory path and everything below it, depth first, never following a
/// symbolic link: a link, also one found in place of path itself, is removed as a link
/// and its target stays untouched. A directory on another file system (a mount inside
/// the tree) is neither entered nor removed, and its parents stay with it. Returns 0
/// when the walk went through, also when a directory itself could not be removed at
/// the end; -1 when it stopped at a directory it cannot open or an entry it cannot stat
/// or remove, leaving the rest in place, and when a subtree was moved away while the walk
/// was in it (what lies above it where it went is not followed). Any depth is removed
/// with at most 19 descriptors open at a time. Allocates nothing, so it works when memory
/// is gone; keeps its state on the stack, so threads may call it at the same time; prints
/// nothing.
int remove_tree(const char* path);

/// The same, asking should_stop (when not null) before each entry: when it says so, the
/// walk stops there and returns -1, with the rest left in place.
int remove_tree_until(const char* path, bool (*should_stop)());
