/*
 * Reads from an ELF image its class, byte order, type and machine, its interpreter, the earliest
 * Linux version it accepts, and the libraries, search paths and symbol versions it names.
 * parse_elf checks the header, then ElfParser goes from the program headers to the interpreter,
 * the notes and the dynamic section. Virtual addresses in the dynamic section are turned into file
 * offsets through the loaded segments, so those are collected first. Broken structure throws a
 * Fault, which parse_elf turns into an error text and an empty result.
 */
#include "pack/elf_file.h"

#include <elf.h>
#include <string.h>

#include <algorithm>
#include <map>

namespace {

// The fields are read through one reader that knows the file's class and byte order;
// every read is preceded by a check that its bytes lie within the file, in the form
// `n > size - pos`, which cannot overflow once pos <= size holds.
class Reader {
  public:
    // The span is only a view, so the file's bytes must outlive the reader.
    Reader(std::span<const unsigned char> bytes, bool big_endian, bool is_64)
        : bytes_(bytes), big_endian_(big_endian), is_64_(is_64) {}

    uint64_t size() const {
        return bytes_.size();
    }
    bool is_64() const {
        return is_64_;
    }
    // A count of 0 asks only whether pos is within the file or at its very end.
    bool fits(uint64_t pos, uint64_t count) const {
        return pos <= bytes_.size() && count <= bytes_.size() - pos;
    }
    // The bytes 01 02 give 0x0102 in a big-endian file, where the first is shifted by 8, and
    // 0x0201 in a little-endian one. The range is not checked here, so callers must have done
    // that.
    uint64_t number(uint64_t pos, unsigned width) const {
        uint64_t value = 0;
        for (unsigned i = 0; i < width; i++) {
            unsigned shift = big_endian_ ? 8 * (width - 1 - i) : 8 * i;
            value |= uint64_t{bytes_[pos + i]} << shift;
        }
        return value;
    }
    uint16_t u16(uint64_t pos) const {
        return static_cast<uint16_t>(number(pos, 2));
    }
    uint32_t u32(uint64_t pos) const {
        return static_cast<uint32_t>(number(pos, 4));
    }
    /// An address, offset or size: 8 bytes in a 64-bit file, 4 in a 32-bit one.
    uint64_t word(uint64_t pos) const {
        return number(pos, is_64_ ? 8 : 4);
    }
    /// Returns the NUL-terminated text at pos, which must end before limit; false when
    /// it does not.
    bool text(uint64_t pos, uint64_t limit, std::string& out) const {
        // The search ends at limit, so a string without its NUL cannot run on into the bytes
        // behind it. When the result is false, out is left as it was.
        if (pos >= limit || limit > bytes_.size())
            return false;
        const void* end = memchr(bytes_.data() + pos, 0, limit - pos);
        if (end == nullptr)
            return false;
        out.assign(reinterpret_cast<const char*>(bytes_.data() + pos),
                   static_cast<const unsigned char*>(end) - (bytes_.data() + pos));
        return true;
    }

  private:
    std::span<const unsigned char> bytes_;
    bool big_endian_;
    bool is_64_;
};

// The program header fields that the parser uses, in the same form for both classes. read_segments
// fills them by position, so their order matters.
struct Segment {
    uint64_t offset;
    uint64_t address;
    uint64_t file_size;
    uint64_t align;
};

// The parts of the dynamic section that the version and symbol tables need.
struct DynamicTags {
    std::vector<uint64_t> needed; ///< string table offsets
    std::optional<uint64_t> runpath, rpath, soname;
    std::optional<uint64_t> strtab, strsz, symtab, syment, hash, gnu_hash, versym, verneed;
    uint64_t verneednum = 0;
};

// Fails the parse with a reason: parse_elf returns nothing with the reason set.
struct Fault {
    const char* reason;
};

// Writes what it finds straight into the given ElfFile, which stays half filled when a Fault is
// thrown. Both the reader and the ElfFile are held by reference and must outlive the parser.
class ElfParser {
  public:
    ElfParser(const Reader& reader, ElfFile& elf)
        : in_(reader), elf_(elf), text_budget_(2 * reader.size() + TEXT_BUDGET_SLACK) {}

