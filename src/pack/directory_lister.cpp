/*
 * Lists directory trees with a pool of worker threads that share one queue. A worker takes a path,
 * reads that directory without holding the lock, then under the lock stores the result and queues
 * the subdirectories it found. A count of unfinished directories tells the workers when to stop,
 * and the first exception is kept and rethrown to the caller after they have ended.
 */
#include "pack/directory_lister.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "pack/pack_error.h"

namespace {

// At most this many workers: beyond it the kernel's lookups contend more than they gain.
constexpr unsigned MAX_LISTING_THREADS = 8;

class DirectoryLister {
  public:
    explicit DirectoryLister(const std::vector<std::string>& roots) {
        for (const std::string& root : roots)
            queue_.push_back(root);
        pending_ = queue_.size();
    }

    // Lists everything reachable from the roots. Throws the first failure.
    std::map<std::string, std::vector<ListedEntry>> run() {
        // hardware_concurrency may return 0 when the number is unknown; the clamp still gives one
        // worker.
        unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_LISTING_THREADS);
        {
            // A jthread joins in its destructor, so the workers have ended when this block is
            // left. Only then may failure_ and listed_ be used without the lock.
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
                // An empty queue alone is not the end, since a directory still being listed may
                // add to it.
                ready_.wait(lock, [this] { return !queue_.empty() || pending_ == 0; });
                if (queue_.empty())
                    return;
                path = std::move(queue_.back());
                queue_.pop_back();
            }
            std::vector<ListedEntry> entries;
            try {
                entries = list(path);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_)
                    failure_ = std::current_exception();
            }
            // Children are counted before their parent is taken off, so pending_ cannot reach 0
            // too early: a lone root with two subdirectories takes it from 1 to 3, then to 2. A
            // failed directory comes through here too, or the other workers would wait forever.
            std::lock_guard lock(mutex_);
            // After a failure nothing more is queued, so that the workers end soon.
            if (!failure_)
                for (const ListedEntry& entry : entries)
                    if (S_ISDIR(entry.st.st_mode)) {
                        queue_.push_back(join_path(path, entry.name));
                        pending_++;
                    }
            listed_.emplace(std::move(path), std::move(entries));
            pending_--;
            ready_.notify_all();
        }
    }

    static std::vector<ListedEntry> list(const std::string& path) {
        std::vector<ListedEntry> entries;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
        if (!dir)
            throw PackError(path, error_text(errno));
        for (;;) {
            // readdir returns null both at the end and on failure; only errno, cleared beforehand,
            // tells them apart.
            errno = 0;
            const dirent* entry = readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0)
                    throw PackError(path, error_text(errno));
                break;
            }
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st;
            // A link is examined itself, not its target, so a link to a directory is not descended
            // into.
            if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                throw PackError(join_path(path, name), error_text(errno));
            entries.push_back({std::move(name), entry_stat(st)});
        }
        std::sort(entries.begin(), entries.end(),
                  [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
        return entries;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> queue_;
    size_t pending_ = 0; ///< directories queued or being listed
    std::map<std::string, std::vector<ListedEntry>> listed_;
    std::exception_ptr failure_;
};

} // namespace

EntryStat entry_stat(const struct stat& st) {
    // The values are matched by position and must follow the order of EntryStat's fields.
    return {st.st_mode, st.st_size, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

std::string join_path(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

std::map<std::string, std::vector<ListedEntry>>
list_directories(const std::vector<std::string>& roots) {
    return DirectoryLister(roots).run();
}
