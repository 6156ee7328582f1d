#include "pack/stubs.h"

#include <elf.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include "pack/pack_error.h"

namespace {

// Laid out by the assembler file that the build writes (src/pack/CMakeLists.txt).
struct EmbeddedStub {
    const char* arch;
    unsigned long features;
    const unsigned char* begin;
    const unsigned char* end;
};

// The machines a stub can be built for. arm64 kernels run with 4, 16 or 64 KiB pages, so
// one stub for all of them has segments aligned for 64 KiB.
struct Machine {
    const char* arch;
    uint16_t number;
    const char* description; // in messages
    uint64_t alignment;
};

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

} // namespace

extern "C" const EmbeddedStub onefile_stub_table[];
extern "C" const unsigned long onefile_stub_count;

const std::vector<Stub>& embedded_stubs() {
    static const std::vector<Stub> stubs = [] {
        std::vector<Stub> list;
        for (unsigned long i = 0; i < onefile_stub_count; i++) {
            const EmbeddedStub& stub = onefile_stub_table[i];
            list.push_back(
                {stub.arch, static_cast<unsigned>(stub.features), {stub.begin, stub.end}});
        }
        return list;
    }();
    return stubs;
}

std::string stub_arch_names() {
    std::string names;
    for (const Stub& stub : embedded_stubs())
        if (stub.features == STUB_RAW)
            names += (names.empty() ? "" : ", ") + stub.arch;
    return names;
}

const Stub& find_stub(const std::string& arch, unsigned features) {
    for (const Stub& stub : embedded_stubs())
        if (stub.arch == arch && stub.features == features)
            return stub;
    throw PackError(arch, "not a target of this onefile (it has " + stub_arch_names() + ")");
}

uint16_t elf_machine(const std::string& arch) {
    const Machine* machine = find_machine(arch);
    return machine != nullptr ? machine->number : 0;
}

std::string machine_arch(uint16_t number) {
    for (const Machine& machine : MACHINES)
        if (number == machine.number)
            return machine.arch;
    return "ELF machine " + std::to_string(number);
}

std::string machine_name(uint16_t number) {
    for (const Machine& machine : MACHINES)
        if (number == machine.number)
            return machine.description;
    return "ELF machine " + std::to_string(number);
}

uint64_t stub_alignment(const std::string& arch) {
    const Machine* machine = find_machine(arch);
    return machine != nullptr ? machine->alignment : 4096;
}

std::string find_cli_path() {
    std::string path(PATH_MAX, '\0');
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0)
        throw PackError("/proc/self/exe", error_text(errno));
    path.resize(static_cast<size_t>(length));
    return path;
}
