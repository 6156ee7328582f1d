#include "child/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "child/remove_tree.h"
#include "support/error_report.h"
#include "support/program_path.h"

static const int TERMINATION_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

static pid_t child_pid;
// The launcher's id, taken before the fork, for the child to tell whether its parent is
// still the launcher.
static pid_t launcher_pid;
// The directory that this run made and removes at its end; null once removed, and for a
// kept copy, which stays.
static const char* run_directory;
static const char* kept_copy_cache;
// The directory the program lies in, for the message of an exec on a noexec mount.
static const char* program_directory;

// Written by the handler. A request waits in termination_requested until the main flow
// acts on it; the first request's signal is kept for the end of the run.
static volatile sig_atomic_t termination_requested;
static volatile sig_atomic_t first_request_signal;
static volatile sig_atomic_t term_to_pass_on;
static volatile sig_atomic_t hangup_to_pass_on;

static bool leads_session;
static bool term_passed_on;
// Once the child is collected its id may name another process: nothing is sent to it.
static bool child_collected;
static bool child_status_known;
static int child_status;
static bool child_killed;
// The errno of a wait that found no status for the child.
static int wait_error;

static sigset_t handled_signals;
static sigset_t original_mask;
static struct sigaction original_sigchld;

constexpr int GRACE_SLEEPS = GRACE_PERIOD_SECONDS * 1000000000L / GRACE_POLL_INTERVAL_NS;

static bool sent_by_process(const siginfo_t* info) {
    return info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
}

// Signals that the kernel sends to the whole foreground process group (a terminal's
// interrupt and quit keys, the hang-up when the session leader goes) reach the child by
// themselves and are never passed on. child_pid is only written while these signals are
// blocked, so the handler reads a settled value.
static void on_termination_signal(int signal_number, siginfo_t* info, void*) {
    bool from_process = sent_by_process(info);
    if (signal_number == SIGHUP) {
        // A process's SIGHUP asks a running application to reload, not to stop; before
        // the application runs it ends the run, as it would end the application that
        // has no handler yet.
        if (from_process && child_pid != 0) {
            hangup_to_pass_on = 1;
            return;
        }
        // The hang-up of a terminal goes to its session leader alone.
        if (!from_process && leads_session)
            hangup_to_pass_on = 1;
    } else if (signal_number == SIGTERM && from_process) {
        term_to_pass_on = 1;
    }
    if (first_request_signal == 0)
        first_request_signal = signal_number;
    termination_requested = 1;
}

// Runs only inside the wait of a launcher without pidfds, where SIGCHLD is unblocked so
// that the child's end interrupts it.
static void on_child_end(int) {}

void install_termination_handler() {
    leads_session = getsid(0) == getpid();
    struct sigaction action = {};
    action.sa_sigaction = on_termination_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : TERMINATION_SIGNALS)
        sigaddset(&action.sa_mask, signal_number);
    // While unpacking, a signal must not make a file operation fail with EINTR; the
    // wait's ppoll ends on the signal all the same.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&handled_signals);
    for (int signal_number : TERMINATION_SIGNALS) {
        // A signal that the caller ignores (a background job of a shell, nohup) stays
        // ignored, so the child inherits the ignore as it would started directly.
        struct sigaction inherited;
        sigaction(signal_number, nullptr, &inherited);
        if (inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &action, nullptr);
        sigaddset(&handled_signals, signal_number);
    }
    sigprocmask(SIG_UNBLOCK, &handled_signals, &original_mask);
}

bool termination_pending() {
    return termination_requested;
}

void set_run_directory(const char* directory) {
    run_directory = directory;
    if (directory != nullptr)
        program_directory = directory;
}

void set_cache_directory(const char* cache_directory, const char* copy) {
    kept_copy_cache = cache_directory;
    program_directory = copy;
}

void remove_run_directory() {
    // Removed once: a directory made under the same name after the removal is not this
    // run's.
    if (run_directory != nullptr) {
        remove_tree(run_directory);
        run_directory = nullptr;
    }
}

