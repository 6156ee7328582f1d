/*
 * Calls report_errno in a child process for several label and error number pairs and compares the
 * captured streams with the expected text. Standard error must hold exactly one line and standard
 * output must stay empty.
 */
#include "support/error_report.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

TEST(ReportErrnoTest, WritesOneLineToStandardErrorOnly) {
    struct Case {
        const char* label;
        int error_number;
    };
    const Case cases[] = {{"fstat", EBADF},
                          {"fchmod", EPERM},
                          {"Error, couldn't unpack file to target path.", ENOSPC},
                          {"Error, couldn't launch child (fork)", EAGAIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // errno is set to something else on purpose: the text must follow the argument.
        ChildResult r = run_in_child([&] {
            errno = ENOENT;
            report_errno(c.label, c.error_number);
        });
        ASSERT_TRUE(r.finished);
        // For {"fstat", EBADF} glibc's text in the C locale makes this "fstat: Bad file
        // descriptor\n".
        EXPECT_EQ(r.err, std::string(c.label) + ": " + strerror(c.error_number) + "\n");
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
