#pragma once

// Removal of the unpack directories that runs left behind when they ended without
// their own clean-up (SIGKILL, a crash, a power loss with a temporary directory on
// disk). A run's directory carries LIVE_RUN_MARK and its lock for as long as it lives
// (payload/unpack.h), so a directory with the mark whose lock can be taken is a dead
// run's.

/// Most directories of dead runs that one run removes; a later run goes on with the rest.
constexpr int RECLAIM_DIRECTORY_CAP = 16;

/// Returns true when name has exactly the form of an unpack directory's name:
/// "onefile_", one or more digits, "_", six digits, "_", and eleven characters of the
/// random token's alphabet (letters, digits, '-' and '_').
bool is_unpack_directory_name(const char* name);

/// Removes up to cap directories of dead runs from tmp_directory: those whose name has
/// the unpack form (other than own_name, when not null), that are directories (not
/// links) of the running user on tmp_directory's own file system, that carry
/// LIVE_RUN_MARK and whose lock is taken without waiting. Each is removed by
/// remove_tree_until (no link followed, no other file system entered) while its lock is
/// held. should_stop (when not null) is asked before each entry and each removal's
/// step; when it says so the work ends there. Returns how many it removed whole; 0 when
/// tmp_directory cannot be read. Prints nothing.
int reclaim_dead_runs(const char* tmp_directory, const char* own_name, int cap,
                      bool (*should_stop)());

/// Starts reclaim_dead_runs on the directory that holds unpack_directory (the run's own
/// directory, whose name is left out), with RECLAIM_DIRECTORY_CAP, on a helper thread
/// with every signal blocked. A thread that cannot be started reclaims nothing. Prints
/// nothing.
void start_reclaiming(const char* unpack_directory);

/// Stops the work that start_reclaiming began, at its next entry, and waits for its
/// thread: a removal that is cut short keeps its mark and is finished by a later run.
/// Does nothing when no work was started.
void stop_reclaiming();
