// Test helper: prints what the program path functions give in a fresh process, so a
// test can start it in different ways. Modes (argument 1):
//   print           the program path buffer, the unresolved and the resolved copy
//   delete-after    fills both copies, deletes its own file, asks again and prints
//                   both answers with "same" or "moved" for each buffer
//   delete-before   deletes its own file first, prints the unresolved copy, then asks
//                   for the resolved copy (expected to stop)
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "support/program_path.h"

static int print_paths() {
    printf("%s\n%s\n%s\n", load_program_path(), get_program_path(false), get_program_path(true));
    return 0;
}

static int delete_after(const char* own_file) {
    const char* unresolved = get_program_path(false);
    const char* resolved = get_program_path(true);
    printf("%s\n%s\n", unresolved, resolved);
    if (unlink(own_file) != 0) {
        perror("unlink");
        return 1;
    }
    const char* unresolved_again = get_program_path(false);
    const char* resolved_again = get_program_path(true);
    printf("%s\n%s\n", unresolved_again, resolved_again);
    printf("%s\n%s\n", unresolved_again == unresolved ? "same" : "moved",
           resolved_again == resolved ? "same" : "moved");
    return 0;
}

static int delete_before(const char* own_file) {
    if (unlink(own_file) != 0) {
        perror("unlink");
        return 1;
    }
    printf("%s\n", get_program_path(false));
    fflush(stdout);
    printf("resolved %s\n", get_program_path(true));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "print") == 0)
        return print_paths();
    if (argc == 3 && strcmp(argv[1], "delete-after") == 0)
        return delete_after(argv[2]);
    if (argc == 3 && strcmp(argv[1], "delete-before") == 0)
        return delete_before(argv[2]);
    fprintf(stderr, "usage: %s print | delete-after FILE | delete-before FILE\n", argv[0]);
    return 2;
}
