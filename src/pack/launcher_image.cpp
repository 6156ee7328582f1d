/*
 * Parses ELF executables held in memory, decides whether one has the shape of a launcher or of an
 * unused stub, and rewrites a stub's headers to describe an appended blob. inspect_launcher makes
 * the structural checks and fills a LauncherLayout, and inspect_stub adds the conditions on
 * machine, alignment and empty blob. place_payload then uses that layout to patch one program
 * header and one section header in a copy, so the layout must come from the same bytes. Faults are
 * thrown as LauncherFormatError through fail.
 */
#include "pack/launcher_image.h"

#include <elf.h>
#include <string.h>

#include <string>

#include "payload/blob_format.h"

namespace {

constexpr unsigned char EMPTY_BLOB[] = EMPTY_BLOB_BYTES;

[[noreturn]] void fail(const std::string& reason) {
    throw LauncherFormatError(reason);
}

// Subtracts instead of adding, so huge values cannot wrap around. In a file of 100 bytes, offset
// 90 with size 20 fails because 20 > 10, and a size near 2^64 fails too.
bool fits(std::span<const unsigned char> file, uint64_t offset, uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
}

template <typename T> T read_struct(std::span<const unsigned char> file, uint64_t offset) {
    if (!fits(file, offset, sizeof(T)))
        fail("the ELF headers reach past the end of the file");
    T value;
    // Copied, not cast to a T pointer, because an offset taken from a file need not be aligned for
    // T.
    memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

// Makes no bounds check: the caller must pass an offset already proved to lie within a file of
// this size.
template <typename T>
void write_struct(std::vector<unsigned char>& file, uint64_t offset, const T& value) {
    memcpy(file.data() + offset, &value, sizeof(T));
}

// The span is borrowed, so the file's bytes must outlive this struct.
struct ElfFile {
    std::span<const unsigned char> bytes;
    Elf64_Ehdr header;
    uint64_t section_count = 0;

    Elf64_Phdr program_header(uint64_t index) const {
        return read_struct<Elf64_Phdr>(bytes, header.e_phoff + index * sizeof(Elf64_Phdr));
    }
    Elf64_Shdr section_header(uint64_t index) const {
        return read_struct<Elf64_Shdr>(bytes, header.e_shoff + index * sizeof(Elf64_Shdr));
    }
};

ElfFile read_elf_headers(std::span<const unsigned char> file) {
    if (file.size() < EI_NIDENT || memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        fail("not an ELF file");
    // The structs are copied in their 64-bit layout without swapping bytes, so other classes and
    // byte orders have to be refused before a header is read.
    if (file[EI_CLASS] != ELFCLASS64 || file[EI_DATA] != ELFDATA2LSB)
        fail("an ELF file, but not a 64-bit little-endian one");
    ElfFile elf{file, read_struct<Elf64_Ehdr>(file, 0)};
    const Elf64_Ehdr& h = elf.header;
    if (h.e_type != ET_EXEC)
        fail("not an ELF executable linked at a fixed address");
    if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 ||
        !fits(file, h.e_phoff, uint64_t{h.e_phnum} * sizeof(Elf64_Phdr)))
        fail("the ELF program headers are malformed or reach past the end of the file");
    if (h.e_shoff == 0 || h.e_shentsize != sizeof(Elf64_Shdr))
        fail("an ELF file without well-formed section headers");
    // Counts that do not fit the ELF header are kept in the first section header.
    elf.section_count = h.e_shnum != 0 ? h.e_shnum : elf.section_header(0).sh_size;
    // The count may come from a 64-bit field. Bounding it by division first keeps the
    // multiplication below from overflowing: a file of 640 bytes has room for at most 10 headers
    // of 64 bytes.
    if (elf.section_count == 0 || elf.section_count > file.size() / sizeof(Elf64_Shdr) ||
        !fits(file, h.e_shoff, elf.section_count * sizeof(Elf64_Shdr)))
        fail("the ELF section headers reach past the end of the file");
    return elf;
}

// Returns the indexes of the sections named name.
std::vector<uint64_t> find_sections(const ElfFile& elf, const char* name) {
    // An index too large for e_shstrndx is marked by SHN_XINDEX and kept in the first section
    // header's sh_link.
    uint64_t names_index =
        elf.header.e_shstrndx != SHN_XINDEX ? elf.header.e_shstrndx : elf.section_header(0).sh_link;
    if (names_index >= elf.section_count)
        fail("an ELF file without section names");
    Elf64_Shdr names = elf.section_header(names_index);
    if (names.sh_type != SHT_STRTAB || !fits(elf.bytes, names.sh_offset, names.sh_size))
        fail("the ELF section names reach past the end of the file");
    std::span<const unsigned char> strings = elf.bytes.subspan(names.sh_offset, names.sh_size);
    // Counting the terminating zero makes the comparison match whole names: looking for ".data"
    // compares six bytes, so ".data.rel" is not found.
    const size_t wanted_size = strlen(name) + 1;
    std::vector<uint64_t> found;
    for (uint64_t i = 0; i < elf.section_count; i++) {
        Elf64_Shdr section = elf.section_header(i);
        if (section.sh_name < strings.size() && strings.size() - section.sh_name >= wanted_size &&
            memcmp(strings.data() + section.sh_name, name, wanted_size) == 0)
            found.push_back(i);
    }
    return found;
}

// Returns the index of the one section named PAYLOAD_SECTION_NAME.
uint64_t find_payload_section(const ElfFile& elf) {
    std::vector<uint64_t> found = find_sections(elf, PAYLOAD_SECTION_NAME);
    if (found.size() != 1)
        fail(std::string(found.empty() ? "an ELF file without a " : "more than one ") +
             PAYLOAD_SECTION_NAME + " section");
    return found[0];
}

// Returns the file offset of the cache settings; 0 for a launcher without them.
uint64_t find_cache_settings(const ElfFile& elf) {
    // Since 0 means that there are no settings, a settings section at file offset 0 is refused
    // below. The bounds are tested before the magic is compared, so the comparison stays within
    // the file.
    std::vector<uint64_t> found = find_sections(elf, CACHE_SETTINGS_SECTION_NAME);
    if (found.empty())
        return 0;
    const std::string name = CACHE_SETTINGS_SECTION_NAME;
    Elf64_Shdr section = elf.section_header(found[0]);
    if (found.size() > 1 || section.sh_type != SHT_PROGBITS ||
        (section.sh_flags & SHF_ALLOC) == 0 || section.sh_size != sizeof(CacheSettings) ||
        section.sh_offset == 0 || !fits(elf.bytes, section.sh_offset, section.sh_size) ||
        memcmp(elf.bytes.data() + section.sh_offset, CACHE_SETTINGS_MAGIC,
               sizeof CACHE_SETTINGS_MAGIC) != 0)
        fail("the section " + name + " does not hold cache settings");
    return section.sh_offset;
}

} // namespace

LauncherLayout inspect_launcher(std::span<const unsigned char> file) {
    ElfFile elf = read_elf_headers(file);
    LauncherLayout layout;
    layout.machine = elf.header.e_machine;
    layout.payload_section_index = find_payload_section(elf);
    Elf64_Shdr section = elf.section_header(layout.payload_section_index);
    const std::string name = PAYLOAD_SECTION_NAME;
    if (section.sh_type != SHT_PROGBITS || (section.sh_flags & SHF_ALLOC) == 0 ||
        (section.sh_flags & (SHF_WRITE | SHF_EXECINSTR)) != 0)
        fail("the section " + name + " is not read-only data that is loaded");

    int payload_segments = 0;
    uint64_t highest_other_end = 0;
    Elf64_Phdr segment{};
    for (uint64_t i = 0; i < elf.header.e_phnum; i++) {
        Elf64_Phdr header = elf.program_header(i);
        if (header.p_type == PT_INTERP || header.p_type == PT_DYNAMIC)
            fail("not a static executable: it has a program interpreter or a dynamic section");
        if (header.p_type != PT_LOAD)
            continue;
        // Matched by start address, so a payload section in the middle of a segment finds no
        // match. Two loaded segments at that address count as two and are refused after the loop.
        if (header.p_vaddr == section.sh_addr) {
            segment = header;
            layout.payload_header_index = i;
            payload_segments++;
        } else if (header.p_vaddr + header.p_memsz > highest_other_end) {
            // Taken from p_memsz, not p_filesz, so that zero-filled memory past the file's data
            // counts as occupied.
            highest_other_end = header.p_vaddr + header.p_memsz;
        }
    }
    if (payload_segments != 1)
        fail("the section " + name + " is not the start of exactly one loaded segment");
    if (segment.p_flags != PF_R)
        fail("the segment that holds " + name + " is not read-only");
    // The first test also keeps the remainders below from dividing by zero. A power of two shares
    // no bit with its predecessor: 65536 & 65535 is 0, while 6000 & 5999 is not. A segment can be
    // mapped only when offset and address agree modulo the alignment.
    if (segment.p_align < 4096 || (segment.p_align & (segment.p_align - 1)) != 0 ||
        segment.p_offset % segment.p_align != segment.p_vaddr % segment.p_align)
        fail("the segment that holds " + name + " is not page-aligned");
    if (segment.p_offset != section.sh_offset || segment.p_filesz != section.sh_size ||
        segment.p_memsz != segment.p_filesz)
        fail("the segment that holds " + name + " and the section disagree");
    if (!fits(file, segment.p_offset, segment.p_filesz))
        fail("the section " + name + " reaches past the end of the file");
    layout.align = segment.p_align;
    // Rounds down to the alignment: address 0x412340 with alignment 0x1000 gives 0x412000.
    layout.anchor = segment.p_vaddr & ~(segment.p_align - 1);
    // place_payload may move the segment to any address in the anchor's page with a blob of any
    // size, so no other segment may reach past the anchor.
    if (highest_other_end > layout.anchor)
        fail("the segment that holds " + name + " is not the last one");
    layout.blob_offset = segment.p_offset;
    layout.blob_size = segment.p_filesz;
    layout.cache_settings_offset = find_cache_settings(elf);
    return layout;
}

LauncherLayout inspect_stub(std::span<const unsigned char> file, uint16_t machine,
                            uint64_t alignment) {
    LauncherLayout layout = inspect_launcher(file);
    if (layout.machine != machine)
        fail("a launcher for another machine");
    // A larger alignment passes: a segment aligned for 65536 bytes also suits 4096-byte pages.
    if (layout.align < alignment)
        fail("the segment that holds " + std::string(PAYLOAD_SECTION_NAME) + " is aligned for " +
             std::to_string(layout.align) + " bytes, less than the " + std::to_string(alignment) +
             "-byte pages of some kernels");
    if (layout.blob_size != sizeof EMPTY_BLOB ||
        memcmp(file.data() + layout.blob_offset, EMPTY_BLOB, sizeof EMPTY_BLOB) != 0)
        fail("a launcher that already carries a payload, not a stub");
    return layout;
}

std::vector<unsigned char> place_payload(std::span<const unsigned char> stub,
                                         const LauncherLayout& layout, uint64_t blob_size) {
    std::vector<unsigned char> out(stub.begin(), stub.end());
    ElfFile elf = read_elf_headers(stub);
    // The blob must follow the stub's last byte directly, without padding, because this offset
    // goes into the headers.
    uint64_t offset = stub.size();
    // The anchor is a multiple of the alignment, so address and offset leave the same remainder.
    // With anchor 0x500000, alignment 0x1000 and a stub of 0x23456 bytes, the address is 0x500456.
    uint64_t address = layout.anchor + offset % layout.align;

    uint64_t header_at = elf.header.e_phoff + layout.payload_header_index * sizeof(Elf64_Phdr);
    Elf64_Phdr segment = elf.program_header(layout.payload_header_index);
    segment.p_offset = offset;
    segment.p_vaddr = address;
    segment.p_paddr = address;
    segment.p_filesz = blob_size;
    segment.p_memsz = blob_size;
    write_struct(out, header_at, segment);

    // The section moves together with the segment, because inspect_launcher refuses a file in
    // which the two disagree.
    uint64_t section_at = elf.header.e_shoff + layout.payload_section_index * sizeof(Elf64_Shdr);
    Elf64_Shdr section = elf.section_header(layout.payload_section_index);
    section.sh_addr = address;
    section.sh_offset = offset;
    section.sh_size = blob_size;
    write_struct(out, section_at, section);
    return out;
}
