#include "launcher/cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "child/remove_tree.h"
#include "paths/path_template.h"
#include "paths/random_token.h"
#include "payload/blob_format.h"
#include "payload/cached_copy.h"
#include "support/bounded.h"
#include "support/trusted_path.h"

// Every launcher of the same program and payload shares one copy. Who may touch a
// directory below the cache root is settled by flock: a run holds a shared lock on the
// copy it runs for as long as it runs, and the writer of a staging directory an
// exclusive one; a directory is only removed under an exclusive lock taken without
// waiting, so never one that a live launcher holds. Each lock is taken on an open
// directory and then checked to be still the one of that name, since a directory can
// be renamed between its open and its lock.

// onefile writes the program name and the payload's hash into this section when it
// packs; a stub that was not filled in uses no cache. The unit test of the protocol
// builds this file with ONEFILE_CACHE_TEST_SETTINGS and defines settings of its own.
#ifndef ONEFILE_CACHE_TEST_SETTINGS
__attribute__((used, section(".onefile_cache")))
const CacheSettings cache_settings = {CACHE_SETTINGS_MAGIC_TEXT, "", {}};
#else
extern const CacheSettings cache_settings;
#endif

constexpr char ROOT_NAME[] = "onefile";
constexpr char STAGING_PREFIX[] = ".staging-";
constexpr char TRASH_PREFIX[] = ".trash-";
constexpr time_t UNUSED_COPY_AGE_SECONDS = 24 * 60 * 60;
constexpr int STAGING_ATTEMPTS = 3;
// "<program>-<hash in hex>"
constexpr size_t COPY_NAME_SIZE = CACHE_PROGRAM_SIZE + 2 * CACHE_HASH_SIZE + 1;
// ".staging-<copy name>-<token>"
constexpr size_t STAGING_NAME_SIZE = sizeof STAGING_PREFIX + COPY_NAME_SIZE + RANDOM_TOKEN_LENGTH;

static char root_path[PATH_BUFFER_SIZE];
static int root_fd = -1;
static char copy_name[COPY_NAME_SIZE];
static char copy_path[PATH_BUFFER_SIZE];
static char staging_name[STAGING_NAME_SIZE];
static char staging_path[PATH_BUFFER_SIZE];
static int staging_fd = -1;
static size_t longest_name;
// The copy the run's program lies in: open, and so locked, until the launcher ends.
static int held_fd = -1;
static bool published;

static const CacheSettings* settings() {
    const CacheSettings* filled_in = &cache_settings;
    // The bytes are written into the file after the link: they must be read, not taken
    // from the initialiser.
    asm("" : "+r"(filled_in));
    return filled_in;
}

static bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Builds copy_name from the settings: a program name as onefile writes it (1 to 63 name
// bytes, not starting with '.', which marks this code's own directories) and the hash.
static bool make_copy_name() {
    const CacheSettings* filled_in = settings();
    const char* program = filled_in->program;
    if (memcmp(filled_in->magic, CACHE_SETTINGS_MAGIC, sizeof filled_in->magic) != 0 ||
        program[0] == '\0' || program[0] == '.')
        return false;
    size_t length = 0;
    while (length < CACHE_PROGRAM_SIZE && program[length] != '\0') {
        if (!is_cache_program_byte(program[length]))
            return false;
        length++;
    }
    if (length == CACHE_PROGRAM_SIZE)
        return false;
    copy_bounded(copy_name, program, sizeof copy_name);
    append_char_bounded(copy_name, '-', sizeof copy_name);
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : filled_in->hash) {
        append_char_bounded(copy_name, digits[byte >> 4], sizeof copy_name);
        append_char_bounded(copy_name, digits[byte & 15], sizeof copy_name);
    }
    return true;
}

// True for a directory of the user's alone: owned by the effective user and writable by
// no one else.
static bool is_private(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 022) == 0;
}

static bool allows_execution(int fd) {
    struct statvfs file_system;
    return fstatvfs(fd, &file_system) == 0 && !(file_system.f_flag & ST_NOEXEC);
}

// Opens {CACHE_DIR}, making it when it is missing, and writes its path without links into
// root_path. Only {CACHE_DIR} itself is made, and only in a trusted directory.
static int open_cache_directory(char* cache_dir) {
    int fd = open_trusted_directory(cache_dir, root_path, sizeof root_path);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    char* slash = strrchr(cache_dir, '/');
    const char* name = slash + 1;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return -1;
    *slash = '\0';
    int parent_fd =
        open_trusted_directory(slash == cache_dir ? "/" : cache_dir, root_path, sizeof root_path);
    *slash = '/';
    if (parent_fd < 0)
        return -1;
    fd = open_trusted_child(parent_fd, name, true);
    close(parent_fd);
    if (fd < 0 || strlen(root_path) + 1 + strlen(name) >= sizeof root_path) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (strcmp(root_path, "/") != 0)
        append_bounded(root_path, "/", sizeof root_path);
    append_bounded(root_path, name, sizeof root_path);
    return fd;
}

