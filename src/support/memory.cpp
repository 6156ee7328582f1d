/*
 * Maps private anonymous memory and gives whole pages back to the system with madvise.
 */
#include "support/memory.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

void* map_memory(size_t size) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void release_pages(const void* begin, const void* end) {
    static uintptr_t page_size;
    if (page_size == 0)
        page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // The start rounds up and the end down: with 4096-byte pages, [5000, 13000) gives back only
    // [8192, 12288).
    uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page_size - 1) & ~(page_size - 1);
    uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(page_size - 1);
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}
