// The payload header decides whether a launcher runs at all: a blob that does not begin
// with it is refused before anything exists on disk.

#include "harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;

class HeaderTest : public LauncherTest {};

TEST_F(HeaderTest, BlobWithoutThePayloadHeaderIsRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::string blob;
    };
    // Behind each wrong header stands a complete probe entry, so a launcher that skipped
    // the check would run it and leave a report.
    const Case cases[] = {
        {"third byte differs", BlobWriter("QVY").probe().finish()},
        {"first byte differs", BlobWriter("XVX").probe().finish()},
        {"lower case", BlobWriter("qvx").probe().finish()},
        {"foreign bytes", "\x1f\x8b\x08\0\0\0\0\0\0\x03"s + read_file(probe_path())},
        {"shorter than the header", "QV"},
        {"empty", ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string launcher = build_launcher(c.blob, work("launcher" + std::to_string(++index)));
        std::string report = work("report");
        Command command = launcher_command(launcher);
        // Unpacking would make these missing directories too.
        command.env["TMPDIR"] = tmpdir() + "/missing/below";
        command.env["PROBE_REPORT"] = report;

        Outcome outcome = run(command);

        EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
        EXPECT_EQ(outcome.out, HEADER_MESSAGE);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        EXPECT_FALSE(path_exists(report));
    }
}

TEST_F(HeaderTest, BlobWithThePayloadHeaderRunsItsFirstEntry) {
    struct Case {
        const char* name;
        std::string blob;
    };
    // The trailing length is never read, nor anything behind it.
    const Case cases[] = {
        {"well formed", BlobWriter().probe().finish()},
        {"wrong trailing length, bytes behind it",
         BlobWriter().probe().raw("\0"s + le64(12345) + "QVX junk").bytes()},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string launcher = build_launcher(c.blob, work("launcher" + std::to_string(++index)));
        std::string report = work("report" + std::to_string(index));
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = report;
        command.env["PROBE_EXIT"] = "7";

        Outcome outcome = run(command);

        EXPECT_EQ(outcome.exit_code(), 7) << outcome.describe();
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        ASSERT_TRUE(path_exists(report));
        std::string directory = read_report(report).exe_directory();
        EXPECT_EQ(directory.substr(0, tmpdir().size() + 1), tmpdir() + "/") << directory;
        EXPECT_FALSE(path_exists(directory));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

} // namespace
} // namespace e2e
