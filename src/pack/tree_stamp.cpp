#include "pack/tree_stamp.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "pack/content_hash.h"
#include "pack/pack_error.h"

namespace {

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

struct Listed {
    std::string name;
    struct stat st;
};

// The entries of every directory below the roots, examined on several threads: the
// cost of a stamp is that of examining each entry, which the kernel does in parallel.
// A worker takes a directory, reads it, examines its entries through its descriptor,
// closes it and queues the directories among them, so open descriptors do not grow with
// the depth of the tree.
class DirectoryLister {
  public:
    void add(const std::string& path) {
        std::lock_guard lock(mutex_);
        queue_.push_back(path);
        pending_++;
    }

    // Lists everything reachable from what was added; returns the entries of each
    // directory, by path. Throws the first failure.
    std::map<std::string, std::vector<Listed>> run() {
        unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        {
            std::vector<std::jthread> workers;
            for (unsigned i = 0; i < threads; i++)
                workers.emplace_back([this] { work(); });
        }
        if (failure_)
            std::rethrow_exception(failure_);
        return std::move(listed_);
    }

  private:
    void work() {
        for (;;) {
            std::string path;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || pending_ == 0; });
                if (queue_.empty())
                    return;
                path = std::move(queue_.back());
                queue_.pop_back();
            }
            std::vector<Listed> entries;
            try {
                entries = list(path);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_)
                    failure_ = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            // After a failure nothing more is queued, so that the workers end soon.
            if (!failure_)
                for (const Listed& entry : entries)
                    if (S_ISDIR(entry.st.st_mode)) {
                        queue_.push_back(path + "/" + entry.name);
                        pending_++;
                    }
            listed_.emplace(std::move(path), std::move(entries));
            pending_--;
            ready_.notify_all();
        }
    }

    static std::vector<Listed> list(const std::string& path) {
        std::vector<Listed> entries;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
        if (!dir)
            throw PackError(path, error_text(errno));
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0)
                    throw PackError(path, error_text(errno));
                break;
            }
            Listed listed{entry->d_name, {}};
            if (listed.name == "." || listed.name == "..")
                continue;
            if (fstatat(dirfd(dir.get()), listed.name.c_str(), &listed.st, AT_SYMLINK_NOFOLLOW) !=
                0)
                throw PackError(path + "/" + listed.name, error_text(errno));
            entries.push_back(std::move(listed));
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Listed& a, const Listed& b) { return a.name < b.name; });
        return entries;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> queue_;
    size_t pending_ = 0; ///< directories queued or being listed
    std::map<std::string, std::vector<Listed>> listed_;
    std::exception_ptr failure_;
};

void add_entry(PayloadHash& hash, const std::string& relative, const struct stat& st) {
    // The name with its terminating NUL, so that no two sequences of names hash alike.
    hash.update({reinterpret_cast<const unsigned char*>(relative.c_str()), relative.size() + 1});
    add_number(hash, st.st_mode);
    add_number(hash, static_cast<uint64_t>(st.st_size));
    add_number(hash, st.st_dev);
    add_number(hash, st.st_ino);
    add_time(hash, st.st_mtim);
    add_time(hash, st.st_ctim);
}

// Hashes the listed entries of the directory at path, each directory's before its
// subdirectories'.
void hash_directory(PayloadHash& hash, const std::map<std::string, std::vector<Listed>>& listed,
                    const std::string& path, const std::string& prefix) {
    for (const Listed& entry : listed.at(path)) {
        add_entry(hash, prefix + entry.name, entry.st);
        if (S_ISDIR(entry.st.st_mode))
            hash_directory(hash, listed, path + "/" + entry.name, prefix + entry.name + "/");
    }
}

} // namespace

std::string tree_digest(const std::vector<std::string>& roots) {
    DirectoryLister lister;
    std::vector<struct stat> root_stats;
    for (const std::string& root : roots) {
        struct stat st;
        if (stat(root.c_str(), &st) != 0)
            throw PackError(root, error_text(errno));
        root_stats.push_back(st);
        if (S_ISDIR(st.st_mode))
            lister.add(root);
    }
    std::map<std::string, std::vector<Listed>> listed = lister.run();
    PayloadHash hash;
    for (size_t i = 0; i < roots.size(); i++) {
        // A root that is a file stands for itself.
        add_entry(hash, "", root_stats[i]);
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
