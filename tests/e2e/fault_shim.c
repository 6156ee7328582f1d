// A fault shim for the end-to-end tests, preloaded (LD_PRELOAD) into a launcher. It makes
// the calls of a healthy machine fail on request, chosen by FAULT_ variables:
//
//   FAULT_FORK=<errno>[:<nth>]        fork fails
//   FAULT_EXECV=<errno>[:<count>|all] the first <count> execv calls fail (default: all)
//   FAULT_FOPEN=<errno>[:<nth>]       fopen for writing ("w" modes) fails
//   FAULT_FWRITE_SHORT=<errno>[:<nth>] fwrite writes half of the items, sets errno
//   FAULT_FCLOSE=<errno>[:<nth>]      fclose closes the stream, then reports failure
//   FAULT_FCHMOD=<errno>[:<nth>]      fchmod fails without changing the mode
//   FAULT_FSTAT=<errno>[:<nth>]       fstat fails
//   FAULT_WRITE_DELAY_US=<n>          every fwrite first sleeps n microseconds
//   FAULT_LOG_WRITES=<file>           every fwrite appends its byte count as a line
//   FAULT_LOG=<file>                  every execv appends "execv <ns> fail|pass", the
//                                     time from the monotonic clock
//   FAULT_RAISE_BEFORE_WAIT=<SIG>     the first ppoll or waitpid raises SIG before it runs
//   FAULT_RAISE_AFTER_FORK=<SIG>      the child process raises SIG as soon as fork returns
//                                     in it, before the launcher's code runs there
//   FAULT_WATCH_DIR=<dir>             with FAULT_LOG, every strerror appends "strerror
//                                     <ns> <n>", n the number of entries in <dir> then
//   FAULT_TIME_US=<n>                 gettimeofday gives the real seconds with n (0 to
//                                     999999) as the microseconds
//   FAULT_SETENV_DELAY_US=<n>         every setenv first sleeps n microseconds
//   FAULT_POLL_CHILD=<errno>[:<nth>]  a non-blocking waitpid (WNOHANG, the polls of the
//                                     grace period) fails
//   FAULT_PIDFD_OPEN=<errno>[:<nth>]  the pidfd_open system call fails, as on kernels
//                                     that have none (ENOSYS)
//
// With :<nth> only the nth call fails, without it every call does. An errno is a name
// (ENOSPC) or a number. fwrite and fclose on the standard streams are never touched, so
// the launcher's own messages get through.
//
// The shim acts in the launcher and in its child until the exec: its constructor takes
// LD_PRELOAD and every FAULT_ variable out of the environment, so the child program
// starts without the shim and without its settings.

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { SHIM_FAILURE = 125, LOG_PATH_SIZE = 4096 };

struct fault {
    int error;  // 0: no fault
    long nth;   // 0: every call; else only that call (for execv: the count of failing calls)
    long calls; // calls seen so far
};

static struct fault fork_fault;
static struct fault execv_fault;
static struct fault fopen_fault;
static struct fault fwrite_fault;
static struct fault fclose_fault;
static struct fault fchmod_fault;
static struct fault fstat_fault;
static struct fault pidfd_open_fault;
static struct fault poll_child_fault;
static long write_delay_us;
static char write_log[LOG_PATH_SIZE];
static char event_log[LOG_PATH_SIZE];
static char watch_dir[LOG_PATH_SIZE];
static int raise_signal_number;
static int raise_after_fork_number;
static int raised;
static long fixed_time_us = -1;
static long setenv_delay_us;

