// Prints the launcher's C library's text for each error number given, one per line:
// built with that library, it gives what the launcher's messages hold.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        printf("%s\n", strerror(atoi(argv[i])));
    return 0;
}
