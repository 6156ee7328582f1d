#pragma once

// The launcher's helper threads, which decode frames or check a kept copy while its own
// thread goes on.

#include <pthread.h>
#include <stddef.h>

/// Starts up to count threads, the i-th running run(arguments[i]) (run(nullptr) for each
/// when arguments is null), each with a stack of stack_size bytes and every signal
/// blocked, so that the termination signals reach the launcher's own thread, where its
/// handler acts on them. Stores the handles of the threads that started in threads, from
/// the first on, and returns how many started: one that cannot be started leaves its
/// share of the work to the others. The caller's signal mask is as it was on return.
int start_helper_threads(pthread_t* threads, int count, size_t stack_size, void* (*run)(void*),
                         void* const* arguments);

/// Returns the number of cores the process may run on (its affinity mask), at least 1.
int usable_cores();
