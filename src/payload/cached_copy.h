#pragma once

// Copies of a payload that a launcher keeps between runs: the check that one is still
// whole before it is run.

#include "payload/unpack.h"

/// What check_copy found.
enum class CopyCheck {
    whole,       ///< every entry is there as the payload has it, and the user's alone
    damaged,     ///< an entry is missing, of another kind or size, or not the user's alone
    not_checked, ///< the memory to list the entries could not be had
};

/// Walks the entries from entries on, the ones that check_payload summed up in summary.
/// Finds the copy whole when each one is present below the directory copy_fd with its
/// kind and, for a file, its size and (where the entry asks for it) owner execute
/// permission, for a link the length of its target; each entry, and each directory of
/// the copy, owned by the effective user, a file or directory writable by no one else.
/// Looked up without following any link on the way, on up to 8 threads for a large
/// payload. Prints nothing.
CopyCheck check_copy(int copy_fd, EntryCursor entries, const PayloadSummary& summary);
