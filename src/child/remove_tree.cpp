#include "child/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The walk goes through directory descriptors, never through path strings: a
// directory that is swapped for a symbolic link while the walk runs cannot lead it
// out of the tree, since every level is opened relative to the one above it with
// O_NOFOLLOW.
//
// Depth costs no descriptors: the walk holds the top open, and the deepest levels it is
// in, and closes the shallowest of those as it goes deeper. Coming back up to a closed
// level, it opens it again as ".." of the level below, together with the closed levels
// above it for as many places as are free, and goes on only when
// - each step of ".." leads to a directory on the top's file system, and the steps
//   from the level below end at the top itself after exactly as many levels as the walk
//   went down: this alone keeps the walk inside the top, and
// - the directories met on the way are the ones the walk left. Their identities, for
//   any depth, are kept as one sum of a mix of each closed level's depth and inode, which
//   the directories met again must give; a subtree moved elsewhere inside the top does
//   not give it either.
// A subtree that was moved while the walk was in it thus stops the walk where it would
// climb out of it: nothing above is followed, and the walk returns -1.
//
// The walk's state lies on the caller's stack, so that the reclaiming thread and the
// launcher's own thread may remove trees at the same time.
constexpr int DIRECTORY = 1;
constexpr int NOT_A_DIRECTORY = 0;
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The bytes of directory entries read at a time at each level: a few entries of the
// longest names. The walk allocates nothing, so a run whose memory is gone still removes
// its tree.
constexpr size_t ENTRY_BUFFER_SIZE = 1024;

// The levels open at once: the top and the deepest OPEN_LEVELS - 1 below it. Trees
// as deep as that (nearly every one) are walked without a level ever closed.
constexpr long OPEN_LEVELS = 16;
constexpr long DEEP_PLACES = OPEN_LEVELS - 1;

// One directory on the walk's way down.
struct Level {
    int fd;       // -1 while the level is closed
    ino_t inode;  // the directory's identity; every level lies on the top's device
    long got;     // bytes of entries in buffer
    long at;      // where the next entry starts in buffer
    long current; // where the entry last read starts: the directory below, while below it
    // A level opened again reads its entries from the start and passes over those up to
    // the directory below it (sought), which the walk has been through.
    bool seeking;
    ino_t sought;
    alignas(DirectoryRecord) char buffer[ENTRY_BUFFER_SIZE];
};

struct Walk {
    Level levels[OPEN_LEVELS];
    long depth;           // the level being read; the top is 0
    long shallowest_open; // the levels from here down to depth are open, and the top
    uint64_t closed_sum;  // mix_level summed over the closed levels, 1 to shallowest_open - 1
    dev_t device;
    bool (*should_stop)();
};

// The top keeps its place; the levels below it take the other places in turn.
static Level& level_at(Walk& walk, long depth) {
    return walk.levels[depth == 0 ? 0 : 1 + (depth - 1) % DEEP_PLACES];
}

// A level's share of the closed levels' sum: every bit of depth and inode spread over the
// whole word, so that other directories, or the same ones at other depths, sum to
// another value.
static uint64_t mix_level(long depth, ino_t inode) {
    uint64_t mixed =
        static_cast<uint64_t>(inode) + static_cast<uint64_t>(depth) * 0x9e3779b97f4a7c15u;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9u;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebu;
    return mixed ^ (mixed >> 31);
}

static void start_level(Level& level, int fd, ino_t inode, bool seeking, ino_t sought) {
    level.fd = fd;
    level.inode = inode;
    level.got = 0;
    level.at = 0;
    level.current = 0;
    level.seeking = seeking;
    level.sought = sought;
}

// The next entry of the level, read in when the buffer is used up; null at the end of
// the directory or at a read error, which ends the level as its end does.
static const DirectoryRecord* next_entry(Level& level) {
    if (level.at >= level.got) {
        level.got = syscall(SYS_getdents64, level.fd, level.buffer, sizeof level.buffer);
        level.at = 0;
        if (level.got <= 0) {
            level.got = 0;
            return nullptr;
        }
    }
    level.current = level.at;
    const auto* entry = reinterpret_cast<const DirectoryRecord*>(level.buffer + level.at);
    level.at += entry->length;
    return entry;
}

