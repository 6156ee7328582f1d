/*
 * Thin wrappers over the C library's environment calls and errno, keeping no state of their own.
 */
#include "support/environment.h"

#include <errno.h>
#include <stdlib.h>

const char* get_env_var(const char* name) {
    return getenv(name);
}

int set_env_var(const char* name, const char* value) {
    return setenv(name, value, 1);
}

int unset_env_var(const char* name) {
    return unsetenv(name);
}

int last_error() {
    return errno;
}
