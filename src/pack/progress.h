#pragma once

// The progress of a pack on a terminal: after about a second, one line on standard
// error, rewritten in place a few times a second, says how many files and bytes of the
// tree are done and, for a compressed payload, the ratio so far; a summary line ends it.
// Nothing is shown when standard error is not a terminal.

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class Progress {
  public:
    /// Starts showing the progress of a pack of files files and bytes bytes into the
    /// file open at out_fd, when shown is true and standard error is a terminal; with
    /// compressed, the line gives the ratio of bytes read to bytes written. Prints
    /// nothing yet.
    Progress(bool shown, uint64_t files, uint64_t bytes, bool compressed, int out_fd);
    /// Stops; a line still shown is cleared, so that an error starts a line of its own.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// Counts bytes read of the current file. Any thread may call it.
    void add_bytes(uint64_t count) {
        bytes_done_.fetch_add(count, std::memory_order_relaxed);
    }
    /// Counts a file done.
    void add_file() {
        files_done_.fetch_add(1, std::memory_order_relaxed);
    }
    /// Stops and, when the line was shown, replaces it with the summary of the pack.
    void finish();

  private:
    void show(bool final);
    void run();
    void stop();

    bool shown_;
    uint64_t files_;
    uint64_t bytes_;
    bool compressed_;
    int out_fd_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<uint64_t> files_done_{0};
    std::atomic<uint64_t> bytes_done_{0};
    bool line_shown_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread ticker_;
};
