// The child program of the end-to-end tests. A launcher unpacks it and runs it; what it
// does is chosen by PROBE_ variables in its environment, in this order:
//
//   PROBE_NONCE=<text>           put <text> into a new file "nonce" beside this executable
//                                (failing when one exists); the report gets a "nonce" line
//                                with what the file holds, and the probe fails before it
//                                exits by itself unless the file still holds <text>
//   PROBE_REPORT=<file>          write what the process sees to <file> (see write_report)
//   PROBE_COPY_TREE=<dir>        copy the directory holding this executable to <dir>,
//                                keeping modes and symbolic links
//   PROBE_PLANT_LINK=<target>    make a symbolic link "planted" to <target> beside this
//                                executable
//   PROBE_SWAP_DIRECTORY=<dir>   move the directory holding this executable to <dir> and
//                                put a symbolic link to <dir> in its place
//   PROBE_LOG=<file>             append "signal <NAME>" to <file> for every HUP, INT, QUIT
//                                or TERM that reaches the probe, which goes on (unless
//                                PROBE_IGNORE or PROBE_EXIT_ON take the signal over), and
//                                "exit <code>" when the probe exits by itself
//   PROBE_IGNORE=TERM,INT,...    ignore these signals
//   PROBE_EXIT_ON=<SIG>:<code>   on that signal, wait PROBE_EXIT_DELAY_MS, then exit <code>
//   PROBE_READY_FD=<n>           write "ready\n" to descriptor n and close it
//   PROBE_SLEEP_MS=<n>           sleep n milliseconds in all, across interruptions
//   PROBE_RAISE=<SIG>            end by that signal (no core file is written)
//   PROBE_EXIT=<n>               exit code (default 0)
//
// It runs from the unpack directory, so it is kept to plain C and libc: no C++ runtime
// library is needed where it runs. Its own failures end it with PROBE_FAILURE.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const int PROBE_FAILURE = 125;

static const struct {
    const char* name;
    int number;
} SIGNALS[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
    {"ABRT", SIGABRT}, {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV},
    {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"TSTP", SIGTSTP},
};

// The signals whose dispositions the report lists.
static const int REPORTED_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP};

[[noreturn]] static void fail(const char* what, const char* detail) {
    int error = errno;
    fprintf(stderr, "probe: %s '%s': %s\n", what, detail, strerror(error));
    _exit(PROBE_FAILURE);
}

static int parse_number(const char* text, const char* variable) {
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT_MAX) {
        errno = EINVAL;
        fail("bad number in", variable);
    }
    return (int)value;
}

static const char* signal_name(int number) {
    for (const auto& entry : SIGNALS) {
        if (entry.number == number) {
            return entry.name;
        }
    }
    return "?";
}

// Accepts "TERM" and "SIGTERM"; the name ends at '\0' or at stop.
static int parse_signal(const char* text, char stop) {
    if (strncmp(text, "SIG", 3) == 0) {
        text += 3;
    }
    const char stops[] = {stop, '\0'};
    size_t length = strcspn(text, stops);
    for (const auto& entry : SIGNALS) {
        if (strlen(entry.name) == length && strncmp(entry.name, text, length) == 0) {
            return entry.number;
        }
    }
    errno = EINVAL;
    fail("unknown signal", text);
}

static void sleep_until(const struct timespec* deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, NULL) == EINTR) {
    }
}

static void sleep_ms(int milliseconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    sleep_until(&deadline);
}

// The report is built in memory and written in one go, so that listing the open
// descriptors sees none of the report's own.
static char report[1 << 20];
static size_t report_length;

static void append_bytes(const char* bytes, size_t count) {
    if (count > sizeof report - report_length) {
        errno = EOVERFLOW;
        fail("report too large for", getenv("PROBE_REPORT"));
    }
    memcpy(report + report_length, bytes, count);
    report_length += count;
}

// Values are escaped so that every entry stays on one line: '%', control bytes and
// bytes from 0x7f up become %XX.
static void append_escaped(const char* text) {
    for (const unsigned char* byte = (const unsigned char*)text; *byte != 0; ++byte) {
        if (*byte == '%' || *byte < 0x20 || *byte >= 0x7f) {
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02X", *byte);
            append_bytes(escape, 3);
        } else {
            append_bytes((const char*)byte, 1);
        }
    }
}

