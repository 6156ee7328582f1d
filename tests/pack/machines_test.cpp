// The machines by name and ELF number: each known one both ways, with the alignment
// that its largest pages need; unknown ones named by their number.

#include "pack/machines.h"

#include <elf.h>

#include <gtest/gtest.h>

namespace {

TEST(MachinesTest, KnownMachinesRoundTripAndUnknownOnesAreNamedByNumber) {
    struct Case {
        const char* arch;
        uint16_t number;
        const char* name;
        uint64_t alignment;
    };
    const Case cases[] = {
        {"x86_64", EM_X86_64, "x86-64", 4096},
        {"aarch64", EM_AARCH64, "aarch64", 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arch);
        EXPECT_EQ(elf_machine(c.arch), c.number);
        EXPECT_EQ(machine_arch(c.number), c.arch);
        EXPECT_EQ(machine_name(c.number), c.name);
        EXPECT_EQ(stub_alignment(c.arch), c.alignment);
    }
    EXPECT_EQ(elf_machine("vax"), 0);
    EXPECT_EQ(elf_machine("X86_64"), 0) << "names are exact";
    EXPECT_EQ(machine_arch(EM_RISCV), "ELF machine 243");
    EXPECT_EQ(machine_name(EM_ARM), "ELF machine 40");
}

} // namespace
