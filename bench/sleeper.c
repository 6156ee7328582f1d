// The payload program of the memory measurement: it says "ready" on standard output,
// then blocks until its standard input reaches end of file, so the launcher's memory
// can be read while its child runs.
#include <unistd.h>

int main(void) {
    char buffer[64];
    if (write(1, "ready\n", 6) != 6)
        return 1;
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
