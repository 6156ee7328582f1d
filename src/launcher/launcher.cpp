#include "launcher/launcher.h"

#include <errno.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "child/child.h"
#include "child/reclaim.h"
#include "paths/path_template.h"
#include "payload/parallel_unpack.h"
#include "payload/payload_data.h"
#include "payload/unpack.h"
#include "support/bounded.h"
#include "support/error_report.h"
#include "support/fail_fast.h"
#include "support/program_path.h"

static char unpack_directory[PATH_BUFFER_SIZE];
// The run's own directory, open (and locked) while the run lives; -1 before it is made.
static int own_directory_fd = -1;
static char program_path[PATH_BUFFER_SIZE];

void set_env_number(const char* name, int64_t value) {
    char text[128] = "";
    append_decimal_bounded(text, value, 1, sizeof text);
    setenv(name, text, 1);
}

// The environment protocol's values inherited from another launcher's run must not be
// reused: every run makes its own, and the expansion publishes them for the child.
static void prepare_environment() {
    unsetenv("VORLAN_ONEFILE_START");
    unsetenv("VORLAN_ONEFILE_TIME_US");
    unsetenv("VORLAN_ONEFILE_RANDOM");
    set_env_number("VORLAN_ONEFILE_PARENT", getpid());
}

// Writes "Error, attached data is malformed.\n" to standard error.
static void report_malformed_payload() {
    const char* message[] = {"Error, attached data is malformed.\n"};
    write_texts(STDERR_FILENO, message, 1);
}

