// The threaded floor: the floor's whole job (bench/floor.c) done by a pool of worker
// threads, as the line of what a launcher that writes and removes on all cores can
// reach. It maps the blob pre-faulted, makes every directory of the tree once, a level
// at a time, the levels in parallel; then hands out the files: a large file whole as a
// task of its own, the small files of one directory as one task, the tasks with the
// most bytes first, so that the one file that holds most of a tree's bytes starts at
// once. The workers are joined before the first entry runs; once it has ended a new
// pool removes the tree from the list of what was written: the files in parallel, then
// the directories, deepest level first, and anything that the application added below
// them by a recursive removal that follows no link.
//
//     floor_threaded [--workers N] BLOB [ARG...]
//
// N defaults to the cores that sched_getaffinity allows, at most MAX_WORKERS. Exit
// status: the first entry's (128 + N when it is killed by signal N); 2 when the floor
// itself fails, with one line on standard error.

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
    ENTRY_EXECUTABLE = 1,
    ENTRY_SYMLINK = 2,
    // The best trade found with --workers 1 to 15 on a 15-core machine (README
    // "Performance"): shipped and python are fastest with 4 to 6 workers and lose
    // beyond 8, where many small files on tmpfs still gain.
    MAX_WORKERS = 8,
};
// A file at least this large is a task of its own; smaller ones go with their directory.
#define LARGE_FILE_BYTES (256 * 1024)

struct entry {
    const char* name;
    const char* target; // of a link; NULL for a file
    const unsigned char* data;
    uint64_t size;
    unsigned flags;
    int directory;         // index into directories; 0 is the unpack directory
    int next_in_directory; // the next small entry of the same directory, or -1
};

struct directory {
    const char* name; // a prefix of an entry's name, length bytes long
    size_t length;
    int depth;
    int first_small_entry; // or -1
    uint64_t small_bytes;
};

struct task {
    int directory; // its small entries, when entry is -1
    int entry;     // a large file
    uint64_t bytes;
};

static char unpack_directory[PATH_MAX];
static size_t unpack_directory_length;
static mode_t plain_mode;
static mode_t executable_mode;
static mode_t process_umask;

static struct entry* entries;
static int entry_count;
static struct directory* directories;
static int directory_count;
static int* directory_slots; // open addressing: index + 1 into directories, 0 when empty
static size_t directory_slot_mask;
static struct task* tasks;
static int task_count;
// The directories of each depth, deepest last: by_depth[depth_start[d] .. depth_start[d + 1]).
static int* by_depth;
static int* depth_start;
static int deepest;

static int worker_count;
static pthread_t* workers;
static pthread_barrier_t phase_begins;
static pthread_barrier_t phase_ends;
static void (*phase_work)(int index);
static const int* phase_items;
static int phase_size;
static int phase_next;
static int pool_closing;

static void fail(const char* what) {
    fprintf(stderr, "floor_threaded: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void* allocate(size_t count, size_t size) {
    void* memory = calloc(count, size);
    if (memory == NULL)
        fail("calloc");
    return memory;
}

// path gets the unpack directory, '/', and name[0, length).
static void join_path(char* path, const char* name, size_t length) {
    if (unpack_directory_length + 1 + length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        fail(name);
    }
    memcpy(path, unpack_directory, unpack_directory_length);
    path[unpack_directory_length] = '/';
    memcpy(path + unpack_directory_length + 1, name, length);
    path[unpack_directory_length + 1 + length] = '\0';
}

static uint64_t read_size(const unsigned char* p) {
    uint64_t size = 0;
    for (int i = 0; i < 8; i++)
        size |= (uint64_t)p[i] << (8 * i);
    return size;
}

static uint32_t hash_name(const char* name, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ (unsigned char)name[i]) * 16777619u;
    return hash;
}

