#include "support/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The threads of this process, as the kernel counts them.
int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return -1;
}

// Waits, a bounded time, until the kernel counts count threads, and returns the last
// count: a joined thread has finished with its stack and its tid, but the kernel counts
// it until it has ended entirely, a moment later.
int thread_count_once_ended(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int seen = thread_count();
    while (seen != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen = thread_count();
    }
    return seen;
}

struct Tally {
    std::vector<std::atomic<int>> runs;
    std::atomic<int> highest_thread{-1};
    explicit Tally(size_t count) : runs(count) {}
};

void count_run(uint64_t task, int thread, void* context) {
    auto* tally = static_cast<Tally*>(context);
    tally->runs[task]++;
    int seen = tally->highest_thread.load();
    while (thread > seen && !tally->highest_thread.compare_exchange_weak(seen, thread)) {
    }
}

// Every task of every batch runs exactly once, on the threads that the pool said it has,
// and once the pool stops no thread of it is left.
TEST(WorkPoolTest, EveryTaskRunsOnceOnThePoolsThreadsAndNoneIsLeft) {
    int before = thread_count();
    for (int wanted : {1, 2, 8, 20}) {
        SCOPED_TRACE(wanted);
        int threads = start_pool(wanted);
        EXPECT_EQ(threads, std::min(wanted, MOST_POOL_THREADS));
        EXPECT_EQ(thread_count(), before + threads - 1);
        for (uint64_t count : {0ul, 1ul, 7ul, 10000ul}) {
            Tally tally(count);
            run_on_pool(count_run, &tally, count);
            for (uint64_t task = 0; task < count; task++)
                ASSERT_EQ(tally.runs[task].load(), 1) << "task " << task << " of " << count;
            EXPECT_LT(tally.highest_thread.load(), threads);
        }
        stop_pool();
        EXPECT_EQ(thread_count_once_ended(before), before);
    }
}

} // namespace