    // The dynamic segment may stand before some loaded segments in the header table, yet needs
    // them to translate its addresses. So the table is read to its end before anything is
    // followed.
    void parse() {
        read_segments();
        for (const Segment& segment : interps_)
            read_interpreter(segment);
        for (const Segment& segment : notes_)
            read_notes(segment);
        if (dynamic_)
            read_dynamic(*dynamic_);
    }

  private:
    // Header fields by class: e_phoff, e_shoff, e_phentsize, e_phnum, e_shentsize, e_shnum.
    uint64_t header_field(uint64_t at_64, uint64_t at_32, unsigned width_64, unsigned width_32) {
        return in_.is_64() ? in_.number(at_64, width_64) : in_.number(at_32, width_32);
    }

    void read_segments() {
        // Addresses and offsets take 8 bytes instead of 4 in a 64-bit header, which moves what
        // follows them: e_phoff goes from 28 to 32 behind one such field, e_phentsize from 42 to
        // 54 behind three.
        uint64_t phoff = header_field(32, 28, 8, 4);
        uint64_t entry_size = header_field(54, 42, 2, 2);
        uint64_t count = header_field(56, 44, 2, 2);
        // A file without program headers, as relocatable objects usually are, is no fault; it just
        // yields nothing beyond its header.
        if (count == 0)
            return;
        // Entries may be larger than their class needs, since the loop steps by the stated size.
        // Smaller ones would let reads reach past an entry, and a size of 0 would break the
        // division below.
        uint64_t least = in_.is_64() ? 56 : 32;
        if (entry_size < least)
            throw Fault{"the program headers are smaller than their class needs"};
        // Only whole entries count: with 200 bytes behind phoff and entries of 56, at most 3 fit.
        if (!in_.fits(phoff, 0) || count > (in_.size() - phoff) / entry_size)
            throw Fault{"the program headers run past the end of the file"};
        for (uint64_t i = 0; i < count; i++) {
            uint64_t at = phoff + i * entry_size;
            uint32_t type = in_.u32(at);
            Segment segment;
            if (in_.is_64())
                segment = {in_.word(at + 8), in_.word(at + 16), in_.word(at + 32),
                           in_.word(at + 48)};
            else
                segment = {in_.word(at + 4), in_.word(at + 8), in_.word(at + 16),
                           in_.word(at + 28)};
            // Loaded segments are kept without a range check; offset_of makes it when an address
            // is looked up.
            if (type == PT_LOAD) {
                loads_.push_back(segment);
                continue;
            }
            if (type != PT_INTERP && type != PT_DYNAMIC && type != PT_NOTE)
                continue;
            // After this check, offset + file_size cannot overflow and the readers may go up to
            // that sum.
            if (!in_.fits(segment.offset, segment.file_size))
                throw Fault{"a segment runs past the end of the file"};
            if (type == PT_INTERP)
                interps_.push_back(segment);
            else if (type == PT_NOTE)
                notes_.push_back(segment);
            else if (dynamic_)
                throw Fault{"the file has two dynamic segments"};
            else
                dynamic_ = segment;
        }
    }

    void read_interpreter(const Segment& segment) {
        std::string path = take_text(segment.offset, segment.offset + segment.file_size,
                                     "the interpreter's path is not a string within its segment");
        if (path.empty())
            throw Fault{"the interpreter's path is not a string within its segment"};
        elf_.interpreter = path;
    }

    // Notes: namesz, descsz and type (4 bytes each), then the name and the description,
    // each padded to the segment's alignment (4, or 8 for 8-aligned note segments).
    void read_notes(const Segment& segment) {
        uint64_t align = segment.align == 8 ? 8 : 4;
        uint64_t pos = segment.offset;
        uint64_t end = segment.offset + segment.file_size;
        // A note opens with 12 bytes of numbers. Each size is compared with what is left before
        // pos moves, so end - pos cannot wrap below 0.
        while (end - pos >= 12) {
            uint64_t name_size = in_.u32(pos);
            uint64_t desc_size = in_.u32(pos + 4);
            uint32_t type = in_.u32(pos + 8);
            uint64_t name_at = pos + 12;
            uint64_t padded_name = (name_size + align - 1) / align * align;
            // A note that does not fit ends the walk without a Fault: floors found earlier stay,
            // and the rest of the file is still parsed.
            if (padded_name > end - name_at)
                return;
            uint64_t desc_at = name_at + padded_name;
            if (desc_size > end - desc_at)
                return;
            // The description holds four numbers: the system, then the three parts of the earliest
            // kernel version. With 0, 3, 2, 0 the floor becomes {3, 2, 0}. If several notes match,
            // the last one counts.
            if (type == NT_GNU_ABI_TAG && name_size == 4 && desc_size >= 16 &&
                is_gnu_name(name_at) && in_.u32(desc_at) == ELF_NOTE_OS_LINUX)
                elf_.linux_floor = std::vector<uint32_t>{in_.u32(desc_at + 4), in_.u32(desc_at + 8),
                                                         in_.u32(desc_at + 12)};
            uint64_t padded_desc = (desc_size + align - 1) / align * align;
            if (padded_desc > end - desc_at)
                return;
            pos = desc_at + padded_desc;
        }
    }