// Returns the index of the directory name[0, length), recorded with those above it
// when it is new; 0 for the unpack directory itself.
static int find_directory(const char* name, size_t length) {
    if (length == 0)
        return 0;
    size_t at = hash_name(name, length) & directory_slot_mask;
    for (;; at = (at + 1) & directory_slot_mask) {
        int index = directory_slots[at] - 1;
        if (index < 0)
            break;
        if (directories[index].length == length &&
            memcmp(directories[index].name, name, length) == 0)
            return index;
    }
    size_t parent = length;
    while (parent > 0 && name[parent - 1] != '/')
        parent--;
    int above = find_directory(name, parent == 0 ? 0 : parent - 1);
    // The slot is looked for again: the directories recorded above may have taken it.
    at = hash_name(name, length) & directory_slot_mask;
    while (directory_slots[at] != 0)
        at = (at + 1) & directory_slot_mask;
    struct directory* made = &directories[directory_count];
    made->name = name;
    made->length = length;
    made->depth = directories[above].depth + 1;
    made->first_small_entry = -1;
    if (made->depth > deepest)
        deepest = made->depth;
    directory_slots[at] = ++directory_count;
    return directory_count - 1;
}

static int compare_tasks(const void* a, const void* b) {
    uint64_t x = ((const struct task*)a)->bytes;
    uint64_t y = ((const struct task*)b)->bytes;
    return x < y ? 1 : x > y ? -1 : 0;
}

// Reads the entries, their directories and the tasks out of the blob.
static void plan(const unsigned char* blob, size_t blob_size) {
    int capacity = 0;
    // Each '/' of a name ends one directory: their count bounds the directories.
    size_t slashes = 0;
    for (const unsigned char* cursor = blob + 3; *cursor != 0; capacity++) {
        for (; *cursor != 0; cursor++)
            slashes += *cursor == '/';
        cursor++;
        unsigned flags = *cursor++;
        if (flags & ENTRY_SYMLINK)
            cursor += strlen((const char*)cursor) + 1;
        else
            cursor += 8 + read_size(cursor);
        if (cursor >= blob + blob_size) {
            errno = EINVAL;
            fail("the blob's entries");
        }
    }
    entries = allocate((size_t)capacity, sizeof *entries);
    size_t most_directories = slashes + 1;
    directories = allocate(most_directories, sizeof *directories);
    size_t slots = 1;
    while (slots < 2 * most_directories)
        slots <<= 1;
    directory_slots = allocate(slots, sizeof *directory_slots);
    directory_slot_mask = slots - 1;
    directories[0].first_small_entry = -1;
    directory_count = 1;
    tasks = allocate((size_t)capacity + most_directories, sizeof *tasks);

    for (const unsigned char* cursor = blob + 3; *cursor != 0; entry_count++) {
        struct entry* e = &entries[entry_count];
        e->name = (const char*)cursor;
        cursor += strlen(e->name) + 1;
        e->flags = *cursor++;
        if (e->flags & ENTRY_SYMLINK) {
            e->target = (const char*)cursor;
            cursor += strlen(e->target) + 1;
        } else {
            e->size = read_size(cursor);
            e->data = cursor + 8;
            cursor += 8 + e->size;
        }
        const char* slash = strrchr(e->name, '/');
        e->directory = find_directory(e->name, slash == NULL ? 0 : (size_t)(slash - e->name));
        struct directory* home = &directories[e->directory];
        if (e->target == NULL && e->size >= LARGE_FILE_BYTES) {
            tasks[task_count++] =
                (struct task){.directory = e->directory, .entry = entry_count, .bytes = e->size};
            e->next_in_directory = -1;
        } else {
            e->next_in_directory = home->first_small_entry;
            home->first_small_entry = entry_count;
            home->small_bytes += e->size + 1;
        }
    }
    for (int d = 0; d < directory_count; d++) {
        if (directories[d].first_small_entry >= 0)
            tasks[task_count++] =
                (struct task){.directory = d, .entry = -1, .bytes = directories[d].small_bytes};
    }
    qsort(tasks, (size_t)task_count, sizeof *tasks, compare_tasks);

    depth_start = allocate((size_t)deepest + 2, sizeof *depth_start);
    for (int d = 1; d < directory_count; d++)
        depth_start[directories[d].depth + 1]++;
    for (int depth = 1; depth <= deepest; depth++)
        depth_start[depth + 1] += depth_start[depth];
    int* filled = allocate((size_t)deepest + 1, sizeof *filled);
    by_depth = allocate((size_t)directory_count, sizeof *by_depth);
    for (int d = 1; d < directory_count; d++) {
        int depth = directories[d].depth;
        by_depth[depth_start[depth] + filled[depth]++] = d;
    }
    free(filled);
}

