/*
 * Condenses the state of several source trees into one hexadecimal digest, from names and stat
 * data, without reading file contents here. The roots are examined first, then all directories
 * among them are listed in one call, and only then is everything fed to a single hash. The order
 * of the roots and of the listed entries therefore affects the result.
 */
#include "pack/tree_stamp.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <map>

#include "pack/content_hash.h"
#include "pack/directory_lister.h"
#include "pack/pack_error.h"

namespace {

// Feeds value as eight bytes, lowest first, whatever the machine's byte order: 0x0102 gives 02, 01
// and six zeros.
void add_number(PayloadHash& hash, uint64_t value) {
    unsigned char bytes[8];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    hash.update(bytes);
}

void add_time(PayloadHash& hash, const timespec& time) {
    add_number(hash, static_cast<uint64_t>(time.tv_sec));
    add_number(hash, static_cast<uint64_t>(time.tv_nsec));
}

void add_entry(PayloadHash& hash, const std::string& relative, const EntryStat& st) {
    // The name with its terminating NUL, so that no two sequences of names hash alike.
    hash.update({reinterpret_cast<const unsigned char*>(relative.c_str()), relative.size() + 1});
    // These eight numbers take 64 bytes for every entry, so the next name starts at a definite
    // place.
    add_number(hash, st.st_mode);
    add_number(hash, static_cast<uint64_t>(st.st_size));
    add_number(hash, st.st_dev);
    add_number(hash, st.st_ino);
    add_time(hash, st.st_mtim);
    add_time(hash, st.st_ctim);
}

// Hashes the listed entries of the directory at path, each directory's before its
// subdirectories'.
void hash_directory(PayloadHash& hash,
                    const std::map<std::string, std::vector<ListedEntry>>& listed,
                    const std::string& path, const std::string& prefix) {
    for (const ListedEntry& entry : listed.at(path)) {
        add_entry(hash, prefix + entry.name, entry.st);
        // Descends right after the directory's own entry: a, a/x, then b. The joined path must be
        // a key of listed, or at() throws.
        if (S_ISDIR(entry.st.st_mode))
            hash_directory(hash, listed, join_path(path, entry.name), prefix + entry.name + "/");
    }
}

} // namespace

std::string tree_digest(const std::vector<std::string>& roots) {
    std::vector<std::string> directories;
    std::vector<struct stat> root_stats;
    for (const std::string& root : roots) {
        struct stat st;
        // stat follows links, so a root that links to a directory is walked as that directory.
        if (stat(root.c_str(), &st) != 0)
            throw PackError(root, error_text(errno));
        root_stats.push_back(st);
        if (S_ISDIR(st.st_mode))
            directories.push_back(root);
    }
    std::map<std::string, std::vector<ListedEntry>> listed = list_directories(directories);
    PayloadHash hash;
    for (size_t i = 0; i < roots.size(); i++) {
        // A root that is a file stands for itself.
        add_entry(hash, "", entry_stat(root_stats[i]));
        if (S_ISDIR(root_stats[i].st_mode))
            hash_directory(hash, listed, roots[i], "");
    }
    std::string hex;
    char digits[3];
    for (unsigned char byte : hash.digest()) {
        snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}
