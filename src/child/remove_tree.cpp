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
// Depth costs no descriptors: the walk holds the deepest OPEN_LEVELS levels it is in
// open, and closes the shallowest of them as it goes deeper. Coming back up to a closed
// level, it opens it again as ".." of the level below, with the closed levels above it
// for as many places as are free, and goes on only when
// - each step of ".." leads to a directory on the top's file system, and the steps end
//   at the top, which the walk holds open, after exactly as many levels as it went
//   down: this alone keeps the walk inside the top, and
// - the directories met on the way are the ones the walk left. Their identities, for
//   any depth, are kept as one sum of a mix of each closed level's depth and inode,
//   which the directories met again must give; a subtree moved elsewhere inside the top
//   does not give it either.
// A subtree that was moved while the walk was in it thus stops the walk where it would
// climb out of it: nothing above it is followed, and the walk returns -1.
//
// A level opened again has lost its place among its entries: it reads them from the
// start and passes over those up to the directory the walk came up from, which it then
// removes. What lay before that one is gone, or stays for good (a mount point, a
// directory that could not be removed) and is not walked again.
//
// The walk's state lies on the caller's stack, so that the reclaiming thread and the
// launcher's own thread may remove trees at the same time.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The bytes of directory entries read at a time at each level: a few entries of the
// longest names. The walk allocates nothing, so a run whose memory is gone still removes
// its tree.
constexpr size_t ENTRY_BUFFER_SIZE = 1024;

// The levels open at once (a power of two: each level's place is its depth modulo it).
// Trees as deep as that, nearly every one, are walked without a level ever closed.
constexpr long OPEN_LEVELS = 16;

// One directory on the walk's way down.
struct Level {
    int fd;      // -1 while the level is closed
    ino_t inode; // its identity; every level lies on the top's device
    long got;    // bytes of entries in buffer
    long at;     // where the next entry starts in buffer
    // Where the entry last read starts: the directory below, while the walk is below it;
    // -1 for a level opened again, which reads its entries from the start.
    long current;
    alignas(DirectoryRecord) char buffer[ENTRY_BUFFER_SIZE];
};

struct Walk {
    Level levels[OPEN_LEVELS]; // by place
    long depth;                // the level being read; the top is 0
    long shallowest_open;      // the levels from here down to depth are open
    uint64_t closed_sum;       // mix_level summed over the closed levels, 0 to shallowest_open - 1
    dev_t device;
    ino_t top_inode;
    // Set while a level opened again passes over its entries: the directory come up from.
    ino_t sought;
};

static Level& level_at(Walk& walk, long depth) {
    return walk.levels[depth & (OPEN_LEVELS - 1)];
}

// Out of line, as mix_level: one copy of each, in every stub.
[[gnu::noinline]] static void start_level(Level& level, int fd, ino_t inode) {
    level.fd = fd;
    level.inode = inode;
    level.got = 0;
    level.at = 0;
    level.current = -1;
}

// A level's share of the closed levels' sum: every bit of depth and inode spread over the
// whole word, so that other directories, or the same ones at other depths, sum to
// another value.
[[gnu::noinline]] static uint64_t mix_level(long depth, ino_t inode) {
    uint64_t mixed =
        (static_cast<uint64_t>(inode) ^ static_cast<uint64_t>(depth) << 40) * 0x9e3779b97f4a7c15u;
    mixed = (mixed ^ (mixed >> 29)) * 0x9e3779b97f4a7c15u;
    return mixed ^ (mixed >> 32);
}

// True when fd, a directory, lies on device; status then holds its identity.
static bool is_directory_on(int fd, dev_t device, struct stat& status) {
    return fstat(fd, &status) == 0 && status.st_dev == device;
}

// Opens the closed parent of the level at walk.depth again, by "..", and the closed
// levels above it as far as places are free, while the level itself stays open; checks
// the whole way up to the top as the file's comment says. Returns false when a step
// cannot be opened, leaves the top's file system, or does not lead back to the
// directories the walk left; the levels opened by then stay in their places, for the
// walk's end to close.
static bool reopen_above(Walk& walk) {
    long keep_from = walk.depth - (OPEN_LEVELS - 1);
    if (keep_from < 0)
        keep_from = 0;
    int below = level_at(walk, walk.depth).fd;
    uint64_t met_sum = 0;
    uint64_t kept_sum = 0;
    for (long depth = walk.depth - 1; depth >= 0; depth--) {
        int fd = openat(below, "..", DIRECTORY_FLAGS);
        if (depth + 1 < keep_from)
            close(below);
        struct stat status;
        if (fd < 0)
            return false;
        if (!is_directory_on(fd, walk.device, status) ||
            (depth == 0 && status.st_ino != walk.top_inode)) {
            close(fd);
            return false;
        }
        uint64_t share = mix_level(depth, status.st_ino);
        met_sum += share;
        if (depth >= keep_from) {
            kept_sum += share;
            start_level(level_at(walk, depth), fd, status.st_ino);
        }
        below = fd;
    }
    if (keep_from > 0)
        close(below);
    if (met_sum != walk.closed_sum)
        return false;
    walk.closed_sum -= kept_sum;
    walk.shallowest_open = keep_from;
    return true;
}

