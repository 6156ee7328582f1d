/*
 * Answers questions about target machines from one constant table, searched by name or by ELF
 * number through the two overloads of find_machine. Both return null for an unknown machine, and
 * the exported functions turn that into a fallback: 0, a text with the number, or 4096.
 */
#include "pack/machines.h"

#include <elf.h>

namespace {

// arm64 kernels run with 4, 16 or 64 KiB pages, so one stub for all of them has
// segments aligned for 64 KiB.
struct Machine {
    const char* arch;
    uint16_t number;
    const char* description; // in messages
    uint64_t alignment;
};

// The searches return the first match, so names and numbers must be unique. The pointers they
// return stay valid because the table is static.
constexpr Machine MACHINES[] = {
    {"x86_64", EM_X86_64, "x86-64", 4096},
    {"aarch64", EM_AARCH64, "aarch64", 65536},
};

const Machine* find_machine(const std::string& arch) {
    for (const Machine& machine : MACHINES)
        if (arch == machine.arch)
            return &machine;
    return nullptr;
}

const Machine* find_machine(uint16_t number) {
    for (const Machine& machine : MACHINES)
        if (number == machine.number)
            return &machine;
    return nullptr;
}

} // namespace

uint16_t elf_machine(const std::string& arch) {
    const Machine* machine = find_machine(arch);
    return machine != nullptr ? machine->number : 0;
}

std::string machine_arch(uint16_t number) {
    const Machine* machine = find_machine(number);
    return machine != nullptr ? machine->arch : "ELF machine " + std::to_string(number);
}

std::string machine_name(uint16_t number) {
    const Machine* machine = find_machine(number);
    return machine != nullptr ? machine->description : "ELF machine " + std::to_string(number);
}

uint64_t stub_alignment(const std::string& arch) {
    const Machine* machine = find_machine(arch);
    return machine != nullptr ? machine->alignment : 4096;
}