static void run_phase_share(void) {
    for (;;) {
        int index = __atomic_fetch_add(&phase_next, 1, __ATOMIC_RELAXED);
        if (index >= phase_size)
            return;
        phase_work(phase_items == NULL ? index : phase_items[index]);
    }
}

static void* work(void* unused) {
    (void)unused;
    // Each worker opens and closes its files in a descriptor table of its own, so that
    // the workers do not take turns at the process's one table lock.
    if (unshare(CLONE_FILES) != 0)
        fail("unshare");
    for (;;) {
        pthread_barrier_wait(&phase_begins);
        if (pool_closing)
            return NULL;
        run_phase_share();
        pthread_barrier_wait(&phase_ends);
    }
}

// Runs work_one(items[i]) (or work_one(i) when items is NULL) for every i below size on
// the pool and the calling thread; returns when every call has returned.
static void run_phase(void (*work_one)(int), const int* items, int size) {
    phase_work = work_one;
    phase_items = items;
    phase_size = size;
    phase_next = 0;
    if (worker_count == 1) {
        run_phase_share();
        return;
    }
    pthread_barrier_wait(&phase_begins);
    run_phase_share();
    pthread_barrier_wait(&phase_ends);
}

static void start_pool(void) {
    if (worker_count == 1)
        return;
    pool_closing = 0;
    if (pthread_barrier_init(&phase_begins, NULL, (unsigned)worker_count) != 0 ||
        pthread_barrier_init(&phase_ends, NULL, (unsigned)worker_count) != 0)
        fail("pthread_barrier_init");
    for (int i = 0; i < worker_count - 1; i++) {
        errno = pthread_create(&workers[i], NULL, work, NULL);
        if (errno != 0)
            fail("pthread_create");
    }
}

static void stop_pool(void) {
    if (worker_count == 1)
        return;
    pool_closing = 1;
    pthread_barrier_wait(&phase_begins);
    for (int i = 0; i < worker_count - 1; i++)
        pthread_join(workers[i], NULL);
    pthread_barrier_destroy(&phase_begins);
    pthread_barrier_destroy(&phase_ends);
}

static void make_directory(int index) {
    char path[PATH_MAX];
    join_path(path, directories[index].name, directories[index].length);
    if (mkdir(path, 0700) != 0)
        fail(path);
}

static int open_directory(int index) {
    if (index == 0)
        return open(unpack_directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    char path[PATH_MAX];
    join_path(path, directories[index].name, directories[index].length);
    int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(path);
    return fd;
}

static const char* base_name(const struct entry* e) {
    const char* slash = strrchr(e->name, '/');
    return slash == NULL ? e->name : slash + 1;
}

static void write_entry(int directory_fd, const struct entry* e) {
    if (e->target != NULL) {
        if (symlinkat(e->target, directory_fd, base_name(e)) != 0)
            fail(e->name);
        return;
    }
    mode_t mode = (e->flags & ENTRY_EXECUTABLE) ? executable_mode : plain_mode;
    int fd = openat(directory_fd, base_name(e), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        fail(e->name);
    // Only a umask that takes away a bit of the wanted mode costs a second call.
    if ((mode & ~process_umask) != mode && fchmod(fd, mode) != 0)
        fail(e->name);
    for (uint64_t done = 0; done < e->size;) {
        ssize_t written = write(fd, e->data + done, (size_t)(e->size - done));
        if (written < 0)
            fail(e->name);
        done += (uint64_t)written;
    }
    close(fd);
}

static void write_task(int index) {
    const struct task* t = &tasks[index];
    int directory_fd = open_directory(t->directory);
    if (t->entry >= 0) {
        write_entry(directory_fd, &entries[t->entry]);
    } else {
        for (int e = directories[t->directory].first_small_entry; e >= 0;
             e = entries[e].next_in_directory)
            write_entry(directory_fd, &entries[e]);
    }
    close(directory_fd);
}

static void remove_task(int index) {
    const struct task* t = &tasks[index];
    int directory_fd = open_directory(t->directory);
    if (t->entry >= 0) {
        unlinkat(directory_fd, base_name(&entries[t->entry]), 0);
    } else {
        for (int e = directories[t->directory].first_small_entry; e >= 0;
             e = entries[e].next_in_directory)
            unlinkat(directory_fd, base_name(&entries[e]), 0);
    }
    close(directory_fd);
}

// Removes everything below the directory directory_fd, following no link: unlink
// removes a link itself, and a directory is opened with O_NOFOLLOW.
static void remove_below(int directory_fd) {
    int listing_fd = dup(directory_fd);
    DIR* listing = listing_fd < 0 ? NULL : fdopendir(listing_fd);
    if (listing == NULL)
        return;
    for (struct dirent* d; (d = readdir(listing)) != NULL;) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
            continue;
        if (unlinkat(directory_fd, d->d_name, 0) == 0 || errno != EISDIR)
            continue;
        int below =
            openat(directory_fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below >= 0) {
            remove_below(below);
            close(below);
        }
        unlinkat(directory_fd, d->d_name, AT_REMOVEDIR);
    }
    closedir(listing);
}

static void remove_directory_path(const char* path) {
    if (rmdir(path) == 0 || (errno != ENOTEMPTY && errno != EEXIST))
        return;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        remove_below(fd);
        close(fd);
    }
    rmdir(path);
}

