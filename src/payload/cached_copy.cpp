#include "payload/cached_copy.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/bounded.h"
#include "support/memory.h"
#include "support/threads.h"

// The check costs one status read per entry, and those are what a warm start waits
// for: like a version control system refreshing its index, it spreads them over a few
// threads once there are enough of them to repay starting one.
constexpr int MOST_CHECKERS = 8;
constexpr uint64_t ENTRIES_PER_CHECKER = 128;
constexpr uint64_t CHUNK_ENTRIES = 32;
constexpr size_t CHECKER_STACK_SIZE = 64 * 1024;
// Below this many levels the rest of a directory's path is opened anew for each entry.
constexpr int HELD_LEVELS = 64;

namespace {

// An entry as the check needs it; its name lies in the list's names.
struct ListedEntry {
    uint64_t size; // a file's size, a link's target length
    size_t name_at;
    uint8_t flags;
};

// The directories of the entry looked at last, from the top of the copy down, each held
// open: in byte-wise order of names each directory's entries come together, so each
// directory is opened once.
struct DirectoryChain {
    char path[ENTRY_NAME_SIZE];   // the held directories' names, joined by '/'
    size_t ends[HELD_LEVELS + 1]; // where the name of held level k ends in path
    int fds[HELD_LEVELS + 1];     // level 0 is the copy itself, which is not the chain's
    int depth;
    int deep_fd; // a directory below the held levels, when there is one
};

} // namespace

static int list_copy_fd;
// Taken once: the user's id is compared for every entry.
static uid_t list_user;
static const ListedEntry* list_entries;
static uint64_t list_count;
static const char* list_names;
// Each checker walks with a chain of its own.
static DirectoryChain chains[MOST_CHECKERS];
static pthread_t checker_threads[MOST_CHECKERS];
// Both read and written with atomic built-ins.
static uint64_t next_chunk_entry;
static bool damage_found;

static void release_directories(DirectoryChain& chain, int depth) {
    while (chain.depth > depth)
        close(chain.fds[chain.depth--]);
    chain.path[chain.ends[chain.depth]] = '\0';
    if (chain.deep_fd >= 0)
        close(chain.deep_fd);
    chain.deep_fd = -1;
}

// True for a file or directory that belongs to the effective user and that no one else may
// write to.
static bool is_users_alone(const struct stat& status) {
    return status.st_uid == list_user && (status.st_mode & 022) == 0;
}

// Returns a descriptor of the directory directory (a relative path below the copy, ""
// for the copy itself), each component opened without following a link; -1 when one is
// missing or is no directory.
static int open_entry_directory(DirectoryChain& chain, const char* directory) {
    // The held levels that directory lies in stay.
    int depth = 0;
    const char* component = directory;
    while (*component != '\0' && depth < chain.depth) {
        size_t start = chain.ends[depth] + (depth > 0 ? 1 : 0);
        size_t length = chain.ends[depth + 1] - start;
        const char* end = strchrnul(component, '/');
        if (static_cast<size_t>(end - component) != length ||
            memcmp(component, chain.path + start, length) != 0)
            break;
        depth++;
        component = *end == '/' ? end + 1 : end;
    }
    release_directories(chain, depth);

    int fd = chain.fds[chain.depth];
    while (*component != '\0') {
        const char* end = strchrnul(component, '/');
        size_t length = static_cast<size_t>(end - component);
        char name[ENTRY_NAME_SIZE];
        memcpy(name, component, length);
        name[length] = '\0';
        int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd == chain.deep_fd) {
            close(chain.deep_fd);
            chain.deep_fd = -1;
        }
        if (next < 0)
            return -1;
        // Each directory is looked at once, when it is opened, not once per entry in it.
        struct stat status;
        if (fstat(next, &status) != 0 || !is_users_alone(status)) {
            close(next);
            return -1;
        }
        if (chain.depth < HELD_LEVELS && chain.deep_fd < 0) {
            size_t at = chain.ends[chain.depth];
            if (chain.depth > 0)
                chain.path[at++] = '/';
            memcpy(chain.path + at, component, length);
            chain.path[at + length] = '\0';
            chain.fds[++chain.depth] = next;
            chain.ends[chain.depth] = at + length;
        } else {
            chain.deep_fd = next;
        }
        fd = next;
        component = *end == '/' ? end + 1 : end;
    }
    return fd;
}

