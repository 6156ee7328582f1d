#pragma once

// Reading what an ELF file asks of the system that loads it: its machine, its program
// interpreter, the shared libraries it names, where it asks for them to be searched,
// and the symbol versions it needs from each. Every file is untrusted data: each field
// is checked to lie within the bytes before it is read, nothing is allocated for a size
// the file merely claims, and every walk is bounded by the bytes it walks.

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

/// One symbol version that a file needs from a library (a Vernaux of its DT_VERNEED),
/// with the undefined dynamic symbols bound to it, in symbol table order.
struct ElfVersionNeed {
    std::string library; ///< the library named by the Verneed entry (vn_file)
    std::string version; ///< such as "GLIBC_2.34"
    std::vector<std::string> symbols;
};

/// What parse_elf reads from an ELF file.
struct ElfFile {
    uint16_t machine = 0; ///< e_machine
    bool is_64 = false;   ///< ELFCLASS64
    bool big_endian = false;
    uint16_t type = 0; ///< e_type: ET_EXEC, ET_DYN, ET_REL, ...
    std::optional<std::string> interpreter;
    std::vector<std::string> needed; ///< DT_NEEDED, in order
    std::optional<std::string> runpath;
    std::optional<std::string> rpath;
    std::optional<std::string> soname;
    std::vector<ElfVersionNeed> version_needs; ///< in the order of the version table
    /// The oldest Linux the file's C library was built for (the GNU ABI note), as
    /// major, minor and patch; absent when the file has no such note.
    std::optional<std::vector<uint32_t>> linux_floor;
};

/// Returns true when bytes begin with the ELF magic "\177ELF".
bool has_elf_magic(std::span<const unsigned char> bytes);

/// Parses bytes as an ELF file of either class and byte order. Returns the file, or
/// nothing with error set to the first fault ("no ELF header", "the dynamic section
/// runs past the end of the file", ...) when bytes are not a valid ELF file. Reads only
/// within bytes, whatever they hold.
std::optional<ElfFile> parse_elf(std::span<const unsigned char> bytes, std::string& error);

/// Returns the common name of an ELF machine ("x86_64", "aarch64", ...), or "machine N"
/// for one it does not know.
std::string elf_machine_name(uint16_t machine);

/// Returns what kind of file elf is: "executable" (ET_EXEC, or ET_DYN with an
/// interpreter: a position-independent executable), "shared object", "relocatable
/// object", "core file" or "type N".
std::string describe_elf_type(const ElfFile& elf);
