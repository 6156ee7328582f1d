#include "pack/elf_machine_check.h"

#include <elf.h>
#include <string.h>

#include "pack/file_io.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"

namespace {

// Returns the machine of the file at path, which a link of the tree may lead to; nothing
// for a file that is not ELF.
std::optional<uint16_t> file_machine(const std::string& path) {
    RegularFile file = open_regular_file(path);
    unsigned char header[EI_NIDENT + 4];
    size_t got = 0;
    while (got < sizeof header && got < file.size)
        got += read_some(file.fd.get(), header + got, sizeof header - got, path);
    return elf_header_machine({header, got});
}

} // namespace

std::optional<uint16_t> elf_header_machine(std::span<const unsigned char> bytes) {
    // e_type, then e_machine: the same place in either class.
    if (bytes.size() < EI_NIDENT + 4 || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    unsigned char low = bytes[EI_NIDENT + 2];
    unsigned char high = bytes[EI_NIDENT + 3];
    if (bytes[EI_DATA] == ELFDATA2MSB)
        std::swap(low, high);
    return static_cast<uint16_t>(low | high << 8);
}

std::vector<std::string> check_tree_machine(const TreeScan& scan, const std::string& arch) {
    const uint16_t wanted = elf_machine(arch);
    auto reason = [&](uint16_t machine) {
        return "is an " + machine_name(machine) + " program; the target is " + arch;
    };
    std::vector<std::string> warnings;
    for (size_t i = 0; i < scan.entries.size(); i++) {
        const TreeEntry& entry = scan.entries[i];
        // The main entry may be a link; the file it leads to is what runs.
        if (entry.is_link && i != 0)
            continue;
        std::optional<uint16_t> machine = file_machine(entry.source);
        if (!machine || *machine == wanted)
            continue;
        if (i == 0)
            throw PackError(entry.name, reason(*machine));
        warnings.push_back(quote_name(entry.name) + ": " + reason(*machine));
    }
    return warnings;
}