    bool is_gnu_name(uint64_t pos) const {
        std::string name;
        return in_.text(pos, pos + 4, name) && name == "GNU";
    }

    // Returns the file offset of count bytes at a virtual address, through the loaded
    // segment that holds them.
    uint64_t offset_of(uint64_t address, uint64_t count, const char* what) const {
        // With a segment at address 0x400000 and file offset 0x1000, address 0x400020 lies at
        // offset 0x1020. Only the part backed by file bytes is searched, so zero-filled memory
        // behind it has no offset.
        for (const Segment& load : loads_) {
            if (address < load.address || address - load.address >= load.file_size)
                continue;
            uint64_t offset = load.offset + (address - load.address);
            // The whole range must lie in the segment where it starts; if it runs over, the lookup
            // fails without trying later segments.
            if (count > load.file_size - (address - load.address) || !in_.fits(offset, count))
                break;
            return offset;
        }
        throw Fault{what};
    }

    void read_dynamic(const Segment& segment) {
        uint64_t entry_size = in_.is_64() ? 16 : 8;
        // Tags are all collected before any is used, because a name may be listed ahead of the
        // string table it points into. If a tag other than DT_NEEDED is repeated, its last value
        // counts.
        DynamicTags tags;
        for (uint64_t i = 0; i < segment.file_size / entry_size; i++) {
            uint64_t at = segment.offset + i * entry_size;
            uint64_t tag = in_.word(at);
            uint64_t value = in_.word(at + entry_size / 2);
            if (tag == DT_NULL)
                break;
            switch (tag) {
            case DT_NEEDED:
                tags.needed.push_back(value);
                break;
            case DT_RUNPATH:
                tags.runpath = value;
                break;
            case DT_RPATH:
                tags.rpath = value;
                break;
            case DT_SONAME:
                tags.soname = value;
                break;
            case DT_STRTAB:
                tags.strtab = value;
                break;
            case DT_STRSZ:
                tags.strsz = value;
                break;
            case DT_SYMTAB:
                tags.symtab = value;
                break;
            case DT_SYMENT:
                tags.syment = value;
                break;
            case DT_HASH:
                tags.hash = value;
                break;
            case DT_GNU_HASH:
                tags.gnu_hash = value;
                break;
            case DT_VERSYM:
                tags.versym = value;
                break;
            case DT_VERNEED:
                tags.verneed = value;
                break;
            case DT_VERNEEDNUM:
                tags.verneednum = value;
                break;
            default:
                break;
            }
        }
        bool names_strings =
            !tags.needed.empty() || tags.runpath || tags.rpath || tags.soname || tags.verneed;
        // Without names there is nothing to report, so a missing string table is no fault here.
        if (!names_strings)
            return;
        if (!tags.strtab || !tags.strsz)
            throw Fault{"the dynamic section names strings but has no string table"};
        // The table is checked as a whole once, so that dynamic_string only has to compare an
        // index with its length.
        strtab_ = offset_of(*tags.strtab, *tags.strsz,
                            "the dynamic string table lies outside "
                            "the file's loaded segments");
        strtab_end_ = strtab_ + *tags.strsz;
        for (uint64_t index : tags.needed)
            elf_.needed.push_back(dynamic_string(index));
        if (tags.runpath)
            elf_.runpath = dynamic_string(*tags.runpath);
        if (tags.rpath)
            elf_.rpath = dynamic_string(*tags.rpath);
        if (tags.soname)
            elf_.soname = dynamic_string(*tags.soname);
        // Version needs hold string table offsets too, so strtab_ and strtab_end_ must be set
        // before this call.
        if (tags.verneed)
            read_version_needs(tags);
    }

