#pragma once

// Unpacking and removing a tree on all the cores the launcher may use. The entries are
// planned first (each directory of the tree once, the files in tasks), the directories
// made level by level, then the files written by a pool of threads; the result is the
// tree that unpack_payload writes, with the messages it prints, for the first failing
// entry in entry order. The pool ends before this returns: no thread is left when the
// child starts.

#include <stdint.h>

#include "payload/entry_reader.h"
#include "payload/unpack.h"

/// The data frames of a compressed payload, as the parallel unpacker takes them: frame
/// k holds the files' data from start(k) on, size(k) bytes of it.
struct FrameSource {
    uint64_t count;
    size_t largest; ///< the most bytes one frame decodes to
    uint64_t (*start)(uint64_t k);
    uint64_t (*size)(uint64_t k);
    /// Decodes frame k into buffer (largest bytes) with the decoder of the pool thread
    /// thread; returns unpacked, or malformed (a damaged frame) or out_of_memory (no
    /// decoder could be had).
    UnpackResult (*decode)(uint64_t k, unsigned char* buffer, int thread);
    /// Gives back the decoders' memory, once the writing is over.
    void (*release)();
    /// write_frame_on_pool: named by the decoder, so that a launcher of raw payloads
    /// carries none of its code.
    void (*write)(uint64_t k, int thread);
};

/// Decodes frame k of the payload that unpack_in_parallel unpacks, on pool thread
/// thread, and writes the files it holds and its pieces of the files that lie in several
/// frames (or leaves a piece to the thread that writes that file already). A failure is
/// noted on the entry that needs the frame, for unpack_in_parallel to report.
void write_frame_on_pool(uint64_t k, int thread);

/// Unpacks entries (checked by check_payload into summary) below target on several
/// threads, from a raw blob's data or from frames (null for a raw blob). Returns false,
/// having written nothing, when that does not apply: a single usable core, a blob whose
/// names are not in the order onefile writes them (sorted after the first, none
/// repeated, none below a file or link), or no memory for the plan. Returns false too
/// when an entry failed, with what was written taken away again and nothing reported.
/// The caller then unpacks with unpack_payload. Otherwise returns true with result set
/// as unpack_payload would set it, and with what was written left for the caller to
/// remove. Where the tree cannot be taken away (a kernel without openat2), a failure is
/// reported for the first failing entry in entry order.
bool unpack_in_parallel(const UnpackTarget& target, EntryCursor entries,
                        const PayloadSummary& summary, const FrameSource* frames,
                        UnpackResult& result);

/// Removes, on several threads, the tree that the last unpack_in_parallel wrote into its
/// own directory (not a kept copy), open at directory_fd, from its list of entries: the
/// files and links of each directory from a descriptor of it opened without following a
/// link or entering another file system, then the directories, deepest first. What it
/// cannot remove (what the application added, a mount point, a directory replaced by a
/// link, which is removed as a link) stays for remove_tree. Does nothing when no such tree
/// was written, on a kernel without openat2, or when path no longer names that directory
/// (the application moved it away and may have put a link in its place: remove_tree
/// removes the link, and what it led to stays).
void remove_in_parallel(const char* path, int directory_fd);
