#include "pack/elf_machine_check.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "pack/file_io.h"
#include "pack/machines.h"
#include "pack/pack_error.h"

namespace {

constexpr size_t HEADER_PART = EI_NIDENT + 4; // through e_machine

// Returns the machine of the file at path, which a link of the tree may lead to; nothing
// for a file that is not ELF. One open and one read: the tree may have many files.
std::optional<uint16_t> file_machine(const std::string& path) {
    Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        throw PackError(path, error_text(errno));
    unsigned char header[HEADER_PART];
    ssize_t got = pread(file.get(), header, sizeof header, 0);
    if (got < 0)
        throw PackError(path, error_text(errno));
    return elf_header_machine({header, static_cast<size_t>(got)});
}

} // namespace

std::optional<uint16_t> elf_header_machine(std::span<const unsigned char> bytes) {
    // e_type, then e_machine: the same place in either class.
    if (bytes.size() < HEADER_PART || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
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
        const Entry& entry = scan.entries[i];
        // The main entry may be a link; the file it leads to is what runs. Other links
        // lead to files of the tree, which are read themselves, or outside it.
        if (((entry.kind() == EntryKind::link) && i != 0) ||
            (!(entry.kind() == EntryKind::link) && entry.size < HEADER_PART))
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