// True when entry is present below the copy as it should be, and the user's alone: no one
// else may have changed it since it was written.
static bool entry_is_whole(DirectoryChain& chain, const ListedEntry& entry) {
    char name[ENTRY_NAME_SIZE];
    copy_bounded(name, list_names + entry.name_at, sizeof name);
    char* slash = strrchr(name, '/');
    const char* base = name;
    if (slash != nullptr) {
        *slash = '\0';
        base = slash + 1;
    }
    int directory_fd = open_entry_directory(chain, slash != nullptr ? name : "");
    struct stat status;
    if (directory_fd < 0 || fstatat(directory_fd, base, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (entry.flags & ENTRY_SYMLINK)
        return S_ISLNK(status.st_mode) && status.st_uid == list_user &&
               static_cast<uint64_t>(status.st_size) == entry.size;
    return S_ISREG(status.st_mode) && is_users_alone(status) &&
           static_cast<uint64_t>(status.st_size) == entry.size &&
           (!(entry.flags & ENTRY_EXECUTABLE) || (status.st_mode & S_IXUSR));
}

// Checks chunks of the list, taking the next one left each time, until the list ends or
// one checker has found damage: threads that start late take less.
static void* run_checker(void* argument) {
    DirectoryChain& chain = *static_cast<DirectoryChain*>(argument);
    chain.fds[0] = list_copy_fd;
    chain.depth = 0;
    chain.ends[0] = 0;
    chain.deep_fd = -1;
    for (;;) {
        uint64_t first = __atomic_fetch_add(&next_chunk_entry, CHUNK_ENTRIES, __ATOMIC_RELAXED);
        if (first >= list_count)
            break;
        uint64_t end = first + CHUNK_ENTRIES < list_count ? first + CHUNK_ENTRIES : list_count;
        uint64_t i = first;
        while (i < end && !__atomic_load_n(&damage_found, __ATOMIC_RELAXED) &&
               entry_is_whole(chain, list_entries[i]))
            i++;
        if (i < end) {
            __atomic_store_n(&damage_found, true, __ATOMIC_RELAXED);
            break;
        }
    }
    release_directories(chain, 0);
    return nullptr;
}

static int checkers_wanted(uint64_t entry_count) {
    int cores = usable_cores();
    uint64_t wanted = entry_count / ENTRIES_PER_CHECKER;
    if (wanted > static_cast<uint64_t>(cores))
        wanted = static_cast<uint64_t>(cores);
    if (wanted > MOST_CHECKERS)
        wanted = MOST_CHECKERS;
    return wanted < 1 ? 1 : static_cast<int>(wanted);
}

// Checks the listed entries on as many threads as repay themselves, this one among them;
// a checker that cannot be started leaves its share to the others.
static bool check_listed_entries() {
    int checker_count = checkers_wanted(list_count);
    next_chunk_entry = 0;
    damage_found = false;
    void* others[MOST_CHECKERS];
    for (int i = 1; i < checker_count; i++)
        others[i - 1] = &chains[i];
    int started = start_helper_threads(checker_threads, checker_count - 1, CHECKER_STACK_SIZE,
                                       run_checker, others);
    run_checker(&chains[0]);
    for (int i = 0; i < started; i++)
        pthread_join(checker_threads[i], nullptr);
    return !damage_found;
}

CopyCheck check_copy(int copy_fd, EntryCursor entries, const PayloadSummary& summary) {
    // The entries are listed first, names and all, so that the checkers need no cursor.
    uint64_t count = summary.entries;
    size_t list_size = count * sizeof(ListedEntry) + summary.name_bytes + 1;
    void* memory = map_memory(list_size);
    // Without the memory for the list the copy can be neither shown whole nor damaged.
    if (memory == nullptr)
        return CopyCheck::not_checked;
    ListedEntry* listed = static_cast<ListedEntry*>(memory);
    char* names = static_cast<char*>(memory) + count * sizeof(ListedEntry);
    size_t names_used = 0;
    EntryView entry;
    EntryFault fault;
    uint64_t fault_offset;
    // check_payload found count entries.
    for (uint64_t i = 0; i < count && next_entry(entries, entry, fault, fault_offset); i++) {
        memcpy(names + names_used, entry.name, entry.name_length + 1);
        listed[i].name_at = names_used;
        names_used += entry.name_length + 1;
        listed[i].flags = entry.flags;
        listed[i].size = entry.flags & ENTRY_SYMLINK ? entry.target_length : entry.size;
    }

    list_copy_fd = copy_fd;
    list_user = geteuid();
    list_entries = listed;
    list_count = count;
    list_names = names;
    bool whole = check_listed_entries();
    munmap(memory, list_size);
    return whole ? CopyCheck::whole : CopyCheck::damaged;
}