static void remove_directory(int index) {
    char path[PATH_MAX];
    join_path(path, directories[index].name, directories[index].length);
    remove_directory_path(path);
}

static int usable_cores(void) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count < 1 ? 1 : count;
}

int main(int argc, char** argv) {
    worker_count = usable_cores();
    if (worker_count > MAX_WORKERS)
        worker_count = MAX_WORKERS;
    if (argc > 2 && strcmp(argv[1], "--workers") == 0) {
        worker_count = atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 2 || worker_count < 1) {
        fputs("usage: floor_threaded [--workers N] BLOB [ARG...]\n", stderr);
        return 2;
    }
    workers = allocate((size_t)worker_count, sizeof *workers);
    int blob_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (blob_fd < 0)
        fail(argv[1]);
    struct stat status;
    if (fstat(blob_fd, &status) != 0)
        fail(argv[1]);
    const unsigned char* blob =
        mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, blob_fd, 0);
    if (blob == MAP_FAILED)
        fail(argv[1]);
    close(blob_fd);
    if (status.st_size < 4 || memcmp(blob, "QVX", 3) != 0) {
        errno = EINVAL;
        fail(argv[1]);
    }
    plan(blob, (size_t)status.st_size);
    if (entry_count == 0) {
        errno = EINVAL;
        fail(argv[1]);
    }

    // The modes the launcher ends with: 0666 less the umask, plus owner execute, and
    // others execute when group read is left. open() applies the umask itself.
    process_umask = umask(0);
    umask(process_umask);
    plain_mode = 0666 & ~process_umask;
    executable_mode = plain_mode | 0100 | ((plain_mode & 0040) ? 0001 : 0);

    const char* temporary = getenv("TMPDIR");
    if (temporary == NULL || temporary[0] == '\0')
        temporary = "/tmp";
    int length = snprintf(unpack_directory, sizeof unpack_directory, "%s/floor_XXXXXX", temporary);
    if (length < 0 || (size_t)length >= sizeof unpack_directory ||
        mkdtemp(unpack_directory) == NULL)
        fail(temporary);
    unpack_directory_length = (size_t)length;

    start_pool();
    for (int depth = 1; depth <= deepest; depth++)
        run_phase(make_directory, by_depth + depth_start[depth],
                  depth_start[depth + 1] - depth_start[depth]);
    run_phase(write_task, NULL, task_count);
    stop_pool();

    static char first_path[PATH_MAX];
    join_path(first_path, entries[0].name, strlen(entries[0].name));
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        argv[1] = first_path;
        execv(first_path, argv + 1);
        fprintf(stderr, "floor_threaded: %s: %s\n", first_path, strerror(errno));
        _exit(2);
    }
    int wait_status;
    while (waitpid(child, &wait_status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");

    start_pool();
    run_phase(remove_task, NULL, task_count);
    for (int depth = deepest; depth >= 1; depth--)
        run_phase(remove_directory, by_depth + depth_start[depth],
                  depth_start[depth + 1] - depth_start[depth]);
    stop_pool();
    remove_directory_path(unpack_directory);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
