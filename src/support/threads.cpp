/*
 * Starts groups of threads with every signal blocked and counts the cores open to the process.
 */
#include "support/threads.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

int start_helper_threads(pthread_t* threads, int count, size_t stack_size, void* (*run)(void*),
                         void* const* arguments) {
    // A thread starts with the mask of the thread that creates it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    int started = 0;
    for (int i = 0; i < count; i++) {
        void* argument = arguments != nullptr ? arguments[i] : nullptr;
        // The slot is started, not i, so handles stay contiguous: if the second of three threads
        // fails, the third is stored in threads[1], still runs with arguments[2], and 2 is
        // returned.
        if (pthread_create(&threads[started], &attributes, run, argument) == 0)
            started++;
    }
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

int usable_cores() {
    cpu_set_t allowed;
    long cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                     ? CPU_COUNT(&allowed)
                     : sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell; that becomes 1 here.
    return cores < 1 ? 1 : static_cast<int>(cores);
}
