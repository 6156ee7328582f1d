#include "support/file_ops.h"

#include <fcntl.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* open_for_writing(const char* path) {
    return fopen(path, "wb");
}

FILE* open_for_reading(const char* path) {
    return fopen(path, "rb");
}

bool read_exactly(FILE* stream, void* buffer, size_t count) {
    return fread(buffer, 1, count, stream) == count;
}

bool write_exactly(FILE* stream, const void* data, size_t count) {
    return fwrite(data, 1, count, stream) == count;
}

bool close_file(FILE* stream) {
    return fclose(stream) == 0;
}

int64_t get_file_size(FILE* stream) {
    if (fseek(stream, 0, SEEK_END) != 0)
        return -1;
    long size = ftell(stream);
    // The stream goes back to its start even when the position failed, so a caller
    // never finds it left at the end.
    if (fseek(stream, 0, SEEK_SET) != 0 || size < 0)
        return -1;
    return size;
}

int get_file_mode(const char* path) {
    struct stat status;
    if (stat(path, &status) != 0)
        return -1;
    return static_cast<int>(status.st_mode);
}

bool is_owner_executable(const char* path) {
    int mode = get_file_mode(path);
    if (mode == -1)
        return false;
    return (mode & S_IXUSR) != 0;
}

bool copy_file(const char* source, const char* target, mode_t mode) {
    int in = open(source, O_RDONLY);
    if (in < 0)
        return false;
    int out = creat(target, mode);
    if (out < 0) {
        close(in);
        return false;
    }
    struct stat status;
    memset(&status, 0, sizeof status);
    bool copied = fstat(in, &status) == 0;
    // One sendfile call may move less than asked (it stops near 2 GiB, and at the free
    // room of a pipe), so the transfer goes on from where the last one stopped.
    off_t offset = 0;
    while (copied && offset < status.st_size) {
        ssize_t moved = sendfile(out, in, &offset, static_cast<size_t>(status.st_size - offset));
        if (moved <= 0)
            copied = false;
    }
    close(out);
    close(in);
    return copied;
}

bool delete_file(const char* path) {
    return unlink(path) == 0;
}

bool rename_file(const char* old_path, const char* new_path) {
    return rename(old_path, new_path) == 0;
}