static void append_line(const char* key, const char* value) {
    append_bytes(key, strlen(key));
    append_bytes(" ", 1);
    append_escaped(value);
    append_bytes("\n", 1);
}

static void append_number_line(const char* key, long long value) {
    char text[32];
    snprintf(text, sizeof text, "%lld", value);
    append_line(key, text);
}

static void append_descriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == NULL) {
        fail("cannot open", "/proc/self/fd");
    }
    int own = dirfd(directory);
    while (struct dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) {
            continue;
        }
        char target[PATH_MAX] = "";
        ssize_t length = readlinkat(own, entry->d_name, target, sizeof target - 1);
        target[length < 0 ? 0 : length] = '\0';
        append_bytes("fd ", 3);
        append_escaped(entry->d_name);
        append_bytes(" ", 1);
        append_escaped(target);
        append_bytes("\n", 1);
    }
    closedir(directory);
}

static void append_signals() {
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, NULL, &blocked);
    char list[512] = "";
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&blocked, number) == 1) {
            size_t used = strlen(list);
            snprintf(list + used, sizeof list - used, "%s%d", used == 0 ? "" : " ", number);
        }
    }
    append_line("blocked", list);
    for (int number : REPORTED_SIGNALS) {
        struct sigaction action;
        sigaction(number, NULL, &action);
        const char* disposition = action.sa_handler == SIG_DFL   ? "default"
                                  : action.sa_handler == SIG_IGN ? "ignore"
                                                                 : "handler";
        char line[64];
        snprintf(line, sizeof line, "%s %s", signal_name(number), disposition);
        append_line("disposition", line);
    }
}

// Line format: "<key> <value>", values escaped; argv and env lines in order, one per
// entry; "end" closes a complete report.
static void read_nonce(char* out, size_t size);

static void write_report(const char* path, int argc, char** argv) {
    append_number_line("pid", getpid());
    append_number_line("ppid", getppid());
    append_number_line("pgid", getpgid(0));
    append_number_line("sid", getsid(0));
    append_number_line("argc", argc);
    for (int i = 0; i < argc; ++i) {
        append_line("argv", argv[i]);
    }
    for (char** variable = environ; *variable != NULL; ++variable) {
        append_line("env", *variable);
    }
    char text[PATH_MAX] = "";
    if (getcwd(text, sizeof text) == NULL) {
        fail("getcwd", "");
    }
    append_line("cwd", text);
    ssize_t length = readlink("/proc/self/exe", text, sizeof text - 1);
    text[length < 0 ? 0 : length] = '\0';
    append_line("exe", text);
    append_descriptors();
    mode_t mask = umask(0);
    umask(mask);
    snprintf(text, sizeof text, "%04o", (unsigned)mask);
    append_line("umask", text);
    append_signals();
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    snprintf(text, sizeof text, "%llu %llu", (unsigned long long)limit.rlim_cur,
             (unsigned long long)limit.rlim_max);
    append_line("nofile", text);
    getrlimit(RLIMIT_CORE, &limit);
    append_number_line("core", (long long)limit.rlim_cur);
    append_number_line("pagesize", sysconf(_SC_PAGESIZE));
    if (getenv("PROBE_NONCE") != NULL) {
        read_nonce(text, sizeof text);
        append_line("nonce", text);
    }
    append_bytes("end\n", 4);

    // Written beside the target and renamed, so a reader never sees half a report.
    char temporary[PATH_MAX];
    if (snprintf(temporary, sizeof temporary, "%s.tmp", path) >= (int)sizeof temporary) {
        errno = ENAMETOOLONG;
        fail("report path", path);
    }
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot create", temporary);
    }
    for (size_t done = 0; done < report_length;) {
        ssize_t written = write(fd, report + done, report_length - done);
        if (written < 0) {
            fail("cannot write", temporary);
        }
        done += (size_t)written;
    }
    if (close(fd) != 0 || rename(temporary, path) != 0) {
        fail("cannot complete", path);
    }
}

static void join_path(char* out, const char* directory, const char* name) {
    if (snprintf(out, PATH_MAX, "%s/%s", directory, name) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        fail("path too long", name);
    }
}

