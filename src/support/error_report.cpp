#include "support/error_report.h"

#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "support/fail_fast.h"

void report_errno(const char* label, int error_number) {
    const char* texts[] = {label, ": ", strerror(error_number), "\n"};
    write_texts(STDERR_FILENO, texts, 4);
}

void write_texts(int fd, const char* const* texts, int count) {
    constexpr int MOST_TEXTS = 8;
    struct iovec pieces[MOST_TEXTS];
    if (count > MOST_TEXTS)
        fail_fast();
    for (int i = 0; i < count; i++) {
        pieces[i].iov_base = const_cast<char*>(texts[i]);
        pieces[i].iov_len = strlen(texts[i]);
    }
    // A descriptor that blocks takes the whole message or fails; the message is not
    // written again after a signal cut it short.
    [[maybe_unused]] ssize_t ignored = writev(fd, pieces, count);
}

void report_out_of_memory() {
    const char* message[] = {"Error, couldn't allocate memory.\n"};
    write_texts(STDOUT_FILENO, message, 1);
}