// Opens {CACHE_DIR}/onefile, making what is missing of the two. Every directory from "/"
// down to it must be trusted (support/trusted_path.h): whoever else could rename one of
// them could swap the tree below between the checks here and the exec of the program by
// its path, and another user's directory is not written into, by root neither. The root
// itself must be private, and both must lie where programs may run.
static bool open_root() {
    char cache_dir[PATH_BUFFER_SIZE];
    // A cache directory whose path does not fit is simply not used.
    if (!expand_path_template_if_it_fits(cache_dir, "{CACHE_DIR}", sizeof cache_dir) ||
        cache_dir[0] != '/')
        return false;
    int cache_fd = open_cache_directory(cache_dir);
    if (cache_fd < 0)
        return false;
    if (allows_execution(cache_fd))
        root_fd = open_trusted_child(cache_fd, ROOT_NAME, true);
    close(cache_fd);
    if (root_fd < 0)
        return false;
    if (!is_private(root_fd) || !allows_execution(root_fd) ||
        strlen(root_path) + 1 + sizeof ROOT_NAME > sizeof root_path) {
        close(root_fd);
        root_fd = -1;
        return false;
    }
    append_bounded(root_path, "/", sizeof root_path);
    append_bounded(root_path, ROOT_NAME, sizeof root_path);
    return true;
}

static void build_path(char* path, const char* name) {
    copy_bounded(path, root_path, PATH_BUFFER_SIZE);
    append_bounded(path, "/", PATH_BUFFER_SIZE);
    append_bounded(path, name, PATH_BUFFER_SIZE);
}

bool open_cache(const PayloadSummary& summary) {
    if (!make_copy_name() || !open_root())
        return false;
    build_path(copy_path, copy_name);
    longest_name = summary.longest_name;
    // The check of a copy works below its directory's descriptor; only the program is
    // named by its whole path, which must fit.
    if (strlen(copy_path) + 1 + strlen(summary.first_name) < PATH_BUFFER_SIZE)
        return true;
    close(root_fd);
    root_fd = -1;
    return false;
}