static void copy_file(const char* source, const char* target, mode_t mode) {
    int in = open(source, O_RDONLY | O_CLOEXEC);
    int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
        fail("cannot copy", source);
    }
    static char buffer[65536];
    ssize_t count;
    while ((count = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, (size_t)count) != count) {
            fail("cannot write", target);
        }
    }
    // The exact mode, whatever the umask.
    if (count < 0 || fchmod(out, mode) != 0 || close(out) != 0) {
        fail("cannot copy", source);
    }
    close(in);
}

static void copy_tree(const char* source, const char* target) {
    struct stat status;
    if (lstat(source, &status) != 0) {
        fail("cannot stat", source);
    }
    mode_t mode = status.st_mode & 07777;
    if (S_ISLNK(status.st_mode)) {
        char link_target[PATH_MAX];
        ssize_t length = readlink(source, link_target, sizeof link_target - 1);
        if (length < 0) {
            fail("cannot read link", source);
        }
        link_target[length] = '\0';
        if (symlink(link_target, target) != 0) {
            fail("cannot make link", target);
        }
    } else if (S_ISREG(status.st_mode)) {
        copy_file(source, target, mode);
    } else if (S_ISDIR(status.st_mode)) {
        if (mkdir(target, 0700) != 0) {
            fail("cannot make directory", target);
        }
        DIR* directory = opendir(source);
        if (directory == NULL) {
            fail("cannot open", source);
        }
        while (struct dirent* entry = readdir(directory)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            char from[PATH_MAX];
            char to[PATH_MAX];
            join_path(from, source, entry->d_name);
            join_path(to, target, entry->d_name);
            copy_tree(from, to);
        }
        closedir(directory);
        // Set last, so a directory without write permission can still be filled.
        if (chmod(target, mode) != 0) {
            fail("cannot chmod", target);
        }
    } else {
        errno = EINVAL;
        fail("cannot copy this kind of file", source);
    }
}

// argv[0] is the launcher's path, so the probe's own directory comes from /proc.
static void own_directory(char* directory) {
    ssize_t length = readlink("/proc/self/exe", directory, PATH_MAX - 1);
    if (length < 0) {
        fail("cannot read", "/proc/self/exe");
    }
    directory[length] = '\0';
    *strrchr(directory, '/') = '\0';
}

static void own_file(char* path, const char* name) {
    char directory[PATH_MAX];
    own_directory(directory);
    join_path(path, directory, name);
}

// Created exclusively: a directory that another run unpacks into too already has one.
static void write_nonce(const char* text) {
    char path[PATH_MAX];
    own_file(path, "nonce");
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    size_t length = strlen(text);
    if (fd < 0 || write(fd, text, length) != (ssize_t)length || close(fd) != 0) {
        fail("cannot write nonce", path);
    }
}

static void read_nonce(char* out, size_t size) {
    char path[PATH_MAX];
    own_file(path, "nonce");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t length = fd < 0 ? -1 : read(fd, out, size - 1);
    if (length < 0) {
        fail("cannot read nonce", path);
    }
    out[length] = '\0';
    close(fd);
}

static void check_nonce(const char* expected) {
    char text[PATH_MAX];
    read_nonce(text, sizeof text);
    if (strcmp(text, expected) != 0) {
        errno = EEXIST;
        fail("nonce changed to", text);
    }
}

static void plant_link(const char* target) {
    char path[PATH_MAX];
    own_file(path, "planted");
    if (symlink(target, path) != 0) {
        fail("cannot plant link", path);
    }
}

static void copy_own_directory(const char* target) {
    char directory[PATH_MAX];
    own_directory(directory);
    copy_tree(directory, target);
}

static void swap_own_directory(const char* target) {
    char directory[PATH_MAX];
    own_directory(directory);
    if (rename(directory, target) != 0) {
        fail("cannot move", directory);
    }
    if (symlink(target, directory) != 0) {
        fail("cannot make link", directory);
    }
}

static char log_path[PATH_MAX];

// Only open, write and close: the log is also written from signal handlers.
static void append_log(const char* event, const char* value) {
    if (log_path[0] == '\0') {
        return;
    }
    int saved = errno;
    char line[64];
    size_t length = 0;
    const char* parts[] = {event, " ", value, "\n"};
    for (const char* part : parts) {
        for (; *part != '\0' && length < sizeof line; ++part) {
            line[length++] = *part;
        }
    }
    int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, length);
        (void)ignored;
        close(fd);
    }
    errno = saved;
}

