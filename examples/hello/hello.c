/* A small application in three files: this program, a data file next to it and a
 * symbolic link to that file. It finds its data through its own location, the way a
 * packed application finds the files unpacked beside it. */
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0) {
        perror("hello: /proc/self/exe");
        return 1;
    }
    self[length] = '\0';

    char data[PATH_MAX + 32];
    snprintf(data, sizeof data, "%s/data/default", dirname(self));
    FILE* file = fopen(data, "r");
    if (file == NULL) {
        perror(data);
        return 1;
    }
    char greeting[256];
    if (fgets(greeting, sizeof greeting, file) == NULL)
        greeting[0] = '\0';
    fclose(file);
    greeting[strcspn(greeting, "\n")] = '\0';

    const char* who = argc > 1 ? argv[1] : "world";
    printf("%s, %s!\n", greeting, who);
    const char* launcher = getenv("VORLAN_ONEFILE_DIRECTORY");
    printf("started from %s, unpacked in %s\n", launcher ? launcher : "(not packed)", self);
    return 0;
}
