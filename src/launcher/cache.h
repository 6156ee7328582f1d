#pragma once

// The copy of the payload that a launcher packed with --cache keeps between runs, in
// {CACHE_DIR}/onefile/<program>-<hash>: found and checked, or unpacked into a staging
// directory beside it and renamed into place once complete.

#include "payload/unpack.h"

/// Unpacks the entries from the cursor below a directory; unpack_payload or a decoder's
/// counterpart.
using UnpackFunction = bool (*)(const char* directory, void (*at_entry_boundary)());

/// Makes the kept copy ready to run, the cursor standing on the first entry, the
/// termination handler installed and summary what check_payload found. Returns the path
/// of the first entry in it: a copy found whole, or one unpacked now (by unpack, without
/// a message for a file that cannot be written), which is then kept. While it is
/// written, and when another run's copy took its place first, the termination sequence
/// removes this run's staging directory; a published copy it never removes. Returns
/// null, with the cursor put back by reopen_payload where it was moved and nothing of
/// the attempt left, when no copy can be used: no usable cache directory, paths too
/// long, or a copy that cannot be written; the run then unpacks into its own directory.
/// A payload found malformed ends the run with exit code 2 (end_run_without_child).
const char* prepare_cached_copy(UnpackFunction unpack, void (*reopen_payload)(),
                                const PayloadSummary& summary);

/// After the run: when it published a copy, removes the copies of other payloads of the
/// same program that were last used more than a day ago and that no launcher holds, and
/// the staging and discarded directories of runs that have ended. Prints nothing;
/// what cannot be removed stays.
void clean_cached_copies();