void end_by_signal(int signal_number) {
    // Straight to the kernel: the C library's setrlimit brings its means of changing
    // every thread's limits, and the launcher has one thread.
    struct rlimit no_core = {0, 0};
    syscall(SYS_prlimit64, 0, RLIMIT_CORE, &no_core, nullptr);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    // The first process of a PID namespace (a container's) ignores its own signals at
    // their default action: it ends with the code by which a shell reports such an end.
    _exit(128 + signal_number);
}

void end_run_without_child(int exit_code) {
    remove_run_directory();
    if (first_request_signal != 0)
        end_by_signal(first_request_signal);
    exit(exit_code);
}

// Sends what a process asked the application to hear, at once, and never to a child
// that has been collected.
static void pass_on_signals() {
    if (child_pid == 0 || child_collected)
        return;
    if (hangup_to_pass_on) {
        hangup_to_pass_on = 0;
        kill(child_pid, SIGHUP);
    }
    if (term_to_pass_on) {
        term_to_pass_on = 0;
        if (!term_passed_on)
            kill(child_pid, SIGTERM);
        term_passed_on = true;
    }
}

// Sleeps the full interval: a signal that cuts the sleep short only shortens the
// current call, and the rest is slept again.
static void sleep_grace_interval() {
    struct timespec remaining = {0, GRACE_POLL_INTERVAL_NS};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

static void note_child_collected(int status) {
    child_collected = true;
    child_status_known = true;
    child_status = status;
}

static void kill_child() {
    kill(child_pid, SIGKILL);
    child_killed = true;
}

static void run_grace_procedure() {
    for (int sleeps = 0;;) {
        int status = 0;
        pid_t polled;
        do
            polled = waitpid(child_pid, &status, WNOHANG);
        while (polled < 0 && errno == EINTR);
        if (polled == child_pid) {
            note_child_collected(status);
            return;
        }
        if (polled < 0) {
            if (errno == ECHILD) {
                child_collected = true;
                return;
            }
            report_errno("waitpid", errno);
            kill_child();
            return;
        }
        sleep_grace_interval();
        // No poll after the last sleep: the child is still uncollected, so its id
        // still names it, and a child that ended meanwhile is not hurt by the kill.
        if (++sleeps == GRACE_SLEEPS) {
            kill_child();
            return;
        }
    }
}

// The termination sequence: a running child gets the grace period, and is killed when it
// outlives it. Safe to run any number of times. The run's directory is removed once the
// wait has collected the child, which may still be finishing a call that writes into it.
static void handle_termination_request() {
    if (!termination_requested)
        return;
    termination_requested = 0;
    if (!child_collected)
        run_grace_procedure();
}

// The usual report of an exec that fails with EACCES names no cause; a noexec mount of
// the directory the program lies in, common hardening of temporary directories, is the
// one the user can mend, by the variable that chose the directory.
static void report_noexec_directory(const char* program) {
    struct statvfs file_system;
    if (statvfs(program, &file_system) != 0 || !(file_system.f_flag & ST_NOEXEC))
        return;
    if (kept_copy_cache != nullptr) {
        const char* message[] = {"Error, the cached copy '", program_directory,
                                 "' is on a file system mounted noexec: the cache directory '",
                                 kept_copy_cache,
                                 "' must allow execution (XDG_CACHE_HOME chooses it).\n"};
        write_texts(STDERR_FILENO, message, 5);
        return;
    }
    const char* message[] = {"Error, the unpack directory '", program_directory,
                             "' is on a file system mounted noexec: set TMPDIR to a directory "
                             "that allows execution.\n"};
    write_texts(STDERR_FILENO, message, 3);
}

// An exec that fails with ENOENT on a script that exists means its interpreter is
// missing; the usual report reads as if the unpacked file were. Names the interpreter
// from the script's first line when the file starts with "#!".
static void report_missing_interpreter(const char* program) {
    int fd = open(program, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char line[256];
    ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got < 2 || line[0] != '#' || line[1] != '!')
        return;
    line[got] = '\0';
    char* name = line + 2;
    while (*name == ' ' || *name == '\t')
        name++;
    char* end = name;
    while (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\n')
        end++;
    *end = '\0';
    const char* message[] = {"Error, the script's interpreter '", name,
                             "' (named on its first line) was not found.\n"};
    write_texts(STDERR_FILENO, message, 3);
}

[[noreturn]] static void exec_child_program(char** argv, const char* path) {
    // A launcher that ends without its grace procedure (SIGKILL, a crash) takes the
    // application with it, as a kill of its whole process group would. The launcher
    // may have ended before the request was made, which the kernel then never
    // reports: the parent is checked once it is in place.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher_pid)
        _exit(2);
    // The child program starts with the signal state the launcher was given: the
    // handled termination signals at their defaults before the mask is restored, so
    // one that arrived since the fork ends this process as it would by default.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number : TERMINATION_SIGNALS) {
        if (sigismember(&handled_signals, signal_number))
            sigaction(signal_number, &default_action, nullptr);
    }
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

    // The program is started by its path, looked up again here. That is sound because no
    // other user can rename a directory on it between the checks and the exec: the run's
    // own directory is made 0700 by the run, and a kept copy is used only where every
    // directory from "/" down is the user's or root's alone (launcher/cache.cpp).
    int error = 0;
    for (int attempt = 1; attempt <= EXEC_ATTEMPTS; attempt++) {
        execv(path, argv);
        error = errno;
        if (error != ETXTBSY)
            break;
        usleep(EXEC_RETRY_DELAY_US);
    }
    report_errno("Error, couldn't launch child (exec)", error);
    if (error == EACCES)
        report_noexec_directory(path);
    if (error == ENOENT)
        report_missing_interpreter(path);
    // No exit handlers and no second flush of stdio buffers inherited from the
    // launcher process.
    _exit(2);
}

pid_t launch_child(char** argv, const char* path) {
    // From here on the termination signals and SIGCHLD are only delivered inside the
    // wait, where they cannot be missed; a termination request recorded up to now is
    // acted on before any child exists.
    sigset_t launch_signals = handled_signals;
    sigaddset(&launch_signals, SIGCHLD);
    sigprocmask(SIG_BLOCK, &launch_signals, nullptr);
    if (termination_requested)
        return 0;

    // The launcher collects its own child whatever SIGCHLD disposition it inherited;
    // an inherited "ignore" would let the system reap the child and lose its code.
    struct sigaction child_end = {};
    child_end.sa_handler = on_child_end;
    child_end.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigaction(SIGCHLD, &child_end, &original_sigchld);

    launcher_pid = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        exec_child_program(argv, path);
    child_pid = pid;
    return pid;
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

int finish_run() {
    if (first_request_signal == 0) {
        if (!child_status_known)
            return wait_error == ECHILD ? 0 : 2;
        if (WIFSIGNALED(child_status))
            return 128 + WTERMSIG(child_status);
        return WEXITSTATUS(child_status);
    }
    if (child_status_known && WIFEXITED(child_status))
        return WEXITSTATUS(child_status);
    // A child that the grace period's SIGKILL ended ends the launcher by the signal
    // that asked it to stop, not by SIGKILL.
    bool killed_here = child_killed && WTERMSIG(child_status) == SIGKILL;
    if (child_status_known && !killed_here)
        end_by_signal(WTERMSIG(child_status));
    end_by_signal(first_request_signal);
}

void wait_for_child(pid_t pid) {
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, nullptr, &wait_mask);
    for (int signal_number : TERMINATION_SIGNALS) {
        if (sigismember(&handled_signals, signal_number))
            sigdelset(&wait_mask, signal_number);
    }
    // A pidfd becomes readable when the child ends; it is opened after the fork, which
    // is safe because an uncollected child keeps its id.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        sigdelset(&wait_mask, SIGCHLD);

    for (;;) {
        pass_on_signals();
        handle_termination_request();
        if (child_collected)
            break;
        wait_for_end_or_signal(pidfd, &wait_mask);
        if (termination_requested || term_to_pass_on || hangup_to_pass_on)
            continue;
        // The wake may also come from another child, one that a process inherited
        // before it became the launcher: only the child's own end leaves the loop.
        int status = 0;
        pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == 0 || (waited < 0 && errno == EINTR))
            continue;
        if (waited > 0) {
            note_child_collected(status);
        } else {
            wait_error = errno;
            child_collected = true;
        }
        break;
    }
    if (pidfd >= 0)
        close(pidfd);
}
