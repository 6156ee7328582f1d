#include "support/error_report.h"

#include <stdio.h>
#include <string.h>

void report_errno(const char* label, int error_number) {
    fprintf(stderr, "%s: %s\n", label, strerror(error_number));
}
