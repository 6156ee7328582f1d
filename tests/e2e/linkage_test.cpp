// What a packed file asks of the system that runs it: nothing but the kernel. It is a
// static executable whose payload stays in a read-only segment of its own memory image,
// so it runs without any shared library, for a user who may not read it, and after the
// tools that users run over release artefacts (strip, objcopy).

#include <elf.h>
#include <unistd.h>

#include "harness.h"

namespace e2e {
namespace {

class LinkageTest : public LauncherTest {
  protected:
    // The probe launcher packed from a tree, with a data file beside the probe.
    std::string packed_probe_launcher() const {
        std::string tree = work("tree");
        write_tree(tree, {file_entry("probe", read_file(probe_path()), 0755),
                          file_entry("data", "some bytes")});
        return pack_launcher(tree, "probe", work("packed"));
    }

    // Runs launcher (with PROBE_EXIT=5) by command's program and arguments and expects
    // it to run the probe.
    void expect_runs(Command command, const std::string& what) const {
        SCOPED_TRACE(what);
        command.env["PROBE_EXIT"] = "5";
        Outcome outcome = run(command);
        EXPECT_EQ(outcome.exit_code(), 5) << outcome.describe();
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
};

TEST_F(LinkageTest, LauncherIsStaticWithItsPayloadInAReadOnlySegment) {
    std::string blob = BlobWriter().probe().file("data", "some bytes").finish();
    struct Case {
        const char* how;
        std::string launcher;
        std::string payload_start; // the first bytes of the payload section
    };
    const Case cases[] = {
        {"onefile build", build_launcher(blob, work("built")), blob},
        {"onefile pack", packed_probe_launcher(), "QVX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ElfFacts elf = read_elf(c.launcher);
        EXPECT_EQ(elf.needed, std::vector<std::string>{});
        for (const auto& segment : elf.segments) {
            EXPECT_NE(segment.type, PT_INTERP);
            EXPECT_NE(segment.type, PT_DYNAMIC);
        }

        const ElfFacts::Section* payload = elf.section(".onefile_payload");
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(payload->flags & (SHF_WRITE | SHF_EXECINSTR), 0u);
        EXPECT_NE(payload->flags & SHF_ALLOC, 0u);
        ASSERT_GE(payload->size, c.payload_start.size());
        EXPECT_EQ(read_file(c.launcher).substr(payload->offset, c.payload_start.size()),
                  c.payload_start);

        const ElfFacts::Segment* holder = nullptr;
        for (const auto& segment : elf.segments) {
            if (segment.type == PT_LOAD && segment.address <= payload->address &&
                payload->address + payload->size <= segment.address + segment.memory_size) {
                holder = &segment;
            }
        }
        ASSERT_NE(holder, nullptr) << "the payload is in no loaded segment";
        EXPECT_EQ(holder->flags, static_cast<uint32_t>(PF_R));
        EXPECT_EQ(holder->address, payload->address);
        EXPECT_EQ(holder->file_size, payload->size);
    }
}

// The kernel maps the payload at exec: a user who may only execute the file runs it.
TEST_F(LinkageTest, ExecuteOnlyLauncherRunsForAnUnprivilegedUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the launcher as another user";
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/setpriv";
    }
    std::string launcher = packed_probe_launcher();
    ASSERT_EQ(chmod(launcher.c_str(), 0111), 0);
    // The test's own directory (above tmp and work) is private.
    std::string root = tmpdir().substr(0, tmpdir().rfind('/'));
    for (const std::string& directory : {root, work(""), tmpdir()}) {
        ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
    }
    Command command = launcher_command(launcher);
    command.program = "/usr/bin/setpriv";
    command.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", launcher};
    expect_runs(command, "as nobody");
}

// Users strip release artefacts and copy them with objcopy: the payload is a section of
// its segment, so both keep it.
TEST_F(LinkageTest, StrippedAndCopiedLaunchersStillRun) {
    std::string launcher = packed_probe_launcher();
    struct Case {
        const char* tool;
        std::vector<std::string> args; // the output path follows
    };
    const Case cases[] = {
        {"/usr/bin/strip", {"strip", "-o"}},
        {"/usr/bin/objcopy", {"objcopy", launcher}},
    };
    for (const auto& c : cases) {
        if (access(c.tool, X_OK) != 0) {
            ADD_FAILURE() << c.tool << " is not installed";
            continue;
        }
        std::string copy = work(std::string("copy-by-") + c.args[0]);
        Command tool;
        tool.program = c.tool;
        tool.argv = c.args;
        tool.argv.push_back(copy);
        if (tool.argv[1] == "-o") {
            tool.argv.push_back(launcher);
        }
        Outcome made = run(tool);
        ASSERT_EQ(made.exit_code(), 0) << made.describe();
        expect_runs(launcher_command(copy), c.tool);
    }
}

// The payload, a static program, runs where no shared library exists at all: the library
// directories are covered by empty file systems in a mount namespace of its own.
TEST_F(LinkageTest, StaticPayloadRunsWithoutAnySharedLibrary) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    std::string launcher = packed_probe_launcher();
    Command command = launcher_command(launcher);
    for (const char* directory :
         {"/lib64", "/lib", "/usr/lib", "/usr/lib64", "/lib32", "/usr/lib32", "/usr/local/lib"}) {
        if (access(directory, F_OK) == 0) {
            command.covered_directories.push_back(directory);
        }
    }
    ASSERT_FALSE(command.covered_directories.empty());
    expect_runs(command, "without libraries");
    // The covers held: a dynamically linked program cannot start there.
    Command dynamic = command;
    dynamic.program = "/bin/true";
    dynamic.argv = {"/bin/true"};
    Outcome outcome = run(dynamic);
    EXPECT_EQ(outcome.exit_code(), 127) << outcome.describe();
}

} // namespace
} // namespace e2e
