#pragma once

// Copies of a payload that a launcher keeps between runs: the check that one is still
// whole before it is run.

#include "payload/unpack.h"

/// Walks every payload entry from the cursor, the entries that check_payload summed up
/// in summary, and puts the cursor back. Returns true when each one is present below the
/// directory copy_fd with its kind and, for a file, its size and (where the entry asks
/// for it) owner execute permission, for a link the length of its target; looked up
/// without following any link on the way, on up to 8 threads for a large payload.
/// Returns false when one is not, or when the memory to list the entries cannot be had;
/// prints nothing.
bool is_whole_copy(int copy_fd, const PayloadSummary& summary);

/// Copies the name of the entry at the cursor into out (ENTRY_NAME_SIZE bytes) and puts
/// the cursor back; "" at the end marker.
void read_entry_name(char* out);
