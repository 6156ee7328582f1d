#include "support/path_text.h"

#include <libgen.h>
#include <stdint.h>

#include "support/bounded.h"
#include "support/program_path.h"

void normalize_slashes(char* path) {
    char* write = path;
    for (const char* read = path; *read != '\0'; read++) {
        if (*read == '/' && read[1] == '/')
            continue;
        *write++ = *read;
    }
    *write = '\0';
}

const char* get_directory_part(const char* path) {
    char* scratch = program_path_scratch();
    // A path already inside the scratch buffer is worked on where it is: copying it
    // to the start of the buffer would be an overlapping copy.
    uintptr_t start = reinterpret_cast<uintptr_t>(scratch);
    uintptr_t at = reinterpret_cast<uintptr_t>(path);
    char* work = scratch;
    if (at >= start && at < start + PROGRAM_PATH_COPY_SIZE)
        work = scratch + (at - start);
    else
        copy_bounded(scratch, path, PROGRAM_PATH_COPY_SIZE);
    return dirname(work);
}
