// The CLI built for the emulated target packs there as the native one packs here: the
// same launchers, byte for byte, for every target and kind, and they run.

#include <string>
#include <vector>

#include "common/files.h"
#include "harness.h"

namespace e2e {
namespace {

class CrossCliTest : public LauncherTest {};

TEST_F(CrossCliTest, MakesTheSameLaunchersAsTheNativeCli) {
    if (cross_cli_path().empty()) {
        GTEST_SKIP() << "this build made no CLI for " << target_arch();
    }
    // A tree that runs on either target: a shell script as the main program.
    const std::string tree = work("tree");
    write_tree(tree,
               {file_entry("app", "#!/bin/sh\nexit 3\n", 0755),
                file_entry("data/x", std::string(100000, 'x')), symlink_entry("data/link", "x")});
    const std::vector<std::string> kinds[] = {
        {}, {"--compress"}, {"--cache"}, {"--compress", "--cache"}};
    for (const std::string& target : {std::string("x86_64"), target_arch()}) {
        for (const std::vector<std::string>& kind : kinds) {
            const std::string index = std::to_string(&kind - kinds);
            SCOPED_TRACE(target + " " + index);
            std::string made[2];
            const std::string clis[2] = {onefile_path(), cross_cli_path()};
            for (int i = 0; i < 2; i++) {
                // The same file name: a cached launcher's copy is named after it.
                make_dirs(work(target + index + "-" + std::to_string(i)));
                const std::string out = work(target + index + "-" + std::to_string(i) + "/app.run");
                Command pack;
                pack.program = clis[i];
                pack.argv = {clis[i], "pack", "--target", target};
                pack.argv.insert(pack.argv.end(), kind.begin(), kind.end());
                pack.argv.insert(pack.argv.end(), {"--main", "app", "-o", out, tree});
                Outcome packed = run(pack);
                ASSERT_EQ(packed.exit_code(), 0) << clis[i] << ": " << packed.describe();
                EXPECT_EQ(packed.err, "");
                made[i] = read_file(out);
            }
            EXPECT_TRUE(made[0] == made[1]) << "the launchers differ";
            Command run_it = launcher_command(work(target + index + "-1/app.run"));
            run_it.env["HOME"] = work("home");
            run_it.env["PATH"] = "/usr/bin:/bin";
            EXPECT_EQ(run(run_it).exit_code(), 3);
        }
    }
}

} // namespace
} // namespace e2e