    std::string dynamic_string(uint64_t index) {
        const char* outside = "a name lies outside the dynamic string table";
        // Comparing the index before it is added keeps a huge one from wrapping round to an offset
        // that looks valid.
        if (index >= strtab_end_ - strtab_)
            throw Fault{outside};
        return take_text(strtab_ + index, strtab_end_, outside);
    }

    // Every text taken out of the file is charged to a budget of about twice its size,
    // which also bounds the bytes searched for their ends: a real file names each of its
    // strings a few times at most, while a hostile one could have a million entries name
    // the same long string.
    std::string take_text(uint64_t pos, uint64_t limit, const char* fault) {
        std::string text;
        if (!in_.text(pos, limit, text))
            throw Fault{fault};
        // The extra 1 pays for the NUL, so that even empty names use up the budget.
        if (text.size() + 1 > text_budget_)
            throw Fault{"the names it holds add up to more than twice its size"};
        text_budget_ -= text.size() + 1;
        return text;
    }

    // Verneed entries (vn_version, vn_cnt, vn_file, vn_aux, vn_next) and their Vernaux
    // entries (vna_hash, vna_flags, vna_other, vna_name, vna_next) have the same 16-byte
    // layout in both classes. vna_other is the index that the symbol version table uses.
    void read_version_needs(const DynamicTags& tags) {
        constexpr uint64_t ENTRY_SIZE = 16;
        uint64_t pos = offset_of(*tags.verneed, ENTRY_SIZE,
                                 "the version needs lie outside the file's loaded segments");
        // Every entry takes 16 bytes of the file, so a chain that claims more entries
        // than the file can hold runs round in a loop.
        uint64_t budget = in_.size() / ENTRY_SIZE;
        std::map<uint16_t, size_t> by_index;
        for (uint64_t n = 0; n < tags.verneednum; n++) {
            // Entries of both kinds draw on the same budget: a file of 1600 bytes allows 100 in
            // all, however their links run.
            if (!in_.fits(pos, ENTRY_SIZE) || budget-- == 0)
                throw Fault{"the version needs run past the end of the file"};
            uint16_t count = in_.u16(pos + 2);
            std::string library = dynamic_string(in_.u32(pos + 4));
            // vn_aux and the two next fields count from the entry that holds them, not from the
            // start of the table.
            uint64_t aux = pos + in_.u32(pos + 8);
            for (uint16_t k = 0; k < count; k++) {
                if (!in_.fits(aux, ENTRY_SIZE) || budget-- == 0)
                    throw Fault{"the version needs run past the end of the file"};
                // The top bit is a flag and not part of the index. It is masked off here and in
                // the symbol versions, so that the two can match.
                uint16_t index = in_.u16(aux + 6) & 0x7fff;
                // The need is appended on the next line, so the present size is its position.
                // Positions stay valid when the vector grows, which pointers would not. If an
                // index is repeated, the later need takes it.
                by_index[index] = elf_.version_needs.size();
                elf_.version_needs.push_back({library, dynamic_string(in_.u32(aux + 8)), {}});
                uint32_t next = in_.u32(aux + 12);
                // A link of 0 ends the chain even when the count promises more; following it would
                // read the same entry again.
                if (next == 0)
                    break;
                aux += next;
            }
            uint32_t next = in_.u32(pos + 12);
            if (next == 0)
                break;
            pos += next;
        }
        // Symbols are matched through by_index, so this has to wait until all needs are in it.
        // Without either table the needs are kept, with no symbols.
        if (tags.symtab && tags.versym)
            read_versioned_symbols(tags, by_index);
    }

    // The number of dynamic symbols is not in the dynamic section: it comes from the
    // section headers, else from the hash table that the loader uses.
    uint64_t symbol_count(const DynamicTags& tags, uint64_t entry_size) {
        if (std::optional<uint64_t> count = dynsym_section_count(entry_size))
            return *count;
        // The second number of this table, nchain, equals the number of symbols, because each
        // symbol has one chain slot.
        if (tags.hash)
            return in_.u32(offset_of(*tags.hash, 8,
                                     "the hash table lies outside the file's "
                                     "loaded segments") +
                           4);
        if (tags.gnu_hash)
            return gnu_hash_count(*tags.gnu_hash);
        // With no source for the number, the caller gets 0 and leaves the symbols out.
        return 0;
    }