// True when fd, locked, is still the directory called name below the root.
static bool is_named(int fd, const char* name) {
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && fstatat(root_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

// Opens the directory name below the root without following a link and locks it
// (LOCK_SH or LOCK_EX) without waiting. Returns the descriptor, locked and still of that
// name; -1 otherwise.
static int open_locked(const char* name, int operation) {
    int fd = openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (flock(fd, operation | LOCK_NB) != 0 || !is_named(fd, name)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes prefix, middle and a new random token into name (size bytes): the name of a
// directory of this code's own, which no other run picks at the same time.
static void make_token_name(char* name, size_t size, const char* prefix, const char* middle) {
    char token[RANDOM_TOKEN_LENGTH + 1];
    make_random_token(token);
    copy_bounded(name, prefix, size);
    append_bounded(name, middle, size);
    append_bounded(name, token, size);
}

// Removes the directory name, open at fd and locked exclusively, and closes fd. A copy
// is first renamed out of the way, so that its name is free at once and a removal cut
// short leaves no damaged copy under it.
static void discard(const char* name, int fd, bool rename_first) {
    char trash[sizeof TRASH_PREFIX + RANDOM_TOKEN_LENGTH];
    if (rename_first) {
        make_token_name(trash, sizeof trash, TRASH_PREFIX, "");
        if (renameat(root_fd, name, root_fd, trash) != 0) {
            close(fd);
            return;
        }
        name = trash;
    }
    char path[PATH_BUFFER_SIZE];
    build_path(path, name);
    remove_tree(path);
    close(fd);
}

// The run goes on from the copy, which stays after it.
static void run_from_copy(int fd) {
    held_fd = fd;
}

CopyFound find_whole_copy(EntryCursor entries, const PayloadSummary& summary) {
    int fd = open_locked(copy_name, LOCK_SH);
    if (fd < 0) {
        // Something other than a directory in the copy's place is no copy.
        struct stat status;
        if (fstatat(root_fd, copy_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(status.st_mode))
            unlinkat(root_fd, copy_name, 0);
        return CopyFound::none;
    }
    CopyCheck check = is_private(fd) ? check_copy(fd, entries, summary) : CopyCheck::damaged;
    if (check == CopyCheck::whole) {
        // Its time of last use, which tells the clean-up of old copies to leave it.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        futimens(fd, times);
        run_from_copy(fd);
        return CopyFound::running;
    }
    // A copy that could not be checked may well be whole: it stays as it is.
    if (check == CopyCheck::not_checked) {
        close(fd);
        return CopyFound::uncertain;
    }
    // Turning the shared lock into an exclusive one lets go of it first: the name is
    // checked again.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && is_named(fd, copy_name))
        discard(copy_name, fd, true);
    else
        close(fd);
    return CopyFound::none;
}

const char* copy_directory() {
    return copy_path;
}

const char* cache_directory() {
    return root_path;
}

int begin_staging() {
    // Every path below a staging directory must fit, as the run's own directory's do.
    if (strlen(root_path) + 1 + STAGING_NAME_SIZE + 1 + longest_name >= PATH_BUFFER_SIZE)
        return -1;
    // Between its making and its locking, another run's clean-up may take the new
    // directory for an abandoned one, and removes it: the next name is tried then.
    for (int attempt = 0; attempt < STAGING_ATTEMPTS; attempt++) {
        char middle[COPY_NAME_SIZE + 1];
        copy_bounded(middle, copy_name, sizeof middle);
        append_char_bounded(middle, '-', sizeof middle);
        make_token_name(staging_name, sizeof staging_name, STAGING_PREFIX, middle);
        if (mkdirat(root_fd, staging_name, 0700) != 0)
            return -1;
        staging_fd = open_locked(staging_name, LOCK_EX);
        if (staging_fd >= 0) {
            build_path(staging_path, staging_name);
            return staging_fd;
        }
    }
    return -1;
}

const char* staging_directory() {
    return staging_path;
}

Published publish_staging(EntryCursor entries, const PayloadSummary& summary) {
    // A copy that another run published first is taken instead, when it is whole; a
    // damaged one is removed on the way, and the name may then be free again.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (renameat(root_fd, staging_name, root_fd, copy_name) == 0) {
            published = true;
            flock(staging_fd, LOCK_SH);
            run_from_copy(staging_fd);
            staging_fd = -1;
            return Published::published;
        }
        CopyFound found = find_whole_copy(entries, summary);
        if (found == CopyFound::running)
            return Published::other_taken;
        if (found == CopyFound::uncertain)
            break;
    }
    // No copy can be shared: this run's own serves it alone and goes at its end.
    return Published::kept_private;
}

void abandon_staging() {
    remove_tree(staging_path);
    close(staging_fd);
    staging_fd = -1;
}

// True for the name of a copy of another payload of the same program.
static bool is_other_copy(const char* name) {
    size_t program_length = strlen(settings()->program);
    if (strncmp(name, copy_name, program_length + 1) != 0 || strcmp(name, copy_name) == 0)
        return false;
    const char* hash = name + program_length + 1;
    size_t length = 0;
    for (; hash[length] != '\0'; length++) {
        if (!((hash[length] >= '0' && hash[length] <= '9') ||
              (hash[length] >= 'a' && hash[length] <= 'f')))
            return false;
    }
    return length == 2 * CACHE_HASH_SIZE;
}

static bool last_used_before(const char* name, time_t limit) {
    struct stat status;
    return fstatat(root_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
           status.st_mtim.tv_sec < limit;
}

void clean_cache() {
    if (!published)
        return;
    int fd = openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = fd >= 0 ? fdopendir(fd) : nullptr;
    if (directory == nullptr) {
        if (fd >= 0)
            close(fd);
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    while (struct dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        // What a run that ended left: lockable means that its owner is gone.
        bool left_behind = starts_with(name, STAGING_PREFIX) || starts_with(name, TRASH_PREFIX);
        bool old_copy = !left_behind && is_other_copy(name) &&
                        last_used_before(name, now.tv_sec - UNUSED_COPY_AGE_SECONDS);
        if (!left_behind && !old_copy)
            continue;
        int victim = open_locked(name, LOCK_EX);
        if (victim >= 0)
            discard(name, victim, old_copy);
    }
    closedir(directory);
}

const CacheFunctions CACHE_FUNCTIONS = {open_cache,      find_whole_copy, copy_directory,
                                        cache_directory, begin_staging,   staging_directory,
                                        publish_staging, abandon_staging, clean_cache};