// Goes back up from the level at walk.depth, whose entries are all gone or left, to its
// parent, where the directory is removed: at once from an open parent, by its reading
// from one opened again. That removal may fail without stopping the walk. Returns false
// when the parent, closed meanwhile, cannot be opened again as the directory it was.
static bool ascend(Walk& walk) {
    bool parent_open = walk.depth > walk.shallowest_open || reopen_above(walk);
    Level& finished = level_at(walk, walk.depth);
    close(finished.fd);
    finished.fd = -1;
    walk.depth--;
    if (!parent_open)
        return false;
    Level& parent = level_at(walk, walk.depth);
    if (parent.current < 0) {
        walk.sought = finished.inode;
    } else {
        const auto* below =
            reinterpret_cast<const DirectoryRecord*>(parent.buffer + parent.current);
        unlinkat(parent.fd, below->name, AT_REMOVEDIR);
    }
    return true;
}

// Goes down into the directory open at fd, closing the shallowest open level when every
// place is taken; its identity goes into the sum.
static void descend(Walk& walk, int fd, ino_t inode) {
    if (walk.depth - walk.shallowest_open + 1 == OPEN_LEVELS) {
        Level& shallowest = level_at(walk, walk.shallowest_open);
        close(shallowest.fd);
        shallowest.fd = -1;
        walk.closed_sum += mix_level(walk.shallowest_open, shallowest.inode);
        walk.shallowest_open++;
    }
    walk.depth++;
    start_level(level_at(walk, walk.depth), fd, inode);
}

// Removes what the top holds, depth first. Returns 0 when the walk went through; -1
// where it stopped.
static int walk_tree(Walk& walk, bool (*should_stop)()) {
    for (;;) {
        Level& level = level_at(walk, walk.depth);
        if (level.at >= level.got) {
            level.got = syscall(SYS_getdents64, level.fd, level.buffer, sizeof level.buffer);
            level.at = 0;
        }
        // The end of the level; a read error ends it as its end does.
        if (level.got <= 0) {
            // The directory come up from was not met again: it was moved away.
            if (walk.sought != 0)
                return -1;
            if (walk.depth == 0)
                return 0;
            if (!ascend(walk))
                return -1;
            continue;
        }
        level.current = level.at;
        const auto* entry = reinterpret_cast<const DirectoryRecord*>(level.buffer + level.at);
        level.at += entry->length;
        if (should_stop != nullptr && should_stop())
            return -1;
        const char* name = entry->name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // The type that the directory read reports spares one status read per entry;
        // where the file system does not report it, or an entry is passed over, the
        // status says.
        struct stat status;
        bool is_directory = entry->type == DT_DIR;
        if (entry->type == DT_UNKNOWN || walk.sought != 0) {
            if (fstatat(level.fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return -1;
            is_directory = S_ISDIR(status.st_mode);
        }
        if (walk.sought != 0) {
            if (status.st_dev == walk.device && status.st_ino == walk.sought) {
                unlinkat(level.fd, name, AT_REMOVEDIR);
                walk.sought = 0;
            }
            continue;
        }
        if (!is_directory) {
            if (unlinkat(level.fd, name, 0) != 0)
                return -1;
            continue;
        }
        int fd = openat(level.fd, name, DIRECTORY_FLAGS);
        if (fd < 0)
            return -1;
        if (!is_directory_on(fd, walk.device, status)) {
            // What is mounted here is not the run's to remove: the walk goes on past it,
            // and the directories above it stay.
            close(fd);
            continue;
        }
        descend(walk, fd, status.st_ino);
    }
}

int remove_tree(const char* path) {
    return remove_tree_until(path, nullptr);
}

int remove_tree_until(const char* path, bool (*should_stop)()) {
    struct stat status;
    int top_fd = open(path, DIRECTORY_FLAGS);
    if (top_fd < 0) {
        // A link put in the directory's place is removed as a link; unlink never
        // follows one and never removes a directory, whatever the path names by then.
        if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode))
            return unlink(path) == 0 ? 0 : -1;
        return -1;
    }
    Walk walk;
    for (Level& level : walk.levels)
        level.fd = -1;
    int result = -1;
    // The top stays open apart from its level, which closes as any does: its identity
    // stays its own while the walk may climb back to it.
    int level_fd = dup(top_fd);
    if (level_fd >= 0 && fstat(top_fd, &status) == 0) {
        start_level(walk.levels[0], level_fd, status.st_ino);
        walk.depth = 0;
        walk.shallowest_open = 0;
        walk.closed_sum = 0;
        walk.device = status.st_dev;
        walk.top_inode = status.st_ino;
        walk.sought = 0;
        result = walk_tree(walk, should_stop);
    } else if (level_fd >= 0) {
        close(level_fd);
    }
    for (Level& level : walk.levels) {
        if (level.fd >= 0)
            close(level.fd);
    }
    close(top_fd);
    if (result == 0)
        rmdir(path);
    return result;
}
