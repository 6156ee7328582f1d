// What a built launcher asks of the system that runs it: the system library alone, and
// a payload that stays read-only in memory.

#include <elf.h>

#include "harness.h"

namespace e2e {
namespace {

class LinkageTest : public LauncherTest {};

TEST_F(LinkageTest, LauncherNeedsOnlyLibcAndMapsItsPayloadReadOnly) {
    std::string blob = BlobWriter().probe().file("data", "some bytes").finish();
    std::string tree = work("tree");
    write_tree(tree, {file_entry("probe", read_file(probe_path()), 0755),
                      file_entry("data", "some bytes")});
    struct Case {
        const char* how;
        std::string launcher;
        std::string payload_start; // the first bytes of the payload section
    };
    const Case cases[] = {
        {"onefile build", build_launcher(blob, work("built")), blob},
        {"onefile pack", pack_launcher(tree, "probe", work("packed")), "QVX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ElfFacts elf = read_elf(c.launcher);
        EXPECT_EQ(elf.needed, std::vector<std::string>{"libc.so.6"});

        const ElfFacts::Section* payload = elf.section(".onefile_payload");
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(payload->flags & SHF_WRITE, 0u);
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
        EXPECT_EQ(holder->flags & PF_W, 0u);
        EXPECT_NE(holder->flags & PF_R, 0u);
    }
}

} // namespace
} // namespace e2e
