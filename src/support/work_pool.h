#pragma once

// A pool of worker threads on which the launcher spreads the writing and the removal of
// a tree: the caller's thread works beside them, and the batches run one at a time.

#include <stdint.h>

/// Most threads of the pool, the caller's included. Beyond 8 the writing of a tree
/// gains nothing on the machines measured: the file system's own locks serialise it.
constexpr int MOST_POOL_THREADS = 8;

/// Starts the pool with up to wanted threads, the caller's included (wanted is capped at
/// MOST_POOL_THREADS): wanted - 1 helpers, each with every signal blocked. Returns the
/// number of threads that will run tasks, at least 1: a helper that cannot be started
/// (RLIMIT_NPROC, no memory) leaves its share to the others. Prints nothing.
int start_pool(int wanted);

/// Runs run(task, thread, context) for every task below count, each once, on the pool's
/// threads and the caller's (thread is 0 on the caller's, 1.. on the helpers); the tasks
/// are taken in index order. Returns once every task has returned.
void run_on_pool(void (*run)(uint64_t task, int thread, void* context), void* context,
                 uint64_t count);

/// Ends and joins every helper; once it returns no helper exists, and their stacks are
/// given back.
void stop_pool();