static const struct {
    const char* name;
    int number;
} ERRORS[] = {
    {"EPERM", EPERM},     {"ENOENT", ENOENT},
    {"EINTR", EINTR},     {"EIO", EIO},
    {"EBADF", EBADF},     {"ECHILD", ECHILD},
    {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},   {"EEXIST", EEXIST},
    {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},   {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},   {"ETXTBSY", ETXTBSY},
    {"EFBIG", EFBIG},     {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},     {"ENOEXEC", ENOEXEC},
    {"EDQUOT", EDQUOT},   {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOSYS", ENOSYS},
};

static const struct {
    const char* name;
    int number;
} SIGNALS[] = {
    {"SIGINT", SIGINT},
    {"SIGQUIT", SIGQUIT},
    {"SIGTERM", SIGTERM},
    {"SIGHUP", SIGHUP},
};

__attribute__((noreturn)) static void die(const char* what, const char* value) {
    dprintf(STDERR_FILENO, "fault_shim: %s: '%s'\n", what, value);
    _exit(SHIM_FAILURE);
}

static long parse_count(const char* text, const char* variable) {
    char* end = NULL;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1) {
        die("bad count in", variable);
    }
    return value;
}

static int parse_errno(const char* text, size_t length, const char* variable) {
    for (size_t i = 0; i < sizeof ERRORS / sizeof ERRORS[0]; ++i) {
        if (strlen(ERRORS[i].name) == length && strncmp(ERRORS[i].name, text, length) == 0) {
            return ERRORS[i].number;
        }
    }
    char* end = NULL;
    long value = strtol(text, &end, 10);
    if (end != text + length || value < 1) {
        die("unknown errno in", variable);
    }
    return (int)value;
}

// "<errno>[:<n>]"; for execv "all" stands for every call, as no count does.
static void load_fault(const char* variable, struct fault* fault) {
    const char* value = getenv(variable);
    if (value == NULL) {
        return;
    }
    size_t length = strcspn(value, ":");
    fault->error = parse_errno(value, length, variable);
    if (value[length] == ':' && strcmp(value + length + 1, "all") != 0) {
        fault->nth = parse_count(value + length + 1, variable);
    }
}

static void load_path(const char* variable, char* out) {
    const char* value = getenv(variable);
    if (value == NULL) {
        return;
    }
    if (strlen(value) >= LOG_PATH_SIZE) {
        die("path too long in", variable);
    }
    strcpy(out, value);
}

static void load_signal(const char* variable, int* number) {
    const char* value = getenv(variable);
    if (value == NULL) {
        return;
    }
    for (size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i) {
        if (strcmp(SIGNALS[i].name, value) == 0 || strcmp(SIGNALS[i].name + 3, value) == 0) {
            *number = SIGNALS[i].number;
            return;
        }
    }
    die("unknown signal in", variable);
}

extern char** environ;

static void remove_own_variables(void) {
    unsetenv("LD_PRELOAD");
    // unsetenv moves the later entries down, so the scan starts over after each removal.
    for (int removed = 1; removed;) {
        removed = 0;
        for (char** entry = environ; entry != NULL && *entry != NULL; ++entry) {
            if (strncmp(*entry, "FAULT_", 6) == 0) {
                char name[256];
                size_t length = strcspn(*entry, "=");
                if (length >= sizeof name) {
                    die("variable name too long", *entry);
                }
                memcpy(name, *entry, length);
                name[length] = '\0';
                unsetenv(name);
                removed = 1;
                break;
            }
        }
    }
}

