#pragma once

#include <stdint.h>

/// Unpacks a compressed payload below unpack_directory, the payload cursor standing
/// behind its header; at_entry_boundary as for unpack_payload.
using CompressedUnpacker = void (*)(const char* unpack_directory, void (*at_entry_boundary)());

/// Runs the launcher: unpacks the payload into a fresh private directory, runs its
/// first entry as a child with argv (argument 0 replaced by the program path), waits,
/// removes the directory. A compressed payload is unpacked by unpack_compressed; without
/// one (a launcher that carries no decoder) it counts as no payload at all. Returns the
/// exit status; failures it reports end the process with exit code 2, and broken limits
/// end it by a fail-fast stop.
int launcher_main(int argc, char** argv, CompressedUnpacker unpack_compressed);

/// Sets the environment variable name to value in decimal ("%ld"), replacing any
/// earlier value. The outcome is not examined.
void set_env_number(const char* name, int64_t value);
