#pragma once

#include <stdint.h>

#include "launcher/cache.h"

/// What a stub carries beyond the unpacker of raw payloads; a member is null in a stub
/// that lacks it.
struct LauncherFeatures {
    /// Reads a compressed payload's index and entry table, the cursor standing behind
    /// its header, and leaves the cursor on the entry table; false when the memory for
    /// them cannot be had (reported).
    bool (*open_compressed)();
    /// Unpacks the entries of the payload that open_compressed opened, as unpack_payload
    /// unpacks a raw one.
    bool (*unpack_compressed)(const char* unpack_directory, void (*at_entry_boundary)());
    /// Makes the copy of the payload kept in the user's cache ready and returns the path
    /// of its first entry, or null to unpack into the run's own directory
    /// (prepare_cached_copy of launcher/cache.h).
    const char* (*prepare_cached_copy)(UnpackFunction unpack, void (*reopen_payload)(),
                                       const PayloadSummary& summary);
    /// Runs once the child has ended: the clean-up of old copies in the cache.
    void (*clean_cached_copies)();
};

/// Runs the launcher: unpacks the payload into a fresh private directory, runs its
/// first entry as a child with argv (argument 0 replaced by the program path), waits,
/// removes the directory. A compressed payload is unpacked by features' decoder; without
/// one (a stub that carries no decoder) it counts as no payload at all. With the cache
/// features, the copy kept in the user's cache is run where one can be used, and stays.
/// Returns the exit status; failures it reports end the process with exit code 2, and
/// broken limits end it by a fail-fast stop.
int launcher_main(int argc, char** argv, const LauncherFeatures& features);

/// Sets the environment variable name to value in decimal ("%ld"), replacing any
/// earlier value. The outcome is not examined.
void set_env_number(const char* name, int64_t value);