// Tells a directory from anything else without following a link: by the type that the
// directory read reports, which spares one status read per entry, or, where the file
// system does not report it, by the entry's status. Returns -1 when that cannot be read.
static int entry_kind(int directory_fd, const DirectoryRecord* entry) {
    if (entry->type != DT_UNKNOWN)
        return entry->type == DT_DIR ? DIRECTORY : NOT_A_DIRECTORY;
    struct stat status;
    if (fstatat(directory_fd, entry->name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return S_ISDIR(status.st_mode) ? DIRECTORY : NOT_A_DIRECTORY;
}

// Goes down into the directory open at fd. When every place is taken, the shallowest
// open level below the top, whose place the new level takes, is closed, and its identity
// goes into the sum.
static void descend(Walk& walk, int fd, ino_t inode) {
    if (walk.depth - walk.shallowest_open + 1 == DEEP_PLACES) {
        Level& shallowest = level_at(walk, walk.shallowest_open);
        close(shallowest.fd);
        shallowest.fd = -1;
        walk.closed_sum += mix_level(walk.shallowest_open, shallowest.inode);
        walk.shallowest_open++;
    }
    walk.depth++;
    start_level(level_at(walk, walk.depth), fd, inode, false, 0);
}

// Opens the closed parent of the level at walk.depth again, by "..", and the closed
// levels above it as far as places are free, while the level itself stays open; checks
// the whole way up to the top as the file's comment says. Returns false when a step
// cannot be opened, leaves the top's file system, or does not lead back to the
// directories the walk left; the levels opened by then stay in their places, for the
// walk's end to close.
static bool reopen_above(Walk& walk) {
    long keep_from = walk.depth - (DEEP_PLACES - 1);
    if (keep_from < 1)
        keep_from = 1;
    int below = level_at(walk, walk.depth).fd;
    ino_t below_inode = level_at(walk, walk.depth).inode;
    bool below_is_kept = true;
    uint64_t met_sum = 0;
    uint64_t kept_sum = 0;
    for (long depth = walk.depth - 1;; depth--) {
        int fd = openat(below, "..", DIRECTORY_FLAGS);
        if (!below_is_kept)
            close(below);
        if (fd < 0)
            return false;
        struct stat status;
        if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_dev != walk.device) {
            close(fd);
            return false;
        }
        if (depth == 0) {
            close(fd);
            if (status.st_ino != level_at(walk, 0).inode || met_sum != walk.closed_sum)
                return false;
            walk.closed_sum -= kept_sum;
            walk.shallowest_open = keep_from;
            return true;
        }
        met_sum += mix_level(depth, status.st_ino);
        below_is_kept = depth >= keep_from;
        if (below_is_kept) {
            kept_sum += mix_level(depth, status.st_ino);
            start_level(level_at(walk, depth), fd, status.st_ino, true, below_inode);
        }
        below = fd;
        below_inode = status.st_ino;
    }
}

// Leaves the level at walk.depth, whose entries are all gone or left, for its parent,
// where the directory is removed; that removal may fail without stopping the walk.
// Returns false when the parent, closed meanwhile, cannot be opened again as the
// directory it was.
static bool ascend(Walk& walk) {
    Level& finished = level_at(walk, walk.depth);
    long parent_depth = walk.depth - 1;
    bool parent_open =
        parent_depth == 0 || parent_depth >= walk.shallowest_open || reopen_above(walk);
    close(finished.fd);
    finished.fd = -1;
    walk.depth = parent_depth;
    if (!parent_open)
        return false;
    // A level opened again removes the directory when its reading comes to it.
    Level& parent = level_at(walk, parent_depth);
    if (!parent.seeking) {
        const auto* entry =
            reinterpret_cast<const DirectoryRecord*>(parent.buffer + parent.current);
        unlinkat(parent.fd, entry->name, AT_REMOVEDIR);
    }
    return true;
}

// On a level opened again, passes over the entries up to the directory the walk came up
// from, and removes that one where it is found. Reading goes on after it: what lay
// before it has been walked, and a directory that stays there (a mount point, or one
// that could not be removed) is not walked again.
static void pass_over_walked(Walk& walk, Level& level, const DirectoryRecord* entry) {
    if (entry->type != DT_DIR && entry->type != DT_UNKNOWN)
        return;
    struct stat status;
    if (fstatat(level.fd, entry->name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_dev != walk.device || status.st_ino != level.sought)
        return;
    unlinkat(level.fd, entry->name, AT_REMOVEDIR);
    level.seeking = false;
}

// Removes what the top holds, depth first. Returns 0 when the walk went through; -1
// where it stopped.
static int walk_tree(Walk& walk) {
    for (;;) {
        Level& level = level_at(walk, walk.depth);
        const DirectoryRecord* entry = next_entry(level);
        if (entry == nullptr) {
            if (level.seeking) {
                // The directory sought was not met again (it was moved away, or the
                // order of the entries changed): the level is read once more, whole. A
                // failed rewind reads nothing more, and the level ends.
                lseek(level.fd, 0, SEEK_SET);
                level.seeking = false;
                continue;
            }
            if (walk.depth == 0)
                return 0;
            if (!ascend(walk))
                return -1;
            continue;
        }
        if (walk.should_stop != nullptr && walk.should_stop())
            return -1;
        if (strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0)
            continue;
        if (level.seeking) {
            pass_over_walked(walk, level, entry);
            continue;
        }
        int kind = entry_kind(level.fd, entry);
        if (kind < 0)
            return -1;
        if (kind == NOT_A_DIRECTORY) {
            if (unlinkat(level.fd, entry->name, 0) != 0)
                return -1;
            continue;
        }
        int child_fd = openat(level.fd, entry->name, DIRECTORY_FLAGS);
        if (child_fd < 0)
            return -1;
        struct stat status;
        if (fstat(child_fd, &status) != 0 || status.st_dev != walk.device) {
            // What is mounted here is not the run's to remove: the walk goes on past it,
            // and the directories above it stay.
            close(child_fd);
            continue;
        }
        descend(walk, child_fd, status.st_ino);
    }
}

int remove_tree(const char* path) {
    return remove_tree_until(path, nullptr);
}

int remove_tree_until(const char* path, bool (*should_stop)()) {
    int top_fd = open(path, DIRECTORY_FLAGS);
    if (top_fd < 0) {
        // A link put in the directory's place is removed as a link; unlink never
        // follows one and never removes a directory, whatever the path names by then.
        struct stat status;
        if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode))
            return unlink(path) == 0 ? 0 : -1;
        return -1;
    }
    struct stat status;
    if (fstat(top_fd, &status) != 0) {
        close(top_fd);
        return -1;
    }
    Walk walk;
    for (Level& level : walk.levels)
        level.fd = -1;
    start_level(walk.levels[0], top_fd, status.st_ino, false, 0);
    walk.depth = 0;
    walk.shallowest_open = 1;
    walk.closed_sum = 0;
    walk.device = status.st_dev;
    walk.should_stop = should_stop;
    int result = walk_tree(walk);
    for (Level& level : walk.levels) {
        if (level.fd >= 0)
            close(level.fd);
    }
    if (result == 0)
        rmdir(path);
    return result;
}
