#pragma once

// A stamp of source trees for build tools: a digest of everything about the trees that a
// pack depends on, rewritten only when it differs, so that a build tool that compares
// modification times sees the stamp change exactly when a tree does. A build tool then
// needs one prerequisite for a tree instead of one per file (see onefile_add_executable).

#include <string>
#include <vector>

/// Returns the digest, as 32 hexadecimal digits, of the trees at roots: for each root in
/// turn, every entry below it, directories included, in byte-wise order of name within
/// each directory, with its path relative to the root, its mode, size, device, inode,
/// and modification and change times. Links are not followed. Throws PackError naming a
/// root or directory that cannot be read or an entry that cannot be examined.
std::string tree_digest(const std::vector<std::string>& roots);
