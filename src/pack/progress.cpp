/*
 * Prints a status line from a thread of its own, while the threads that pack only add to two
 * atomic counters. The printing thread waits on a condition variable, which serves both as its
 * timer and as the signal to stop. finish and the destructor stop and join it before they print,
 * so their output never mixes with a status line. finish leaves a summary; the destructor erases a
 * line that finish did not replace.
 */
#include "pack/progress.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The line comes once the pack has run this long, and changes at most this often.
constexpr auto FIRST_LINE_AFTER = std::chrono::seconds(1);
constexpr auto LINE_INTERVAL = std::chrono::milliseconds(250);

// Returns bytes in megabytes with one decimal: "438.0 MB".
std::string megabytes(uint64_t bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

} // namespace

Progress::Progress(bool shown, uint64_t files, uint64_t bytes, bool compressed, int out_fd)
    : shown_(shown && isatty(STDERR_FILENO) == 1), files_(files), bytes_(bytes),
      compressed_(compressed), out_fd_(out_fd), start_(std::chrono::steady_clock::now()) {
    // Started in the body, once every member that run uses has been initialized.
    if (shown_)
        ticker_ = std::thread([this] { run(); });
}

Progress::~Progress() {
    stop();
    if (line_shown_)
        fputs("\r\033[K", stderr);
}

void Progress::finish() {
    stop();
    if (line_shown_) {
        show(true);
        line_shown_ = false;
    }
}

void Progress::stop() {
    // The thread is not joinable when it was never started or has already been joined, so the
    // destructor can call this again after finish.
    if (!ticker_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the change cannot fall between the ticker's check of
        // stopping_ and its sleep, where the notification would be lost and the join would last
        // until the timeout.
        stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
}

void Progress::run() {
    std::unique_lock lock(mutex_);
    // True means that stopping_ was set within the first second: a short pack shows no line at
    // all.
    if (wake_.wait_for(lock, FIRST_LINE_AFTER, [this] { return stopping_; }))
        return;
    do {
        show(false);
        line_shown_ = true;
    } while (!wake_.wait_for(lock, LINE_INTERVAL, [this] { return stopping_; }));
}

void Progress::show(bool final) {
    uint64_t files = files_done_.load(std::memory_order_relaxed);
    uint64_t bytes = bytes_done_.load(std::memory_order_relaxed);
    std::string line = "onefile: ";
    if (final)
        line += "packed " + std::to_string(files) + " files, " + megabytes(bytes);
    else
        line += std::to_string(files) + " of " + std::to_string(files_) + " files, " +
                megabytes(bytes) + " of " + megabytes(bytes_);
    struct stat st;
    // A size of 0 would make the ratio a division by zero. With 300 MB read and 100 MB written so
    // far, it is 3.00.
    if (compressed_ && fstat(out_fd_, &st) == 0 && st.st_size > 0) {
        uint64_t written = static_cast<uint64_t>(st.st_size);
        double ratio = static_cast<double>(bytes) / static_cast<double>(written);
        char text[64];
        if (final)
            snprintf(text, sizeof text, " into %s, ratio %.2f", megabytes(written).c_str(), ratio);
        else
            snprintf(text, sizeof text, ", ratio %.2f so far", ratio);
        line += text;
    }
    if (final) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, " in %.1f s",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        line += seconds;
    }
    // Carriage return and erase to the end of the line: the line is rewritten in place.
    fprintf(stderr, "\r\033[K%s%s", line.c_str(), final ? "\n" : "");
}
