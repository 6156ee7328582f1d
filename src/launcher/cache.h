#pragma once

// The copy of the payload that a launcher packed with --cache keeps between runs, in
// {CACHE_DIR}/onefile/<program>-<hash>: a protocol of directories, with no unpacking in
// it. The launcher's road opens the cache, takes a whole copy or none, or writes a
// staging directory and publishes it; every step says how it went, and the road decides
// what follows.

#include "payload/entry_reader.h"
#include "payload/unpack.h"

/// Opens {CACHE_DIR}/onefile for the payload that check_payload summed up in summary,
/// making what is missing of the two where the whole path is trusted. Returns false when
/// no cache can be used: a stub not filled in, no home directory, a path that fails the
/// trust rules or lies on a noexec file system, or one too long for the payload's names.
/// Prints nothing.
bool open_cache(const PayloadSummary& summary);

/// What find_whole_copy found.
enum class CopyFound {
    running,   ///< a whole copy, held with a shared lock until the launcher ends
    none,      ///< none whole there (a damaged one is removed when no launcher holds it)
    uncertain, ///< one that could not be checked (no memory): it stays, and none is used
};

/// Looks for the copy of this payload and checks it against the entries from entries on.
CopyFound find_whole_copy(EntryCursor entries, const PayloadSummary& summary);

/// The copy's directory, which a run that found or published one runs its program in.
const char* copy_directory();

/// The cache's directory ({CACHE_DIR}/onefile, without links), for messages.
const char* cache_directory();

/// Makes a new staging directory, held with an exclusive lock while it is written.
/// Returns its descriptor; -1 when none can be made (or its paths would not fit).
int begin_staging();

/// The staging directory's path, once begin_staging has made it.
const char* staging_directory();

/// How publish_staging ended.
enum class Published {
    published,    ///< renamed into the copy's place: the run runs the copy, which stays
    other_taken,  ///< another run published first: the run runs that copy
    kept_private, ///< neither: the staging directory serves this run alone
};

/// Renames the complete staging directory into the copy's place, or takes the whole copy
/// that another run published first (checked against the entries from entries on).
Published publish_staging(EntryCursor entries, const PayloadSummary& summary);

/// Removes the staging directory and lets go of it.
void abandon_staging();

/// After the run: when it published a copy, removes the copies of other payloads of the
/// same program that were last used more than a day ago and that no launcher holds, and
/// the staging and discarded directories of runs that have ended. Prints nothing; what
/// cannot be removed stays.
void clean_cache();

/// The cache's steps, for a stub that carries the cache (see LauncherFeatures): taken
/// through this table, so that a stub without the cache links none of its code.
struct CacheFunctions {
    bool (*open)(const PayloadSummary& summary);
    CopyFound (*find_whole_copy)(EntryCursor entries, const PayloadSummary& summary);
    const char* (*copy_directory)();
    const char* (*cache_directory)();
    int (*begin_staging)();
    const char* (*staging_directory)();
    Published (*publish_staging)(EntryCursor entries, const PayloadSummary& summary);
    void (*abandon_staging)();
    void (*clean)();
};

extern const CacheFunctions CACHE_FUNCTIONS;
