// Exchanges two paths with renameat2(RENAME_EXCHANGE) as fast as it can, for as long as
// it runs: the attacker of the cache's trust tests, who owns the directory that holds
// both. Usage: swapper A B. Writes "ready\n" once started, and on SIGTERM the number of
// exchanges made, then ends.

#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static volatile sig_atomic_t stopping;

static void on_term(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: swapper A B\n");
        return 2;
    }
    signal(SIGTERM, on_term);
    printf("ready\n");
    fflush(stdout);
    unsigned long exchanges = 0;
    while (!stopping) {
        if (syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0)
            exchanges++;
    }
    printf("%lu\n", exchanges);
    return 0;
}