// Sets the cursor on the payload's first entry: behind a raw blob's header, or on a
// compressed blob's entry table once its index and table are read. Returns false when
// the blob has neither header (a stub without the decoder takes no compressed one).
static bool open_payload(const LauncherFeatures& features, EntryCursor& entries) {
    const unsigned char* begin = payload_begin();
    const unsigned char* end = payload_end();
    size_t size = static_cast<size_t>(end - begin);
    bool compressed = features.open_compressed != nullptr && size >= PAYLOAD_HEADER_SIZE &&
                      memcmp(begin, COMPRESSED_PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0;
    if (compressed) {
        PayloadOpen opened = features.open_compressed(begin, end, entries);
        if (opened == PayloadOpen::out_of_memory) {
            report_out_of_memory();
            exit(2);
        }
        if (opened == PayloadOpen::malformed) {
            report_malformed_payload();
            exit(2);
        }
        return true;
    }
    if (size < PAYLOAD_HEADER_SIZE || memcmp(begin, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0)
        return false;
    entries = start_entries(begin, begin + PAYLOAD_HEADER_SIZE, end, true, 0);
    return true;
}

static UnpackResult unpack(const LauncherFeatures& features, const UnpackTarget& target,
                           EntryCursor entries, const PayloadSummary& summary) {
    if (features.unpack_compressed != nullptr && !entries.with_data)
        return features.unpack_compressed(target, entries, summary);
    UnpackResult result;
    if (unpack_in_parallel(target, entries, summary, nullptr, result))
        return result;
    return unpack_payload(target, entries, nullptr);
}

// Ends a run whose unpacking failed, with what was written removed: for a fault that
// unpack_payload did not report itself, the message first.
[[noreturn]] static void end_failed_unpacking(UnpackResult result) {
    if (result == UnpackResult::malformed)
        report_malformed_payload();
    else if (result == UnpackResult::out_of_memory)
        report_out_of_memory();
    end_run_without_child(2);
}

// A termination request that came before anything is made ends the run at once.
static void end_if_requested() {
    if (termination_pending())
        end_run_without_child(0);
}

// Makes the run's own directory in TMPDIR, which the run removes at its end. Returns its
// descriptor, which holds the directory's lock until the launcher ends; a directory that
// cannot be made ends the run. One that exists already, planted under the name the run
// was to take, is not the run's to write into, and is named by the first entry's path as
// a file that cannot be opened would be; any other failure names the directory, the
// reason and what chose the place.
static int make_own_directory(const PayloadSummary& summary) {
    end_if_requested();
    int fd = make_unpack_directory(unpack_directory);
    if (fd >= 0) {
        set_run_directory(unpack_directory);
        return fd;
    }
    int error = errno;
    if (error == EEXIST) {
        char first_path[PATH_BUFFER_SIZE];
        copy_bounded(first_path, unpack_directory, sizeof first_path);
        append_bounded(first_path, "/", sizeof first_path);
        append_bounded(first_path, summary.first_name, sizeof first_path);
        const char* message[] = {"Error, failed to open '", first_path, "' for writing.\n"};
        write_texts(STDERR_FILENO, message, 3);
    } else {
        const char* message[] = {"Error, couldn't make the unpack directory '", unpack_directory,
                                 "': ", strerror(error), " (TMPDIR chooses where it goes).\n"};
        write_texts(STDERR_FILENO, message, 5);
    }
    end_run_without_child(2);
}

// Unpacks into the run's own directory, or ends the run.
static const char* unpack_into_own_directory(const LauncherFeatures& features, EntryCursor entries,
                                             const PayloadSummary& summary) {
    if (summary.entries == 0)
        return unpack_directory;
    // The descriptor stays open: its lock tells reclaiming runs that this one lives.
    own_directory_fd = make_own_directory(summary);
    UnpackResult result =
        unpack(features, {unpack_directory, own_directory_fd, false, termination_pending}, entries,
               summary);
    if (result != UnpackResult::unpacked)
        end_failed_unpacking(result);
    return unpack_directory;
}

// The directory of a run with the cache: the kept copy, taken whole; or a staging copy,
// unpacked now and published; or, where no copy can be used, null.
static const char* take_or_make_kept_copy(const CacheFunctions& cache, EntryCursor entries,
                                          const PayloadSummary& summary,
                                          const LauncherFeatures& features) {
    if (summary.entries == 0 || !cache.open(summary))
        return nullptr;
    CopyFound found = cache.find_whole_copy(entries, summary);
    if (found == CopyFound::running) {
        set_cache_directory(cache.cache_directory(), cache.copy_directory());
        return cache.copy_directory();
    }
    end_if_requested();
    int fd = found == CopyFound::none ? cache.begin_staging() : -1;
    if (fd < 0)
        return nullptr;
    const char* staging = cache.staging_directory();
    set_run_directory(staging);
    UnpackResult result =
        unpack(features, {staging, fd, true, termination_pending}, entries, summary);
    if (result == UnpackResult::not_written) {
        // A file system that is full, or that refuses a file: the run's own directory
        // may do better.
        cache.abandon_staging();
        set_run_directory(nullptr);
        return nullptr;
    }
    if (result != UnpackResult::unpacked)
        end_failed_unpacking(result);
    switch (cache.publish_staging(entries, summary)) {
    case Published::published:
        set_run_directory(nullptr);
        set_cache_directory(cache.cache_directory(), cache.copy_directory());
        return cache.copy_directory();
    case Published::other_taken:
        cache.abandon_staging();
        set_run_directory(nullptr);
        set_cache_directory(cache.cache_directory(), cache.copy_directory());
        return cache.copy_directory();
    case Published::kept_private:
        set_cache_directory(cache.cache_directory(), staging);
        break;
    }
    // Removed at the run's end, as a directory of its own would be.
    return staging;
}

int launcher_main(int, char** argv, const LauncherFeatures& features) {
    prepare_environment();
    bool expanded =
        expand_path_template(unpack_directory, UNPACK_TEMPLATE, sizeof unpack_directory);
    if (!expanded) {
        const char* message[] = {"Error, couldn't runtime expand spec '", UNPACK_TEMPLATE, "'.\n"};
        write_texts(STDERR_FILENO, message, 3);
        fail_fast();
    }

    // Everything that can refuse the run is asked before anything is written: the
    // program path (no /proc mounted), the header, the names and lengths of all entries.
    if (try_load_program_path() == nullptr) {
        report_errno("Error, couldn't read the launcher's own path (/proc/self/exe)", errno);
        return 2;
    }
    EntryCursor entries;
    if (!open_payload(features, entries)) {
        const char* message[] = {"Error, couldn't find attached data header.\n"};
        write_texts(STDOUT_FILENO, message, 1);
        return 2;
    }
    PayloadSummary summary;
    switch (check_payload(entries, strlen(unpack_directory), summary)) {
    case PayloadCheck::fits:
        break;
    case PayloadCheck::malformed:
        report_malformed_payload();
        return 2;
    case PayloadCheck::path_too_long:
        fail_fast();
    }

    // Up to here a termination signal acts as the launcher inherited it, which by default
    // ends it with nothing on disk; from here on the run ends by it after removing what
    // it made.
    install_termination_handler();
    const char* directory = nullptr;
    if (features.cache != nullptr)
        directory = take_or_make_kept_copy(*features.cache, entries, summary, features);
    if (directory == nullptr)
        directory = unpack_into_own_directory(features, entries, summary);
    // Of a payload without entries, the path stays empty: its exec fails.
    if (summary.entries != 0) {
        copy_bounded(program_path, directory, sizeof program_path);
        append_bounded(program_path, "/", sizeof program_path);
        append_bounded(program_path, summary.first_name, sizeof program_path);
    }

    // dirname rewrites the text it is given, so it works on the scratch copy and the
    // kept program path stays intact.
    char* scratch = program_path_scratch();
    copy_bounded(scratch, get_program_path(false), PROGRAM_PATH_COPY_SIZE);
    setenv("VORLAN_ONEFILE_DIRECTORY", dirname(scratch), 1);
    setenv("VORLAN_ORIGINAL_ARGV0", argv[0] != nullptr ? argv[0] : "", 1);

    pid_t pid = launch_child(argv, program_path);
    if (pid == 0)
        end_run_without_child(0);
    if (pid < 0) {
        // The directory goes before the message.
        int error = errno;
        remove_run_directory();
        report_errno("Error, couldn't launch child (fork)", error);
        end_run_without_child(2);
    }
    // What dead runs left is removed while the application runs, never before it starts.
    start_reclaiming(unpack_directory);
    wait_for_child(pid);
    // The tree goes on all cores where it was written so; remove_run_directory takes
    // what is left, and the directory itself. The reclaiming goes on meanwhile, and
    // stops once the run's own tree is gone.
    if (own_directory_fd >= 0)
        remove_in_parallel(unpack_directory, own_directory_fd);
    remove_run_directory();
    stop_reclaiming();
    if (features.cache != nullptr)
        features.cache->clean();
    return finish_run();
}
