#pragma once

// Paths looked up in a tree as the unpacked tree will answer them: through its
// directories, which its entries' names imply, and its links, followed as the kernel
// follows them but never out of the tree. Shared by the check of --main and by the
// search for libraries of onefile needs.

#include <map>
#include <set>
#include <string>
#include <vector>

/// One entry as the lookup needs it.
struct TreePathEntry {
    std::string name; ///< relative to the tree, '/'-separated
    bool is_link = false;
    std::string target; ///< a link's target, verbatim
};

/// Where a lookup ended.
struct TreePath {
    enum class Kind {
        file,            ///< name: the file (or the entry that is not a link) reached
        directory,       ///< name: the directory reached ("" for the tree)
        missing,         ///< name: the component that the tree does not hold
        not_a_directory, ///< name: a file that the path went on below
        above_the_tree,  ///< a ".." above the tree's top
        absolute_link,   ///< name: the link whose target is absolute; target: that target
        too_many_links,  ///< more links than the kernel follows in one path
    };
    Kind kind;
    std::string name;
    std::string target;
};

/// The entries of a tree, indexed for lookups.
class TreePaths {
  public:
    explicit TreePaths(const std::vector<TreePathEntry>& entries);

    /// Follows path, relative to the top of the tree, as the kernel would in the unpacked
    /// tree, links included. Returns where it ends.
    TreePath resolve(const std::string& path) const;

  private:
    std::map<std::string, const TreePathEntry*> by_name_;
    std::set<std::string> directories_;
    std::vector<TreePathEntry> entries_;
};
