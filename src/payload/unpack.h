#pragma once

// Unpacking: the check of a payload's entries before anything is written, the unpack
// directory, and the writing of the entries below it.

#include <stddef.h>
#include <stdint.h>

#include "payload/entry_reader.h"

/// Most directories remembered as known to exist.
constexpr int DIRECTORY_CACHE_CAPACITY = 1024;
/// Largest piece of file data written in one call.
constexpr size_t COPY_CHUNK_SIZE = 32768;

/// What check_payload found: the number of entries, the bytes their names take with a
/// NUL each, the length of the longest name, and the first entry's name (the program
/// that runs), which points into the payload.
struct PayloadSummary {
    uint64_t entries;
    size_t name_bytes;
    size_t longest_name;
    const char* first_name;
};

/// What check_payload says of a payload.
enum class PayloadCheck {
    fits,          ///< every entry can be unpacked below the directory
    malformed,     ///< it runs out early, or a name leaves the unpack directory
    path_too_long, ///< an entry's path below the directory would pass 4095 bytes
};

/// Walks every entry from entries on, without writing anything or touching file data,
/// and fills summary. A name that is absolute or holds an empty, "." or ".." component
/// is malformed; so is an entry table whose frames hold data that no entry takes. An
/// entry path counts directory_length bytes, '/', and the name. Prints nothing.
PayloadCheck check_payload(EntryCursor entries, size_t directory_length, PayloadSummary& summary);

/// How unpack_payload ended.
enum class UnpackResult {
    unpacked,      ///< every entry is written
    not_written,   ///< an entry could not be written (reported, unless quiet)
    malformed,     ///< the data of an entry could not be had: a damaged frame
    out_of_memory, ///< the data of an entry could not be had for want of memory
    interrupted,   ///< should_stop said so at an entry's start
};

/// Hands the unpacker the next count bytes (at most COPY_CHUNK_SIZE) of the files' data
/// of a compressed payload; null when they cannot be had, with *why set to malformed or
/// out_of_memory.
using TakeData = const unsigned char* (*)(size_t count, UnpackResult* why);

/// Where and how unpack_payload writes.
struct UnpackTarget {
    const char* directory; ///< for messages: the unpack directory's path
    int directory_fd;      ///< the unpack directory, made by the caller; all is written below it
    /// A copy that later runs trust only while it is the user's alone: its files are
    /// made writable by no one but their owner, whatever the umask, and a file that
    /// cannot be written fails without a message.
    bool kept_copy;
    bool (*should_stop)(); ///< asked before each entry; may be null
};

/// The mode bit that marks an unpack directory as one whose run holds a lock on it
/// while it lives (the sticky bit, which means nothing more on a directory only its
/// owner can write): a directory of the unpack form with this bit whose lock can be
/// taken was left by a run that ended without removing it.
constexpr unsigned LIVE_RUN_MARK = 01000;

/// Makes the unpack directory path, which must be new (one that exists may have been
/// planted by someone else in a shared temporary directory), in a parent that must
/// exist: nothing above it is ever made. Returns its descriptor, opened without
/// following a link, holding an exclusive flock on it, and with the mode 0700 and
/// LIVE_RUN_MARK set only once the lock is held; the caller keeps the descriptor open
/// as long as the run lives. Returns -1 with errno set when it cannot be made, opened or
/// locked (nothing is left made then). Prints nothing.
int make_unpack_directory(const char* path);

/// Writes the entries from entries on below target.directory_fd: regular files with
/// their data (from each entry of a raw blob, or from take_data for a compressed one),
/// executable bits by executable_mode, symbolic links, and the directories they need,
/// each 0700; a file or link of an earlier entry's name is replaced, never written
/// through, and an entry below an earlier entry's file or link fails as one that cannot
/// be opened. Returns how it ended; what was written stays for the caller to remove. A
/// file that cannot be opened or a link that cannot be made is reported as "Error,
/// failed to open '<path>' for writing.", a write or close that fails as "Error,
/// couldn't unpack file to target path.: <reason>", both on standard error; the execute
/// bits that cannot be read or set as "fstat" or "fchmod" with the reason, and the
/// unpacking goes on.
UnpackResult unpack_payload(const UnpackTarget& target, EntryCursor entries, TakeData take_data);
