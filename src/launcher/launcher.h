#pragma once

#include <stdint.h>

#include "launcher/cache.h"
#include "payload/compressed_unpack.h"

/// What a stub carries beyond the unpacker of raw payloads; a member is null in a stub
/// that lacks it.
struct LauncherFeatures {
    /// The decoder of compressed payloads (payload/compressed_unpack.h).
    PayloadOpen (*open_compressed)(const unsigned char* begin, const unsigned char* end,
                                   EntryCursor& entries);
    UnpackResult (*unpack_compressed)(const UnpackTarget& target, EntryCursor entries,
                                      const PayloadSummary& summary);
    /// The copy kept in the user's cache (launcher/cache.h).
    const CacheFunctions* cache;
};

/// Runs the launcher: unpacks the payload into a fresh private directory, runs its
/// first entry as a child with argv (argument 0 replaced by the program path), waits,
/// removes the directory. A compressed payload is unpacked by features' decoder; without
/// one (a stub that carries no decoder) it counts as no payload at all. With the cache,
/// the copy kept in the user's cache is run where one can be used, and stays. Returns
/// the exit status; failures it reports end the process with exit code 2, a termination
/// request ends it by its signal, and broken limits end it by a fail-fast stop.
int launcher_main(int argc, char** argv, const LauncherFeatures& features);

/// Sets the environment variable name to value in decimal ("%ld"), replacing any
/// earlier value. The outcome is not examined.
void set_env_number(const char* name, int64_t value);
