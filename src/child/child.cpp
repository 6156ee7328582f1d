#include "child/child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "child/remove_tree.h"
#include "support/error_report.h"
#include "support/program_path.h"

static pid_t child_pid;
static bool unpack_started;
static const char* cleanup_directory;
static volatile sig_atomic_t termination_requested;
// Set once a termination request has been acted on while a child existed: from then
// on the child's own end no longer decides the exit code.
static bool termination_acted_on;

static sigset_t termination_signals;
static sigset_t original_mask;
static struct sigaction original_sigchld;

constexpr int GRACE_SLEEPS = GRACE_PERIOD_SECONDS * 1000000000L / GRACE_POLL_INTERVAL_NS;

void on_termination_signal(int) {
    termination_requested = 1;
}

// Runs only inside the wait of a launcher without pidfds, where SIGCHLD is unblocked so
// that the child's end interrupts it.
static void on_child_end(int) {}

void install_termination_handler() {
    sigemptyset(&termination_signals);
    sigaddset(&termination_signals, SIGINT);
    sigaddset(&termination_signals, SIGQUIT);
    sigaddset(&termination_signals, SIGTERM);
    struct sigaction action = {};
    action.sa_handler = on_termination_signal;
    action.sa_mask = termination_signals;
    // While unpacking, a signal must not make a file operation fail with EINTR; the
    // wait's ppoll ends on the signal all the same.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigprocmask(SIG_UNBLOCK, &termination_signals, &original_mask);
}

void set_unpack_started(const char* unpack_directory) {
    termination_requested = 0;
    cleanup_directory = unpack_directory;
    unpack_started = true;
}

void act_on_early_termination_request() {
    if (!termination_requested)
        return;
    stop_child_and_clean_up();
    exit(2);
}

void handle_termination_request() {
    if (!termination_requested)
        return;
    termination_requested = 0;
    if (child_pid != 0)
        termination_acted_on = true;
    stop_child_and_clean_up();
}

// Sleeps the full interval: a signal that cuts the sleep short only shortens the
// current call, and the rest is slept again.
static void sleep_grace_interval() {
    struct timespec remaining = {0, GRACE_POLL_INTERVAL_NS};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

static void run_grace_procedure() {
    for (int sleeps = 0;;) {
        pid_t polled;
        do
            polled = waitpid(child_pid, nullptr, WNOHANG);
        while (polled < 0 && errno == EINTR);
        if (polled < 0) {
            if (errno == ECHILD)
                return;
            report_errno("waitpid", errno);
            kill(child_pid, SIGKILL);
            return;
        }
        if (polled == child_pid)
            return;
        sleep_grace_interval();
        // No poll after the last sleep: the child is still uncollected, so its id
        // still names it, and a child that ended meanwhile is not hurt by the kill.
        if (++sleeps == GRACE_SLEEPS) {
            kill(child_pid, SIGKILL);
            return;
        }
    }
}

void stop_child_and_clean_up() {
    if (child_pid != 0)
        run_grace_procedure();
    if (unpack_started)
        remove_tree(cleanup_directory);
}

[[noreturn]] static void exec_child_program(char** argv, const char* path) {
    // The child program starts with the signal state the launcher was given: the
    // three termination signals at their defaults before the mask is restored, so
    // one that arrived since the fork ends this process as it would by default.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGINT, &default_action, nullptr);
    sigaction(SIGQUIT, &default_action, nullptr);
    sigaction(SIGTERM, &default_action, nullptr);
    sigaction(SIGCHLD, &original_sigchld, nullptr);
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);

    static char* program_only[2];
    const char* program_path = load_program_path();
    if (argv[0] == nullptr) {
        // With an empty argument vector there is no slot 0 to replace: argv[1] would
        // already be the environment.
        argv = program_only;
    }
    argv[0] = const_cast<char*>(program_path);

    int error = 0;
    for (int attempt = 1; attempt <= EXEC_ATTEMPTS; attempt++) {
        execv(path, argv);
        error = errno;
        if (error != ETXTBSY)
            break;
        usleep(EXEC_RETRY_DELAY_US);
    }
    report_errno("Error, couldn't launch child (exec)", error);
    // No exit handlers and no second flush of stdio buffers inherited from the
    // launcher process.
    _exit(2);
}

pid_t launch_child(char** argv, const char* path) {
    // From here on the termination signals and SIGCHLD are only delivered inside the
    // wait, where they cannot be missed; a termination request recorded up to now is
    // acted on before any child exists.
    sigset_t launch_signals = termination_signals;
    sigaddset(&launch_signals, SIGCHLD);
    sigprocmask(SIG_BLOCK, &launch_signals, nullptr);
    act_on_early_termination_request();

    // The launcher collects its own child whatever SIGCHLD disposition it inherited;
    // an inherited "ignore" would let the system reap the child and lose its code.
    struct sigaction child_end = {};
    child_end.sa_handler = on_child_end;
    child_end.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigaction(SIGCHLD, &child_end, &original_sigchld);

    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        stop_child_and_clean_up();
        report_errno("Error, couldn't launch child (fork)", error);
        exit(2);
    }
    if (pid == 0)
        exec_child_program(argv, path);
    child_pid = pid;
    return pid;
}

static int exit_code_of(int status) {
    if (WIFSIGNALED(status) && !termination_acted_on)
        return 128 + WTERMSIG(status);
    return (status >> 8) & 0xff;
}

// Blocks until the child may have ended or a termination signal has arrived. The
// signals stay blocked except inside ppoll, which unblocks them atomically with going
// to sleep: a signal that arrives after the caller last looked at termination_requested
// is delivered inside ppoll and ends it, never lost. The child's end shows as its pidfd
// turning readable, or without one (kernels before 5.3) as SIGCHLD, which the wait mask
// then lets through as well.
static void wait_for_end_or_signal(int pidfd, const sigset_t* wait_mask) {
    struct pollfd child_end = {pidfd, POLLIN, 0};
    ppoll(&child_end, pidfd >= 0 ? 1 : 0, nullptr, wait_mask);
    // When the child's end and a termination signal come together (a signal to the
    // whole process group kills both at once), ppoll reports the end and puts the mask
    // back without running the handler. Unblocking once more delivers such a signal,
    // so the request is seen before the end is collected.
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, wait_mask, &blocked);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

int wait_for_child(pid_t pid) {
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGQUIT);
    sigdelset(&wait_mask, SIGTERM);
    // A pidfd becomes readable when the child ends; it is opened after the fork, which
    // is safe because an uncollected child keeps its id.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        sigdelset(&wait_mask, SIGCHLD);

    int code;
    for (;;) {
        handle_termination_request();
        wait_for_end_or_signal(pidfd, &wait_mask);
        if (termination_requested)
            continue;
        // The wake may also come from another child, one that a process inherited
        // before it became the launcher: only the child's own end leaves the loop.
        int status = 0;
        pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == 0 || (waited < 0 && errno == EINTR))
            continue;
        if (waited > 0)
            code = exit_code_of(status);
        else
            code = errno == ECHILD ? 0 : 2;
        break;
    }
    if (pidfd >= 0)
        close(pidfd);
    stop_child_and_clean_up();
    return code;
}
