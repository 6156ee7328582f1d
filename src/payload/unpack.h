#pragma once

#include <stddef.h>
#include <stdint.h>

/// Most directories remembered as known to exist.
constexpr int DIRECTORY_CACHE_CAPACITY = 1024;
/// Largest piece of file data written in one call.
constexpr size_t COPY_CHUNK_SIZE = 32768;

/// What check_payload found: the number of entries, the bytes their names take with a
/// NUL each, and the length of the longest name.
struct PayloadSummary {
    uint64_t entries;
    size_t name_bytes;
    size_t longest_name;
};

/// Walks every payload entry from the cursor without writing anything or touching file
/// data, then puts the cursor back. Returns, with what it found, when every entry can be
/// unpacked below unpack_directory. A blob that runs out early, or a name that is
/// absolute or holds an empty, "." or ".." component, ends the launcher with "Error,
/// attached data is malformed." and exit code 2; an entry path longer than 4095 bytes is
/// a fail-fast stop.
PayloadSummary check_payload(const char* unpack_directory);

/// Writes every payload entry from the cursor below unpack_directory, which this call
/// must create itself. at_entry_boundary (may be null) runs before each entry, so a
/// termination request can end the run between two entries. Returns true once the end
/// marker is read; false when an entry cannot be written, after its message has been
/// written to standard error. What was written stays for the caller to remove. A blob
/// that check_payload did not accept may end the launcher as that call does.
bool unpack_payload(const char* unpack_directory, void (*at_entry_boundary)());

/// Prepares the next unpack_payload, forgetting what an earlier one did (the program
/// path, the directories it knows, the directory it made). With made_directory null that
/// call makes its unpack directory itself; otherwise it writes into made_directory, an
/// empty directory that the caller has made and holds open at made_directory_fd, which
/// then counts as made by this run; everything below it is then written through that
/// descriptor, never looked up by its whole path.
/// With kept_copy the tree is a copy that later runs trust only while it is the user's
/// alone: its files are made writable by no one but their owner, whatever the umask, and
/// a file that cannot be written fails the call without a message. Only needed before a
/// second unpack_payload, or for either option.
void start_unpack(const char* made_directory, int made_directory_fd, bool kept_copy);

/// Returns true once unpack_payload has made the unpack directory itself; false before,
/// and when the directory could not be made (a directory of that name that another
/// process made is not this run's).
bool unpack_directory_made();

/// Returns the full path of the first entry, or "" while no entry has been unpacked.
const char* child_program_path();

/// Returns true when path is known, exists (as anything) or has been made with mode
/// 0700; false when mkdir fails. Prints nothing.
bool ensure_directory(const char* path);

/// Makes every missing directory above path, top-down, each with mode 0700. A path of
/// PATH_BUFFER_SIZE bytes or more is a fail-fast stop. Reports nothing: a directory
/// that cannot be made shows up when its entry cannot be opened.
void create_parent_directories(const char* path);
