#pragma once

#include <stdint.h>

/// Runs the launcher: unpacks the payload into a fresh private directory, runs its
/// first entry as a child with argv (argument 0 replaced by the program path), waits,
/// removes the directory. Returns the exit status; failures it reports end the process
/// with exit code 2, and broken limits end it by a fail-fast stop.
int launcher_main(int argc, char** argv);

/// Sets the environment variable name to value in decimal ("%ld"), replacing any
/// earlier value. The outcome is not examined.
void set_env_number(const char* name, int64_t value);