    std::optional<uint64_t> dynsym_section_count(uint64_t entry_size) {
        uint64_t shoff = header_field(40, 32, 8, 4);
        uint64_t section_size = header_field(58, 46, 2, 2);
        uint64_t count = header_field(60, 48, 2, 2);
        // Section headers are not needed to load a file and may be stripped, so unusable ones are
        // no fault and the hash tables are tried instead. The size test stands before the
        // division, which it keeps from dividing by 0.
        if (shoff == 0 || count == 0 || section_size < (in_.is_64() ? 64u : 40u) ||
            !in_.fits(shoff, 0) || count > (in_.size() - shoff) / section_size)
            return std::nullopt;
        for (uint64_t i = 0; i < count; i++) {
            uint64_t at = shoff + i * section_size;
            if (in_.u32(at + 4) != SHT_DYNSYM)
                continue;
            // The section's size gives the number: 240 bytes of 24-byte symbols are 10.
            uint64_t size = in_.is_64() ? in_.word(at + 32) : in_.word(at + 20);
            return size / entry_size;
        }
        return std::nullopt;
    }

    // The GNU hash table: nbuckets, symoffset, bloom_size, bloom_shift, the bloom words,
    // the buckets, then one chain word per symbol from symoffset on, the last of each
    // chain with its low bit set. The highest bucket's chain ends at the last symbol.
    uint64_t gnu_hash_count(uint64_t address) {
        uint64_t at = offset_of(address, 16,
                                "the hash table lies outside the file's loaded "
                                "segments");
        uint64_t buckets = in_.u32(at);
        uint64_t first = in_.u32(at + 4);
        uint64_t bloom = in_.u32(at + 8);
        uint64_t bloom_at = at + 16;
        uint64_t word = in_.is_64() ? 8 : 4;
        // offset_of has checked only the 16 bytes of the header. The bloom words, buckets and
        // chains are each measured against the end of the file before they are read.
        if (bloom > (in_.size() - bloom_at) / word)
            throw Fault{"the hash table runs past the end of the file"};
        uint64_t buckets_at = bloom_at + bloom * word;
        if (buckets > (in_.size() - buckets_at) / 4)
            throw Fault{"the hash table runs past the end of the file"};
        // A bucket holds the first symbol of its chain, or 0 when empty. Chains lie in bucket
        // order, so the highest start belongs to the last chain.
        uint64_t last = 0;
        for (uint64_t i = 0; i < buckets; i++)
            last = std::max<uint64_t>(last, in_.u32(buckets_at + 4 * i));
        // With every bucket empty, only the symbols before symoffset, which the table does not
        // cover, are left to count.
        if (last < first)
            return first;
        uint64_t chains_at = buckets_at + buckets * 4;
        for (uint64_t symbol = last;; symbol++) {
            // With first 5 and last 9 the walk starts at chain word 4. If that is even and word 5
            // is odd, symbol 10 is the last and the count is 11.
            uint64_t chain = symbol - first;
            if (chain >= (in_.size() - chains_at) / 4)
                throw Fault{"the hash table runs past the end of the file"};
            if (in_.u32(chains_at + 4 * chain) & 1)
                return symbol + 1;
        }
    }

    void read_versioned_symbols(const DynamicTags& tags,
                                const std::map<uint16_t, size_t>& by_index) {
        uint64_t entry_size = in_.is_64() ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
        // The symbol fields are read at places fixed by the class, so a different stated size
        // cannot be followed. A missing DT_SYMENT is accepted.
        if (tags.syment && *tags.syment != entry_size)
            throw Fault{"the dynamic symbols are not of their class's size"};
        uint64_t count = symbol_count(tags, entry_size);
        if (count == 0)
            return;
        // This bound comes before the lookups because it keeps count * entry_size from
        // overflowing.
        if (count > in_.size() / entry_size)
            throw Fault{"the dynamic symbol table runs past the end of the file"};
        uint64_t symbols = offset_of(*tags.symtab, count * entry_size,
                                     "the dynamic symbol table lies outside the file's loaded "
                                     "segments");
        uint64_t versions = offset_of(*tags.versym, count * 2,
                                      "the symbol version table lies outside the file's loaded "
                                      "segments");
        // Symbol 0 is the undefined symbol of every table.
        for (uint64_t i = 1; i < count; i++) {
            uint64_t at = symbols + i * entry_size;
            // This is st_shndx. Only undefined symbols are wanted: they are the ones that the file
            // takes from a library.
            uint16_t section = in_.is_64() ? in_.u16(at + 6) : in_.u16(at + 14);
            if (section != SHN_UNDEF)
                continue;
            // The version table runs parallel to the symbols with 2 bytes for each, so symbol 3
            // has its version at byte 6. An index that no need has, such as 1 for an unversioned
            // global symbol, is passed over.
            auto need = by_index.find(in_.u16(versions + 2 * i) & 0x7fff);
            if (need == by_index.end())
                continue;
            elf_.version_needs[need->second].symbols.push_back(dynamic_string(in_.u32(at)));
        }
    }

