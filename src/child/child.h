#pragma once

#include <sys/types.h>

/// Most exec attempts of the child process.
constexpr int EXEC_ATTEMPTS = 10;
/// Sleep after an exec attempt that failed with ETXTBSY.
constexpr unsigned EXEC_RETRY_DELAY_US = 100000;
/// One sleep of the grace procedure.
constexpr long GRACE_POLL_INTERVAL_NS = 200000000;
/// The grace period; counted as GRACE_PERIOD_SECONDS * 5 sleeps, not read from a clock.
constexpr int GRACE_PERIOD_SECONDS = 5;

/// Installs the termination handler for SIGINT, SIGQUIT, SIGTERM and SIGHUP, leaving out
/// each one that the launcher inherited as ignored: that one stays ignored, for the
/// launcher and for the child. Makes sure the handled ones are not blocked, and
/// remembers the signal mask the launcher started with, for the child.
///
/// From then on a termination request is recorded, never acted on in the handler: SIGINT
/// and SIGQUIT from anyone, SIGTERM, and SIGHUP that the kernel sent (a hang-up) or that
/// came before the child was started. A SIGTERM sent by a process is also passed on to
/// the child once; a SIGHUP sent by a process to a running child is only passed on, and
/// a hang-up is passed on when the launcher leads its session, since the kernel then
/// tells no one else.
void install_termination_handler();

/// Returns true while a termination request waits to be acted on; before the child is
/// started, the run then ends (end_run_without_child).
bool termination_pending();

/// Names the directory that this run made and removes at its end (the pointer is kept,
/// not copied): remove_run_directory and end_run_without_child remove it. Null for none.
void set_run_directory(const char* directory);

/// Says that the program runs from copy, kept in cache_directory (the pointers are kept,
/// not copied): an exec that fails on a noexec file system then names that directory
/// instead of advising TMPDIR.
void set_cache_directory(const char* cache_directory, const char* copy);

/// Removes the run's directory (set_run_directory), once; a later call does nothing.
/// Prints nothing, and the exit code does not depend on it.
void remove_run_directory();

/// Ends a run that started no child: removes the run's directory, then ends the launcher
/// by the signal of the first termination request when one was recorded (end_by_signal),
/// else exits with exit_code. Does not return.
[[noreturn]] void end_run_without_child(int exit_code);

/// Ends the launcher by signal_number, as the program it carries would end by it: with
/// no core file of its own (RLIMIT_CORE lowered to 0), the default action, the signal
/// unblocked and raised. A launcher that such a signal cannot end (the first process of
/// a PID namespace) exits with 128 + signal_number instead. Does not return.
[[noreturn]] void end_by_signal(int signal_number);

/// Forks; the child process execs child_program_path with argv (argument 0 replaced by
/// the program path; an empty argv becomes the program path alone). Returns the child's
/// id in the launcher process; 0, with no child, when a termination request was recorded
/// before; -1 with errno set when the fork fails. Never returns in the child process,
/// which asks for SIGKILL when the launcher ends (and exits with 2 at once when it has
/// ended already), reports a failed exec as "Error, couldn't launch child (exec)" (with
/// a second line for a noexec file system or a script's missing interpreter) and exits
/// with 2.
pid_t launch_child(char** argv, const char* child_program_path);

/// Blocks until the child has ended and is collected, acting on termination requests
/// meanwhile (the grace period: polls every 200 ms, SIGKILL after the 25th sleep) and
/// passing signals on. Prints nothing but a failed poll ("waitpid: <reason>").
void wait_for_child(pid_t pid);

/// How a run whose child has been collected ends. Without a termination request it
/// returns the child's own code, 128 + N for a child ended by signal N, 0 when the child
/// was already collected elsewhere, 2 when the wait failed otherwise. After a termination
/// request it returns the code N of a child that exited; for a child ended by signal K it
/// ends the launcher by K (end_by_signal), and by the first request's signal when the
/// launcher had to kill the child or cannot tell how it ended.
int finish_run();
