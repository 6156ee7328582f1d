#pragma once

// The directories of source trees, read on several threads: listing a large tree costs
// one look at each entry, which the kernel answers for different directories at once.

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

/// What a listing keeps of lstat's answer for an entry: enough to pack it and to see it
/// change, in less than half the memory of all of it. The fields are named as in stat.
struct EntryStat {
    mode_t st_mode;
    off_t st_size;
    dev_t st_dev;
    ino_t st_ino;
    timespec st_mtim;
    timespec st_ctim;
};

/// Returns what a listing keeps of st.
EntryStat entry_stat(const struct stat& st);

/// An entry of a directory as listed: its name and what lstat says of it.
struct ListedEntry {
    std::string name;
    EntryStat st;
};

/// Returns join of a directory's path and a name in it, with one '/' between them.
std::string join_path(const std::string& directory, const std::string& name);

/// Lists the directories at roots and every directory below them, links not followed:
/// each directory's entries, "." and ".." left out, in byte-wise order of name, by the
/// directory's path (a root as given, below it joined with join_path). A worker reads a
/// directory, examines its entries through its descriptor and closes it before any
/// directory below it is read, so open descriptors do not grow with the depth of a tree.
/// Throws PackError naming a directory that cannot be read or an entry that cannot be
/// examined.
std::map<std::string, std::vector<ListedEntry>>
list_directories(const std::vector<std::string>& roots);
