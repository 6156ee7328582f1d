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

/// Installs on_termination_signal for SIGINT, SIGQUIT and SIGTERM, in that order,
/// replacing whatever disposition was inherited, and makes sure the three are not
/// blocked. Remembers the signal mask the launcher started with, for the child.
void install_termination_handler();

/// The handler: records the request in termination_requested and does nothing else.
void on_termination_signal(int signal_number);

/// Drops any termination request recorded so far; from now on the termination
/// sequence removes unpack_directory (the pointer is kept, not copied).
void set_unpack_started(const char* unpack_directory);

/// For the time before the child exists: when a termination request is recorded, runs
/// the termination sequence (which removes the unpack directory as far as it exists)
/// and ends the launcher with exit code 2, without a message. Otherwise returns.
void act_on_early_termination_request();

/// When a termination request is recorded, clears it and runs stop_child_and_clean_up.
void handle_termination_request();

/// The termination sequence: a running child gets the grace period (polls every
/// 200 ms, SIGKILL after the 25th sleep), then the unpack directory is removed once
/// unpacking has started. Safe to run any number of times.
void stop_child_and_clean_up();

/// Forks; the child process execs child_program_path with argv (argument 0 replaced by
/// the program path; an empty argv becomes the program path alone). Returns the
/// child's id in the launcher process. A failed fork removes the unpack directory,
/// reports "Error, couldn't launch child (fork)" and ends with exit code 2. Never
/// returns in the child process.
pid_t launch_child(char** argv, const char* child_program_path);

/// Blocks until the child has ended, acting on termination signals meanwhile, runs
/// stop_child_and_clean_up and returns the exit code: the child's own code; 128 + N
/// for a child ended by signal N; 0 once a termination request was acted on or when
/// the child was already collected; 2 when the wait fails otherwise.
int wait_for_child(pid_t pid);
