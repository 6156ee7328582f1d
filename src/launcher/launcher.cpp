#include "launcher/launcher.h"

#include <errno.h>
#include <libgen.h>
#include <stdlib.h>
#include <unistd.h>

#include "child/child.h"
#include "paths/path_template.h"
#include "payload/blob_reader.h"
#include "payload/unpack.h"
#include "support/bounded.h"
#include "support/error_report.h"
#include "support/fail_fast.h"
#include "support/program_path.h"

static char unpack_directory[PATH_BUFFER_SIZE];
static const LauncherFeatures* stub_features;
static bool payload_compressed;

void set_env_number(const char* name, int64_t value) {
    char text[128] = "";
    append_decimal_bounded(text, value, 1, sizeof text);
    setenv(name, text, 1);
}

// Puts the cursor on the first entry: behind the header of a raw payload, or on the
// entry table of a compressed one, once its index and table are read. Returns false
// when the blob has neither header. Memory that cannot be had for a compressed payload's
// index ends the run, removing what it made.
static bool open_payload() {
    start_payload_cursor(payload_begin(), payload_end());
    payload_compressed =
        stub_features->unpack_compressed != nullptr && take_compressed_payload_header();
    if (payload_compressed && !stub_features->open_compressed())
        end_run_without_child(2);
    return payload_compressed || take_payload_header();
}

// Puts the cursor back on the first entry, as the checks left it.
static void reopen_payload() {
    open_payload();
}

int launcher_main(int, char** argv, const LauncherFeatures& features) {
    stub_features = &features;
    // Values inherited from another launcher's run must not be reused: every run makes
    // its own, and the expansion below publishes them for the child.
    unsetenv("VORLAN_ONEFILE_START");
    unsetenv("VORLAN_ONEFILE_TIME_US");
    unsetenv("VORLAN_ONEFILE_RANDOM");
    set_env_number("VORLAN_ONEFILE_PARENT", getpid());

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
    // A compressed payload's index and entry table are read first; the entries are
    // then checked like a raw payload's.
    if (!open_payload()) {
        const char* message[] = {"Error, couldn't find attached data header.\n"};
        write_texts(STDOUT_FILENO, message, 1);
        return 2;
    }
    PayloadSummary summary = check_payload(unpack_directory);

    // Up to here a termination signal acts as the launcher inherited it, which by default
    // ends it with nothing on disk; from here on the run ends by it after removing what
    // it made.
    install_termination_handler();
    auto unpack = payload_compressed ? features.unpack_compressed : unpack_payload;
    const char* program = nullptr;
    if (features.prepare_cached_copy != nullptr)
        program = features.prepare_cached_copy(unpack, reopen_payload, summary);
    if (program == nullptr) {
        set_unpack_directory(unpack_directory, unpack_directory_made);
        if (!unpack(unpack_directory, act_on_early_termination_request))
            end_run_without_child(2);
        program = child_program_path();
    }

    // dirname rewrites the text it is given, so it works on the scratch copy and the
    // kept program path stays intact.
    char* scratch = program_path_scratch();
    copy_bounded(scratch, get_program_path(false), PROGRAM_PATH_COPY_SIZE);
    setenv("VORLAN_ONEFILE_DIRECTORY", dirname(scratch), 1);
    setenv("VORLAN_ORIGINAL_ARGV0", argv[0] != nullptr ? argv[0] : "", 1);

    pid_t pid = launch_child(argv, program);
    int exit_code = wait_for_child(pid);
    if (features.clean_cached_copies != nullptr)
        features.clean_cached_copies();
    return exit_code;
}