static void log_exit(int code) {
    char digits[16];
    size_t at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + code % 10);
        code /= 10;
    } while (code > 0);
    append_log("exit", digits + at);
}

static void log_signal(int number) {
    append_log("signal", signal_name(number));
}

static void start_log(const char* path) {
    if (strlen(path) >= sizeof log_path) {
        errno = ENAMETOOLONG;
        fail("log path", path);
    }
    strcpy(log_path, path);
    struct sigaction action = {};
    action.sa_handler = log_signal;
    // Interrupted calls go on; the sleep resumes towards its deadline by itself.
    action.sa_flags = SA_RESTART;
    const int logged[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
    for (int number : logged) {
        sigaction(number, &action, NULL);
    }
}

static void ignore_signals(const char* list) {
    for (const char* name = list; *name != '\0';) {
        struct sigaction action = {};
        action.sa_handler = SIG_IGN;
        sigaction(parse_signal(name, ','), &action, NULL);
        name += strcspn(name, ",");
        name += *name == ',' ? 1 : 0;
    }
}

static volatile sig_atomic_t exit_on_code;
static volatile sig_atomic_t exit_on_delay_ms;

// Only async-signal-safe calls: the clock, the sleep and _exit.
static void exit_on_signal(int) {
    sleep_ms(exit_on_delay_ms);
    log_exit(exit_on_code);
    _exit(exit_on_code);
}

static void install_exit_on(const char* setting, const char* delay) {
    const char* colon = strchr(setting, ':');
    if (colon == NULL) {
        errno = EINVAL;
        fail("PROBE_EXIT_ON needs <signal>:<code>, not", setting);
    }
    exit_on_code = parse_number(colon + 1, "PROBE_EXIT_ON");
    exit_on_delay_ms = delay == NULL ? 0 : parse_number(delay, "PROBE_EXIT_DELAY_MS");
    struct sigaction action = {};
    action.sa_handler = exit_on_signal;
    sigaction(parse_signal(setting, ':'), &action, NULL);
}

static void say_ready(int fd) {
    if (write(fd, "ready\n", 6) != 6) {
        fail("cannot write ready to descriptor", getenv("PROBE_READY_FD"));
    }
    close(fd);
}

[[noreturn]] static void raise_signal(int number) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(number, &action, NULL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(number);
    errno = EINVAL;
    fail("still alive after raising", signal_name(number));
}

int main(int argc, char** argv) {
    const char* nonce = getenv("PROBE_NONCE");
    if (nonce != NULL) {
        write_nonce(nonce);
    }
    if (const char* path = getenv("PROBE_REPORT")) {
        write_report(path, argc, argv);
    }
    if (const char* target = getenv("PROBE_COPY_TREE")) {
        copy_own_directory(target);
    }
    if (const char* target = getenv("PROBE_PLANT_LINK")) {
        plant_link(target);
    }
    if (const char* target = getenv("PROBE_SWAP_DIRECTORY")) {
        swap_own_directory(target);
    }
    if (const char* path = getenv("PROBE_LOG")) {
        start_log(path);
    }
    if (const char* list = getenv("PROBE_IGNORE")) {
        ignore_signals(list);
    }
    if (const char* setting = getenv("PROBE_EXIT_ON")) {
        install_exit_on(setting, getenv("PROBE_EXIT_DELAY_MS"));
    }
    if (const char* fd = getenv("PROBE_READY_FD")) {
        say_ready(parse_number(fd, "PROBE_READY_FD"));
    }
    if (const char* milliseconds = getenv("PROBE_SLEEP_MS")) {
        sleep_ms(parse_number(milliseconds, "PROBE_SLEEP_MS"));
    }
    if (const char* name = getenv("PROBE_RAISE")) {
        raise_signal(parse_signal(name, '\0'));
    }
    if (nonce != NULL) {
        check_nonce(nonce);
    }
    const char* text = getenv("PROBE_EXIT");
    int code = text == NULL ? 0 : parse_number(text, "PROBE_EXIT");
    log_exit(code);
    return code;
}
