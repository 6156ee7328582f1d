/*
 * Reads the target of /proc/self/exe into a static buffer and derives the kept copies from it on
 * request. An empty first byte marks a buffer as not filled yet, so later requests return the
 * stored text without another system call. The scratch buffer is only handed out here; its callers
 * fill it.
 */
#include "support/program_path.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/fail_fast.h"

static char program_path[PATH_BUFFER_SIZE];
static char unresolved_copy[PROGRAM_PATH_COPY_SIZE];
static char resolved_copy[PROGRAM_PATH_COPY_SIZE];
static char scratch_copy[PROGRAM_PATH_COPY_SIZE];

const char* try_load_program_path() {
    if (program_path[0] != '\0')
        return program_path;
    memset(program_path, 0, sizeof program_path);
    // readlink writes no terminator; the zero fill and the one byte of room kept
    // back supply it, also for a target that uses all 4095 bytes.
    if (readlink("/proc/self/exe", program_path, sizeof program_path - 1) < 0)
        return nullptr;
    return program_path;
}

const char* load_program_path() {
    const char* path = try_load_program_path();
    if (path == nullptr)
        fail_fast();
    return path;
}

const char* get_program_path(bool resolve) {
    char* copy = resolve ? resolved_copy : unresolved_copy;
    if (copy[0] != '\0')
        return copy;
    copy_bounded(copy, load_program_path(), PROGRAM_PATH_COPY_SIZE);
    // realpath may not write over its own input, so the result goes to a separate buffer first and
    // then replaces the unresolved text in copy.
    if (resolve) {
        char resolved[PATH_BUFFER_SIZE];
        static_assert(PATH_BUFFER_SIZE >= PATH_MAX, "realpath needs PATH_MAX bytes");
        if (realpath(copy, resolved) == nullptr)
            fail_fast();
        copy_bounded(copy, resolved, PROGRAM_PATH_COPY_SIZE);
    }
    return copy;
}

char* program_path_scratch() {
    return scratch_copy;
}