    // What the text budget allows beyond twice the file's size, for the smallest files.
    static constexpr uint64_t TEXT_BUDGET_SLACK = 64 << 10;

    const Reader& in_;
    ElfFile& elf_;
    uint64_t text_budget_;
    // read_segments fills these in header order; where loaded segments overlap, offset_of uses the
    // first that holds the address.
    std::vector<Segment> loads_, interps_, notes_;
    std::optional<Segment> dynamic_;
    // File offsets of the string table's first byte and of the one behind its last, meaningful
    // once read_dynamic has set them.
    uint64_t strtab_ = 0;
    uint64_t strtab_end_ = 0;
};

} // namespace

// The length is tested first, so memcmp does not read past a shorter input.
bool has_elf_magic(std::span<const unsigned char> bytes) {
    return bytes.size() >= SELFMAG && memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
}

std::optional<ElfFile> parse_elf(std::span<const unsigned char> bytes, std::string& error) {
    // EI_NIDENT covers the class and byte order entries, so both can be read after this check.
    if (bytes.size() < EI_NIDENT || !has_elf_magic(bytes)) {
        error = "no ELF header";
        return std::nullopt;
    }
    unsigned char elf_class = bytes[EI_CLASS];
    unsigned char data = bytes[EI_DATA];
    if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) ||
        (data != ELFDATA2LSB && data != ELFDATA2MSB)) {
        error = "an ELF header of unknown class or byte order";
        return std::nullopt;
    }
    ElfFile elf;
    elf.is_64 = elf_class == ELFCLASS64;
    elf.big_endian = data == ELFDATA2MSB;
    Reader reader(bytes, elf.big_endian, elf.is_64);
    // The rest of the header is needed whole, 64 bytes or 52 by class, because the parser reads
    // its fields without further checks.
    if (!reader.fits(0, elf.is_64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) {
        error = "the ELF header runs past the end of the file";
        return std::nullopt;
    }
    // Type and machine stand before the first field whose width depends on the class, so their
    // offsets are the same in both.
    elf.type = reader.u16(16);
    elf.machine = reader.u16(18);
    try {
        // A Fault goes no further than this function; callers get its reason in error, which a
        // successful parse leaves untouched.
        ElfParser(reader, elf).parse();
    } catch (const Fault& fault) {
        error = fault.reason;
        return std::nullopt;
    }
    return elf;
}

std::string elf_machine_name(uint16_t machine) {
    switch (machine) {
    case EM_X86_64:
        return "x86_64";
    case EM_386:
        return "i386";
    case EM_AARCH64:
        return "aarch64";
    case EM_ARM:
        return "arm";
    case EM_RISCV:
        return "riscv";
    case EM_PPC64:
        return "ppc64";
    case EM_PPC:
        return "ppc";
    case EM_S390:
        return "s390";
    case EM_MIPS:
        return "mips";
    case EM_LOONGARCH:
        return "loongarch";
    default:
        // A machine not listed is shown by its number, so 2 becomes "machine 2".
        return "machine " + std::to_string(machine);
    }
}

std::string describe_elf_type(const ElfFile& elf) {
    switch (elf.type) {
    case ET_EXEC:
        return "executable";
    case ET_DYN:
        // Position-independent executables have the same type as shared objects; the interpreter
        // is what tells them apart here.
        return elf.interpreter ? "executable" : "shared object";
    case ET_REL:
        return "relocatable object";
    case ET_CORE:
        return "core file";
    default:
        return "type " + std::to_string(elf.type);
    }
}