__attribute__((constructor)) static void load_faults(void) {
    load_fault("FAULT_FORK", &fork_fault);
    load_fault("FAULT_EXECV", &execv_fault);
    load_fault("FAULT_FOPEN", &fopen_fault);
    load_fault("FAULT_FWRITE_SHORT", &fwrite_fault);
    load_fault("FAULT_FCLOSE", &fclose_fault);
    load_fault("FAULT_FCHMOD", &fchmod_fault);
    load_fault("FAULT_FSTAT", &fstat_fault);
    load_fault("FAULT_PIDFD_OPEN", &pidfd_open_fault);
    load_fault("FAULT_POLL_CHILD", &poll_child_fault);
    const char* delay = getenv("FAULT_WRITE_DELAY_US");
    if (delay != NULL) {
        write_delay_us = parse_count(delay, "FAULT_WRITE_DELAY_US");
    }
    load_path("FAULT_LOG_WRITES", write_log);
    load_path("FAULT_LOG", event_log);
    load_path("FAULT_WATCH_DIR", watch_dir);
    load_signal("FAULT_RAISE_BEFORE_WAIT", &raise_signal_number);
    load_signal("FAULT_RAISE_AFTER_FORK", &raise_after_fork_number);
    const char* time_us = getenv("FAULT_TIME_US");
    if (time_us != NULL) {
        // 0 is a valid value here, so the count parser (which wants 1 or more) is not used.
        char* end = NULL;
        fixed_time_us = strtol(time_us, &end, 10);
        if (end == time_us || *end != '\0' || fixed_time_us < 0 || fixed_time_us > 999999) {
            die("bad microseconds in", "FAULT_TIME_US");
        }
    }
    const char* setenv_delay = getenv("FAULT_SETENV_DELAY_US");
    if (setenv_delay != NULL) {
        setenv_delay_us = parse_count(setenv_delay, "FAULT_SETENV_DELAY_US");
    }
    remove_own_variables();
}

static void* next_function(const char* name) {
    void* function = dlsym(RTLD_NEXT, name);
    if (function == NULL) {
        die("no next definition of", name);
    }
    return function;
}

// Declares real_<function>, the definition behind the shim's, looked up on first use.
#define NEXT(function)                                                                             \
    static __typeof__(&function) real_##function;                                                  \
    if (real_##function == NULL) {                                                                 \
        real_##function = (__typeof__(&function))next_function(#function);                         \
    }

// Counts the call; true when this call is to fail.
static int strikes(struct fault* fault) {
    if (fault->error == 0) {
        return 0;
    }
    fault->calls += 1;
    return fault->nth == 0 || fault->calls == fault->nth;
}

// Plain descriptor writes: the logs must not go through the stdio calls the shim wraps.
static void append_line(const char* path, const char* line) {
    int saved = errno;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, strlen(line));
        (void)ignored;
        close(fd);
    }
    errno = saved;
}

pid_t fork(void) {
    NEXT(fork);
    if (strikes(&fork_fault)) {
        errno = fork_fault.error;
        return -1;
    }
    pid_t pid = real_fork();
    if (pid == 0 && raise_after_fork_number != 0) {
        raise(raise_after_fork_number);
    }
    return pid;
}

int execv(const char* path, char* const argv[]) {
    NEXT(execv);
    execv_fault.calls += 1;
    int fail =
        execv_fault.error != 0 && (execv_fault.nth == 0 || execv_fault.calls <= execv_fault.nth);
    if (event_log[0] != '\0') {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[96];
        snprintf(line, sizeof line, "execv %lld %s\n",
                 (long long)now.tv_sec * 1000000000LL + now.tv_nsec, fail ? "fail" : "pass");
        append_line(event_log, line);
    }
    if (fail) {
        errno = execv_fault.error;
        return -1;
    }
    return real_execv(path, argv);
}

static int open_fails(const char* mode) {
    if (mode[0] == 'w' && strikes(&fopen_fault)) {
        errno = fopen_fault.error;
        return 1;
    }
    return 0;
}

FILE* fopen(const char* path, const char* mode) {
    NEXT(fopen);
    return open_fails(mode) ? NULL : real_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    NEXT(fopen64);
    return open_fails(mode) ? NULL : real_fopen64(path, mode);
}

static int is_standard_stream(FILE* stream) {
    return stream == stdin || stream == stdout || stream == stderr;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    NEXT(fwrite);
    if (is_standard_stream(stream)) {
        return real_fwrite(data, size, count, stream);
    }
    if (write_log[0] != '\0') {
        char line[32];
        snprintf(line, sizeof line, "%zu\n", size * count);
        append_line(write_log, line);
    }
    if (write_delay_us > 0) {
        usleep((useconds_t)write_delay_us);
    }
    if (strikes(&fwrite_fault)) {
        size_t written = real_fwrite(data, size, count / 2, stream);
        errno = fwrite_fault.error;
        return written;
    }
    return real_fwrite(data, size, count, stream);
}

