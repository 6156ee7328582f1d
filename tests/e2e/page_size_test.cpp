// One stub for every page size that the target's kernels run with: each kind of
// launcher runs, unpacks its tree whole and leaves nothing behind under each of them
// (arm64: 4, 16 and 64 KiB pages). Registered for the emulated targets only, whose page
// size the emulator sets; the host has one.

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

class PageSizeTest : public LauncherTest {};

// Bytes that differ from page to page, so that a page mapped from the wrong place shows.
std::string numbered_bytes(size_t size) {
    std::string bytes;
    for (size_t i = 0; bytes.size() < size; i++) {
        bytes += std::to_string(i) + ',';
    }
    bytes.resize(size);
    return bytes;
}

TEST_F(PageSizeTest, EveryKindOfLauncherRunsWithEachPageSize) {
    const std::string data = numbered_bytes(3 * 65536 + 4321);
    const std::string tree = work("tree");
    write_tree(tree, {file_entry("probe", read_file(probe_path()), 0755),
                      file_entry("data/pages", data), symlink_entry("data/link", "pages")});
    struct Kind {
        const char* name;
        std::vector<std::string> options;
        bool cached;
    };
    const Kind kinds[] = {
        {"raw", {}, false},
        {"compressed", {"--compress"}, false},
        {"cached", {"--cache"}, true},
        {"compressed and cached", {"--compress", "--cache"}, true},
    };
    for (const Kind& kind : kinds) {
        std::vector<std::string> args = {onefile_path(), "pack"};
        std::vector<std::string> target = target_args();
        args.insert(args.end(), target.begin(), target.end());
        args.insert(args.end(), kind.options.begin(), kind.options.end());
        const std::string index = std::to_string(&kind - kinds);
        const std::string launcher = work("launcher-" + index);
        args.insert(args.end(), {"--main", "probe", "-o", launcher, "--", tree});
        Command pack;
        pack.program = onefile_path();
        pack.argv = args;
        Outcome packed = run(pack);
        ASSERT_EQ(packed.exit_code(), 0) << kind.name << ": " << packed.describe();

        for (long page_size : {4096L, 16384L, 65536L}) {
            SCOPED_TRACE(std::string(kind.name) + ", pages of " + std::to_string(page_size));
            // A cached launcher keeps its copy in HOME: its first run makes it, its second
            // runs from it.
            const std::string home = work("home-" + index + "-" + std::to_string(page_size));
            for (int round = 0; round < (kind.cached ? 2 : 1); round++) {
                const std::string name =
                    index + "-" + std::to_string(page_size) + "-" + std::to_string(round);
                const std::string report = work("report-" + name);
                const std::string copy = work("copy-" + name);
                Command command = launcher_command(launcher);
                command.env["QEMU_PAGESIZE"] = std::to_string(page_size);
                command.env["HOME"] = home;
                command.env["PROBE_REPORT"] = report;
                command.env["PROBE_COPY_TREE"] = copy;
                command.env["PROBE_EXIT"] = "5";
                Outcome outcome = run(command);
                EXPECT_EQ(outcome.exit_code(), 5) << outcome.describe();
                EXPECT_EQ(outcome.err, "");
                EXPECT_EQ(read_report(report).page_size, page_size)
                    << "the emulator did not run with the page size asked for";
                EXPECT_EQ(read_file(copy + "/data/pages"), data);
                EXPECT_EQ(list_directory(copy + "/data"),
                          (std::vector<std::string>{"link", "pages"}));
                EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
            }
        }
    }
}

} // namespace
} // namespace e2e
