#include "support/fail_fast.h"

#include <stdlib.h>

void fail_fast() {
    // abort() unblocks and, if need be, resets SIGABRT, so the stop cannot be
    // caught or ignored by whatever disposition the launcher inherited.
    abort();
}
