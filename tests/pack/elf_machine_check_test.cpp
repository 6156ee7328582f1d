// The machine of a tree's programs, from their ELF headers: the main program must be for
// the target, other foreign ELF files are only named.

#include "pack/elf_machine_check.h"

#include <elf.h>

#include <gtest/gtest.h>

#include "pack/pack_error.h"
#include "pack/pack_test_support.h"

namespace {

// The first bytes of an ELF file of the given class, byte order and machine, and more.
std::string elf_start(unsigned char elf_class, unsigned char order, uint16_t machine) {
    // The magic fills bytes 0 to 3, then class, order and version; zeros pad the identification to
    // 16 bytes, so the type lands at 16 and the machine at 18.
    std::string bytes = std::string(ELFMAG) + char(elf_class) + char(order) + char(EV_CURRENT);
    bytes.resize(EI_NIDENT, '\0');
    char type[2] = {char(ET_EXEC), 0};
    char number[2] = {char(machine & 0xff), char(machine >> 8)};
    // Both numbers are laid out low byte first and swapped for big-endian files: EM_S390, 22, is
    // stored as 0, 22.
    if (order == ELFDATA2MSB) {
        std::swap(type[0], type[1]);
        std::swap(number[0], number[1]);
    }
    // The result is 60 bytes, less than the 64 of a full Elf64_Ehdr, so the 64-bit cases also show
    // that the machine is read without the whole header.
    return bytes + std::string(type, 2) + std::string(number, 2) + std::string(40, 'x');
}

// The span borrows the string's bytes, so the string must outlive it.
std::span<const unsigned char> as_span(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

TEST(ElfMachineCheckTest, MachineIsReadFromAnyElfHeaderAndNothingFromOtherBytes) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<uint16_t> machine;
    };
    const std::string x86_64 = elf_start(ELFCLASS64, ELFDATA2LSB, EM_X86_64);
    // The cut header keeps 19 bytes, which end between the two bytes of the machine at 18 and 19;
    // half a number must give nothing.
    const Case cases[] = {
        {"x86-64", x86_64, EM_X86_64},
        {"aarch64", elf_start(ELFCLASS64, ELFDATA2LSB, EM_AARCH64), EM_AARCH64},
        {"32-bit arm", elf_start(ELFCLASS32, ELFDATA2LSB, EM_ARM), EM_ARM},
        {"big-endian s390x", elf_start(ELFCLASS64, ELFDATA2MSB, EM_S390), EM_S390},
        {"header cut before the machine", x86_64.substr(0, EI_NIDENT + 3), std::nullopt},
        {"a script", "#!/bin/sh\nexit 0\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(elf_header_machine(as_span(c.bytes)), c.machine);
    }
}

TEST(ElfMachineCheckTest, ForeignMainProgramIsRefusedAndOtherForeignFilesNamed) {
    TempDir scratch;
    const std::string tree = scratch / "tree";
    write_file(tree + "/bin/app", elf_start(ELFCLASS64, ELFDATA2LSB, EM_X86_64), 0755);
    write_file(tree + "/bin/arm-app", elf_start(ELFCLASS64, ELFDATA2LSB, EM_AARCH64), 0755);
    write_file(tree + "/lib/libx.so", elf_start(ELFCLASS64, ELFDATA2LSB, EM_X86_64));
    // The literal is split because "\x7fEL" would take the E as another hex digit. These three
    // bytes fall short of the magic, so no case expects a warning for them.
    write_file(tree + "/lib/short", "\x7f"
                                    "EL");
    write_file(tree + "/run.sh", "#!/bin/sh\nexec bin/app\n", 0755);
    make_link("bin/app", tree + "/app-link");

    struct Case {
        const char* main;
        const char* arch;
        const char* refusal;               // empty when the tree is taken
        std::vector<std::string> warnings; // links but the main one are not read
    };
    // A foreign main program throws, so its case lists no warnings. A link as main is judged by
    // its target but named by its own path, and a script as main has no machine, which leaves the
    // foreign files as mere warnings.
    const Case cases[] = {
        {"bin/app", "x86_64", "", {"bin/arm-app: is an aarch64 program; the target is x86_64"}},
        {"bin/app", "aarch64", "bin/app: is an x86-64 program; the target is aarch64", {}},
        {"app-link", "aarch64", "app-link: is an x86-64 program; the target is aarch64", {}},
        {"bin/arm-app",
         "aarch64",
         "",
         {"bin/app: is an x86-64 program; the target is aarch64",
          "lib/libx.so: is an x86-64 program; the target is aarch64"}},
        {"run.sh",
         "aarch64",
         "",
         {"bin/app: is an x86-64 program; the target is aarch64",
          "lib/libx.so: is an x86-64 program; the target is aarch64"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.main) + " for " + c.arch);
        TreeScan scan = scan_tree(tree, c.main);
        // Either outcome is checked: a return fails a case that has a refusal, and a throw fails
        // one whose refusal is empty. The warnings must also come in the listed order.
        try {
            std::vector<std::string> warnings = check_tree_machine(scan, c.arch);
            EXPECT_EQ(std::string(c.refusal), "") << "taken";
            EXPECT_EQ(warnings, c.warnings);
        } catch (const PackError& error) {
            EXPECT_EQ(std::string(error.what()), c.refusal);
        }
    }
}

} // namespace