int fclose(FILE* stream) {
    NEXT(fclose);
    if (is_standard_stream(stream)) {
        return real_fclose(stream);
    }
    // The stream is gone either way, as with a real failure of the final flush.
    int result = real_fclose(stream);
    if (strikes(&fclose_fault)) {
        errno = fclose_fault.error;
        return EOF;
    }
    return result;
}

int fchmod(int fd, mode_t mode) {
    NEXT(fchmod);
    if (strikes(&fchmod_fault)) {
        errno = fchmod_fault.error;
        return -1;
    }
    return real_fchmod(fd, mode);
}

int fstat(int fd, struct stat* status) {
    NEXT(fstat);
    if (strikes(&fstat_fault)) {
        errno = fstat_fault.error;
        return -1;
    }
    return real_fstat(fd, status);
}

int fstat64(int fd, struct stat64* status) {
    NEXT(fstat64);
    if (strikes(&fstat_fault)) {
        errno = fstat_fault.error;
        return -1;
    }
    return real_fstat64(fd, status);
}

// The signal is raised in front of the launcher's first wait, where a signal that
// arrives just before the wait blocks must still end it.
static void raise_before_first_wait(void) {
    if (raise_signal_number != 0 && !raised) {
        raised = 1;
        raise(raise_signal_number);
    }
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
    NEXT(ppoll);
    raise_before_first_wait();
    return real_ppoll(fds, count, timeout, mask);
}

pid_t waitpid(pid_t pid, int* status, int options) {
    NEXT(waitpid);
    raise_before_first_wait();
    if ((options & WNOHANG) && strikes(&poll_child_fault)) {
        errno = poll_child_fault.error;
        return -1;
    }
    return real_waitpid(pid, status, options);
}

// A report's text is looked up just before it is written, so the log shows what the
// watched directory held at the moment a message went out.
char* strerror(int error) {
    NEXT(strerror);
    if (event_log[0] != '\0' && watch_dir[0] != '\0') {
        int saved = errno;
        long entries = -1;
        DIR* directory = opendir(watch_dir);
        if (directory != NULL) {
            entries = 0;
            for (struct dirent* entry; (entry = readdir(directory)) != NULL;) {
                entries += strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
            }
            closedir(directory);
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[96];
        snprintf(line, sizeof line, "strerror %lld %ld\n",
                 (long long)now.tv_sec * 1000000000LL + now.tv_nsec, entries);
        append_line(event_log, line);
        errno = saved;
    }
    return real_strerror(error);
}

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
    NEXT(gettimeofday);
    int result = real_gettimeofday(now, zone);
    if (result == 0 && fixed_time_us >= 0) {
        now->tv_usec = fixed_time_us;
    }
    return result;
}

// The launcher sets variables before its termination handler is installed and again
// between the unpacking and the fork, so a delay here widens both of those phases.
int setenv(const char* name, const char* value, int overwrite) {
    NEXT(setenv);
    if (setenv_delay_us > 0) {
        usleep((useconds_t)setenv_delay_us);
    }
    return real_setenv(name, value, overwrite);
}

// glibc 2.36 has no pidfd_open wrapper that the launcher could use, so it goes through
// syscall(); every other system call passes through unchanged.
long syscall(long number, ...) {
    NEXT(syscall);
    va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (int i = 0; i < 6; i++) {
        a[i] = va_arg(arguments, long);
    }
    va_end(arguments);
    if (number == SYS_pidfd_open && strikes(&pidfd_open_fault)) {
        errno = pidfd_open_fault.error;
        return -1;
    }
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
