#include "support/work_pool.h"

#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/threads.h"

// The helpers sleep between batches on a futex, the batch's number, and the caller sleeps
// on another, the count of helpers still working; a batch's tasks are handed out by an
// atomic counter, so taking a task costs no lock. Futexes rather than a condition
// variable: the pool is the only user of one in a launcher of raw payloads, and its
// code would be most of the pool's size.

// The futex operations, as the kernel numbers them (the C library has no header of them).
constexpr int FUTEX_WAIT_PRIVATE_OPERATION = 128;
constexpr int FUTEX_WAKE_PRIVATE_OPERATION = 129;

constexpr size_t HELPER_STACK_SIZE = 256 * 1024;

static pthread_t helpers[MOST_POOL_THREADS - 1];
static int helper_count;

static int batch_number; // counts the batches; a helper runs each one once
static int helpers_working;
static bool stopping;

static void (*batch_run)(uint64_t, int, void*);
static void* batch_context;
static uint64_t batch_count;
static uint64_t next_task;

// Sleeps while *word holds value; a wake or a change of value ends the sleep.
static void wait_while(int* word, int value) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE_OPERATION, value, nullptr, nullptr, 0);
}

static void wake_all(int* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE_OPERATION, INT_MAX, nullptr, nullptr, 0);
}

static void take_tasks(int thread) {
    for (;;) {
        uint64_t task = __atomic_fetch_add(&next_task, 1, __ATOMIC_RELAXED);
        if (task >= batch_count)
            return;
        batch_run(task, thread, batch_context);
    }
}

static void* run_helper(void* argument) {
    int thread = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    int done = 0;
    for (;;) {
        int number;
        while ((number = __atomic_load_n(&batch_number, __ATOMIC_ACQUIRE)) == done)
            wait_while(&batch_number, done);
        if (__atomic_load_n(&stopping, __ATOMIC_ACQUIRE))
            return nullptr;
        done = number;
        take_tasks(thread);
        if (__atomic_sub_fetch(&helpers_working, 1, __ATOMIC_ACQ_REL) == 0)
            wake_all(&helpers_working);
    }
}

int start_pool(int wanted) {
    if (wanted > MOST_POOL_THREADS)
        wanted = MOST_POOL_THREADS;
    stopping = false;
    batch_number = 0;
    helper_count = 0;
    if (wanted < 2)
        return 1;
    void* numbers[MOST_POOL_THREADS - 1];
    for (int i = 0; i < wanted - 1; i++)
        numbers[i] = reinterpret_cast<void*>(static_cast<intptr_t>(i + 1));
    // A helper that did not start leaves a gap in the numbers of those that did; the
    // numbers only choose each thread's own buffers, so a gap costs nothing.
    helper_count =
        start_helper_threads(helpers, wanted - 1, HELPER_STACK_SIZE, run_helper, numbers);
    return helper_count + 1;
}

void run_on_pool(void (*run)(uint64_t, int, void*), void* context, uint64_t count) {
    batch_run = run;
    batch_context = context;
    batch_count = count;
    next_task = 0;
    __atomic_store_n(&helpers_working, helper_count, __ATOMIC_RELAXED);
    // The release publishes the batch to the helpers that see the new number.
    __atomic_add_fetch(&batch_number, 1, __ATOMIC_RELEASE);
    wake_all(&batch_number);
    take_tasks(0);
    int working;
    while ((working = __atomic_load_n(&helpers_working, __ATOMIC_ACQUIRE)) != 0)
        wait_while(&helpers_working, working);
}

void stop_pool() {
    __atomic_store_n(&stopping, true, __ATOMIC_RELEASE);
    __atomic_add_fetch(&batch_number, 1, __ATOMIC_RELEASE);
    wake_all(&batch_number);
    for (int i = 0; i < helper_count; i++)
        pthread_join(helpers[i], nullptr);
    helper_count = 0;
}
