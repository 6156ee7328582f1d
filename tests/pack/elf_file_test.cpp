// The CLI's ELF reader on files the machine's compiler makes, checked against what the
// dynamic loader itself reads from them, and on truncated, foreign and hostile files.

#include "pack/elf_file.h"

#include <elf.h>
#include <string.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "pack/elf_fixtures.h"
#include "pack/pack_test_support.h"

namespace {

std::span<const unsigned char> as_bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::optional<ElfFile> parse_file(const std::string& path, std::string& error) {
    // The buffer outlives the call, so a result that refers into it stays readable, but only until
    // the next parse_file overwrites the bytes.
    static std::string bytes;
    bytes = read_file(path);
    return parse_elf(as_bytes(bytes), error);
}

// Compares the version alone, not the library, and returns the first match. The pointer leads into
// elf.version_needs, so it lasts no longer than that list; nullptr means that no such version is
// needed.
const ElfVersionNeed* find_need(const ElfFile& elf, const std::string& version) {
    for (const ElfVersionNeed& need : elf.version_needs)
        if (need.version == version)
            return &need;
    return nullptr;
}

std::set<std::pair<std::string, std::string>> parsed_versions(const ElfFile& elf) {
    // A set, so that neither the order of the needs nor a repeated pair matters when it is
    // compared with the loader's list.
    std::set<std::pair<std::string, std::string>> versions;
    for (const ElfVersionNeed& need : elf.version_needs)
        versions.emplace(need.library, need.version);
    return versions;
}

class ElfFileTest : public testing::Test {
  protected:
    // A skip or a fatal failure in here keeps the test's body from running, so the tests can take
    // the library at library_ as built.
    void SetUp() override {
        if (find_compiler().empty())
            GTEST_SKIP() << "no gcc on PATH to build the ELF fixtures";
        library_ = scratch_.path() + "/lib/libv.so.1";
        std::string failure = build_versioned_library(scratch_.path(), library_);
        ASSERT_EQ(failure, "");
    }

    TempDir scratch_;
    std::string library_;
};

TEST_F(ElfFileTest, ReadsTheLibrariesVersionsAndSymbolsAProgramNeeds) {
    std::string program = scratch_.path() + "/bin/app";
    // The colon in -l: makes the linker look for that exact file name, without adding "lib" and
    // ".so". With the new dtags, -rpath is stored as DT_RUNPATH and not DT_RPATH, which is why
    // runpath is set below and rpath is not.
    ASSERT_EQ(compile_c(scratch_.path(), program_using(true), program,
                        {"-L" + scratch_.path() + "/lib", "-l:libv.so.1",
                         "-Wl,-rpath,$ORIGIN/../lib", "-Wl,--enable-new-dtags"}),
              "");
    std::string error;
    std::optional<ElfFile> elf = parse_file(program, error);
    ASSERT_TRUE(elf) << error;
    EXPECT_EQ(elf->machine, EM_X86_64);
    EXPECT_TRUE(elf->is_64);
    EXPECT_FALSE(elf->big_endian);
    // Where gcc builds position-independent programs by default, the file has type ET_DYN just as
    // a library has, so the type field alone could not give this answer.
    EXPECT_EQ(describe_elf_type(*elf), "executable");
    EXPECT_EQ(elf->interpreter, "/lib64/ld-linux-x86-64.so.2");
    EXPECT_NE(std::find(elf->needed.begin(), elf->needed.end(), "libv.so.1"), elf->needed.end());
    EXPECT_NE(std::find(elf->needed.begin(), elf->needed.end(), "libc.so.6"), elf->needed.end());
    EXPECT_EQ(elf->runpath, "$ORIGIN/../lib");
    EXPECT_FALSE(elf->rpath);
    // Each version with the one symbol bound to it.
    const ElfVersionNeed* old_version = find_need(*elf, "V_1.0");
    const ElfVersionNeed* new_version = find_need(*elf, "V_2.0");
    // Fatal, as both pointers are followed below.
    ASSERT_NE(old_version, nullptr);
    ASSERT_NE(new_version, nullptr);
    EXPECT_EQ(old_version->library, "libv.so.1");
    EXPECT_EQ(old_version->symbols, std::vector<std::string>{"v_old"});
    EXPECT_EQ(new_version->symbols, std::vector<std::string>{"v_new"});
    // The checks above have run by now; only the comparison with the loader is left out.
    if (find_loader().empty())
        GTEST_SKIP() << "no dynamic loader at /lib64/ld-linux-x86-64.so.2 to compare with";
    LoaderTrace trace = trace_loader(program, scratch_.path() + "/lib");
    ASSERT_TRUE(trace.ran);
    // Whole sets are compared, so a version the reader misses fails as surely as one it makes up.
    EXPECT_EQ(parsed_versions(*elf), trace.versions);
}

TEST_F(ElfFileTest, ReadsALibrarysNameAndOldRpath) {
    std::string error;
    std::optional<ElfFile> elf = parse_file(library_, error);
    ASSERT_TRUE(elf) << error;
    EXPECT_EQ(describe_elf_type(*elf), "shared object");
    EXPECT_EQ(elf->soname, "libv.so.1");
    EXPECT_FALSE(elf->interpreter);

    std::string program = scratch_.path() + "/bin/old";
    // The old dtags store the same linker option as DT_RPATH, the reverse of the test above.
    ASSERT_EQ(compile_c(scratch_.path(), program_using(false), program,
                        {"-L" + scratch_.path() + "/lib", "-l:libv.so.1",
                         "-Wl,-rpath,/opt/x:/opt/y", "-Wl,--disable-new-dtags"}),
              "");
    elf = parse_file(program, error);
    ASSERT_TRUE(elf) << error;
    EXPECT_EQ(elf->rpath, "/opt/x:/opt/y");
    EXPECT_FALSE(elf->runpath);
    // This program is built with program_using(false) and must not need the newer version, so a
    // reader that listed what the library defines, rather than what the program needs, would fail
    // here.
    EXPECT_EQ(find_need(*elf, "V_2.0"), nullptr);
    ASSERT_NE(find_need(*elf, "V_1.0"), nullptr);
}

// The symbol count comes from the section headers, else from the hash table; a file
// whose section headers are gone must give the same symbols through either hash style.
TEST_F(ElfFileTest, FindsTheSymbolsWithoutSectionHeaders) {
    // The two styles take different ways to the count: a sysv table states the number of symbols
    // in its header, while a gnu table has no such field and its chains must be followed to the
    // last symbol.
    for (const char* style : {"gnu", "sysv"}) {
        SCOPED_TRACE(style);
        std::string program = scratch_.path() + "/bin/hash-" + style;
        ASSERT_EQ(compile_c(scratch_.path(), program_using(true), program,
                            {"-L" + scratch_.path() + "/lib", "-l:libv.so.1",
                             std::string("-Wl,--hash-style=") + style}),
                  "");
        std::string bytes = read_file(program);
        // Zeroing e_shoff and e_shnum leaves the loader's view of the file whole.
        Elf64_Ehdr header;
        // Copied out and back with memcpy, since the string's bytes are not an Elf64_Ehdr object
        // that could be used in place.
        memcpy(&header, bytes.data(), sizeof header);
        header.e_shoff = 0;
        header.e_shnum = 0;
        header.e_shstrndx = 0;
        memcpy(bytes.data(), &header, sizeof header);
        std::string error;
        std::optional<ElfFile> elf = parse_elf(as_bytes(bytes), error);
        ASSERT_TRUE(elf) << error;
        const ElfVersionNeed* new_version = find_need(*elf, "V_2.0");
        ASSERT_NE(new_version, nullptr);
        // A symbol count that came out too low would lose v_new from this list.
        EXPECT_EQ(new_version->symbols, std::vector<std::string>{"v_new"});
    }
}

// Every prefix of a real file is either refused or read within its bytes (the sanitizer
// build checks the reads); the header alone gives no dynamic parts.
TEST_F(ElfFileTest, EveryTruncationIsRefusedOrReadWithinItsBytes) {
    std::string program = scratch_.path() + "/bin/app";
    ASSERT_EQ(compile_c(scratch_.path(), program_using(true), program,
                        {"-L" + scratch_.path() + "/lib", "-l:libv.so.1"}),
              "");
    std::string bytes = read_file(program);
    size_t refused = 0;
    // Lengths 0 to 256 are all tried, which cuts the 64-byte header and the first 56-byte program
    // headers at each of their bytes. From there steps of 61, an odd number, keep moving the cut
    // against the 8-byte alignment of the tables and keep the number of parses down.
    for (size_t length = 0; length <= bytes.size(); length += length < 256 ? 1 : 61) {
        // A copy of exactly length bytes, so that a read past it is a heap overflow.
        std::vector<unsigned char> prefix(bytes.begin(), bytes.begin() + length);
        std::string error;
        std::optional<ElfFile> elf = parse_elf(prefix, error);
        if (!elf) {
            // A refusal must come with its reason.
            EXPECT_FALSE(error.empty());
            refused++;
        }
    }
    // The 64 prefixes of 0 to 63 bytes cannot hold the header, so refusing more than 64 shows that
    // cuts behind the header are caught too.
    EXPECT_GT(refused, 64u);
    std::string error;
    // 40 bytes hold the 16 identification bytes but not the whole 64-byte header.
    EXPECT_FALSE(parse_elf(as_bytes(bytes.substr(0, 40)), error));
    EXPECT_EQ(error, "the ELF header runs past the end of the file");
}

TEST(ElfFileHostileTest, RefusesWhatIsNotAnElfFile) {
    struct Case {
        std::string bytes;
        const char* error;
    };
    std::string header = crafted_elf_header(EM_X86_64);
    std::string wrong_class = header;
    // The classes in use are 1 for 32-bit and 2 for 64-bit files.
    wrong_class[EI_CLASS] = 7;
    // The first three lack the identification bytes, in full or in part; the 20-byte one has all
    // 16 of them and ends inside the rest of the header, so it gets another message.
    const Case cases[] = {
        {"", "no ELF header"},
        {"#!/bin/sh\necho hello\n", "no ELF header"},
        {"\177ELF", "no ELF header"},
        {wrong_class, "an ELF header of unknown class or byte order"},
        {header.substr(0, 20), "the ELF header runs past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::string error;
        EXPECT_FALSE(parse_elf(as_bytes(c.bytes), error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(ElfFileHostileTest, ReadsAForeignHeaderOfEitherByteOrder) {
    std::string error;
    std::optional<ElfFile> elf = parse_elf(as_bytes(crafted_elf_header(EM_AARCH64)), error);
    ASSERT_TRUE(elf) << error;
    EXPECT_EQ(elf_machine_name(elf->machine), "aarch64");
    EXPECT_TRUE(elf->needed.empty());

    // e_machine is the two bytes at offset 18, with the high byte first in this order: 0, 21 reads
    // as 21, EM_PPC64. A reader that ignored EI_DATA would get 21 * 256 = 5376.
    std::string big = crafted_elf_header(0);
    big[EI_DATA] = ELFDATA2MSB;
    big[18] = 0;
    big[19] = EM_PPC64;
    elf = parse_elf(as_bytes(big), error);
    ASSERT_TRUE(elf) << error;
    EXPECT_TRUE(elf->big_endian);
    EXPECT_EQ(elf_machine_name(elf->machine), "ppc64");
    // A number without a known name is shown as it is.
    EXPECT_EQ(elf_machine_name(4242), "machine 4242");
}

// Headers whose counts and offsets point past the file, and tables that loop, are
// refused without reading outside the bytes or running without end.
TEST(ElfFileHostileTest, RefusesTablesThatLeaveTheFileOrLoop) {
    std::string header = crafted_elf_header(EM_X86_64);
    // Puts the program headers right behind the file header and then the rest, so with two
    // segments the rest begins at tables_at, 64 + 2 * 56 = 176. Offsets worked out from tables_at
    // hold only for two segments.
    auto with_segments = [&](const std::vector<Elf64_Phdr>& segments, const std::string& rest) {
        std::string bytes = header;
        Elf64_Ehdr ehdr;
        memcpy(&ehdr, bytes.data(), sizeof ehdr);
        ehdr.e_phoff = sizeof ehdr;
        ehdr.e_phentsize = sizeof(Elf64_Phdr);
        ehdr.e_phnum = static_cast<uint16_t>(segments.size());
        memcpy(bytes.data(), &ehdr, sizeof ehdr);
        for (const Elf64_Phdr& segment : segments)
            bytes.append(reinterpret_cast<const char*>(&segment), sizeof segment);
        return bytes + rest;
    };
    size_t tables_at = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
    // A dynamic section that names a string table, a library and one version need,
    // while it claims a million.
    std::string tables;
    auto add_dyn = [&](int64_t tag, uint64_t value) {
        Elf64_Dyn dyn{};
        dyn.d_tag = tag;
        dyn.d_un.d_val = value;
        tables.append(reinterpret_cast<const char*>(&dyn), sizeof dyn);
    };
    // Six dynamic entries of 16 bytes put the strings at 176 + 96 = 272, and their 16 bytes put
    // the version need at 288. The 6 must match the number of add_dyn calls below.
    uint64_t strings_at = tables_at + 6 * sizeof(Elf64_Dyn);
    uint64_t verneed_at = strings_at + 16;
    add_dyn(DT_STRTAB, strings_at);
    add_dyn(DT_STRSZ, 16);
    add_dyn(DT_NEEDED, 1);
    add_dyn(DT_VERNEED, verneed_at);
    add_dyn(DT_VERNEEDNUM, 1000000);
    add_dyn(DT_NULL, 0);
    // The length is given because the text begins with a NUL, at which a plain conversion would
    // stop. "libx.so" lies at offset 1, the value that DT_NEEDED and vn_file use.
    tables += std::string("\0libx.so\0V_1\0\0\0\0\0", 16);
    Elf64_Verneed loop{};
    loop.vn_cnt = 0;
    loop.vn_file = 1;
    loop.vn_next = 0;
    tables.append(reinterpret_cast<const char*>(&loop), sizeof loop);
    uint64_t size = tables_at + tables.size();
    // Maps file offset 0 to address 0, so that an address in the dynamic section is also the
    // offset in the file.
    Elf64_Phdr load{PT_LOAD, PF_R, 0, 0, 0, size, size, 0x1000};
    Elf64_Phdr dynamic{PT_DYNAMIC,
                       PF_R,
                       tables_at,
                       tables_at,
                       tables_at,
                       6 * sizeof(Elf64_Dyn),
                       6 * sizeof(Elf64_Dyn),
                       8};
    std::string sound = with_segments({load, dynamic}, tables);
    std::string error;
    // vn_next of 0 ends the chain at once: the file is read, with its one need.
    std::optional<ElfFile> elf = parse_elf(as_bytes(sound), error);
    ASSERT_TRUE(elf) << error;
    EXPECT_EQ(elf->needed, std::vector<std::string>{"libx.so"});

    // A chain that goes on where the file ends: each step moves forward, so the million
    // entries it claims end at the end of the file.
    std::string running_on = sound;
    // The one entry lies at 288 and is 16 bytes long, so a step of 16 leads to 304, exactly the
    // end of the file, where no second entry fits.
    uint32_t step = sizeof(Elf64_Verneed);
    memcpy(running_on.data() + verneed_at + offsetof(Elf64_Verneed, vn_next), &step, 4);

    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    Elf64_Phdr far_dynamic = dynamic;
    // An offset far outside the file, though adding the small segment size to it does not
    // overflow.
    far_dynamic.p_offset = 1ull << 62;
    Elf64_Phdr huge_dynamic = dynamic;
    // Here the sum does overflow: 176 + (2^64 - 1) wraps to 175, which lies inside the file. A
    // bounds check that simply added offset and size would let it through.
    huge_dynamic.p_filesz = ~0ull;
    // Its 3 bytes are the "abc" of the "abcdefgh" put in front of the tables, so the segment ends
    // before any NUL.
    Elf64_Phdr interp{PT_INTERP, PF_R, tables_at, 0, 0, 3, 3, 1};
    std::string far_strings = sound;
    // The first dynamic entry is DT_STRTAB, whose address becomes 2^64 - 5. Adding the table's 16
    // bytes wraps to 11, so this too needs a check that withstands overflow.
    uint64_t far = ~0ull - 4;
    memcpy(far_strings.data() + tables_at + offsetof(Elf64_Dyn, d_un), &far, 8);
    std::string huge_phnum = header;
    Elf64_Ehdr ehdr;
    memcpy(&ehdr, huge_phnum.data(), sizeof ehdr);
    ehdr.e_phoff = 64;
    ehdr.e_phentsize = sizeof(Elf64_Phdr);
    // 65535 headers of 56 bytes would take 3669960 bytes, and nothing follows the file header.
    ehdr.e_phnum = 0xffff;
    memcpy(huge_phnum.data(), &ehdr, sizeof ehdr);
    const Case cases[] = {
        {"program headers past the end", huge_phnum,
         "the program headers run past the end of the file"},
        {"a dynamic segment far past the end", with_segments({load, far_dynamic}, tables),
         "a segment runs past the end of the file"},
        {"a dynamic segment of the largest size", with_segments({load, huge_dynamic}, tables),
         "a segment runs past the end of the file"},
        {"an interpreter without its NUL", with_segments({load, interp}, "abcdefgh" + tables),
         "the interpreter's path is not a string within its segment"},
        {"a string table outside the segments", far_strings,
         "the dynamic string table lies outside the file's loaded segments"},
        {"a version chain past the end", running_on,
         "the version needs run past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_FALSE(parse_elf(as_bytes(c.bytes), out));
        // The exact message shows which check refused the file.
        EXPECT_EQ(out, c.error);
    }
}

// Many entries that name the same long string would copy far more than the file holds:
// the reader stops at about twice the file's size.
TEST(ElfFileHostileTest, RefusesNamesThatAddUpToMoreThanTheFile) {
    // The file has 176 + 2003 * 16 + 4098 = 36322 bytes, while 2000 copies of a 4096-byte name
    // would take 8192000. Twice the file's size is 72644, which is passed at the 18th copy.
    constexpr size_t NAMES = 2000;
    std::string bytes = crafted_elf_header(EM_X86_64);
    size_t tables_at = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
    // The 3 stands for DT_STRTAB, DT_STRSZ and the closing DT_NULL.
    size_t dynamic_size = (NAMES + 3) * sizeof(Elf64_Dyn);
    size_t strings_at = tables_at + dynamic_size;
    std::string strings = std::string(1, '\0') + std::string(4096, 'a') + '\0';
    size_t size = strings_at + strings.size();
    Elf64_Ehdr ehdr;
    memcpy(&ehdr, bytes.data(), sizeof ehdr);
    ehdr.e_phoff = sizeof ehdr;
    ehdr.e_phentsize = sizeof(Elf64_Phdr);
    ehdr.e_phnum = 2;
    memcpy(bytes.data(), &ehdr, sizeof ehdr);
    // The size is worked out before the tables are written, because the segment has to state it;
    // the assertion below checks that the finished file agrees.
    Elf64_Phdr load{PT_LOAD, PF_R, 0, 0, 0, size, size, 0x1000};
    Elf64_Phdr dynamic{PT_DYNAMIC, PF_R,         tables_at,    tables_at,
                       tables_at,  dynamic_size, dynamic_size, 8};
    for (const Elf64_Phdr& segment : {load, dynamic})
        bytes.append(reinterpret_cast<const char*>(&segment), sizeof segment);
    auto add_dyn = [&](int64_t tag, uint64_t value) {
        Elf64_Dyn dyn{};
        dyn.d_tag = tag;
        dyn.d_un.d_val = value;
        bytes.append(reinterpret_cast<const char*>(&dyn), sizeof dyn);
    };
    add_dyn(DT_STRTAB, strings_at);
    add_dyn(DT_STRSZ, strings.size());
    for (size_t i = 0; i < NAMES; i++)
        add_dyn(DT_NEEDED, 1);
    add_dyn(DT_NULL, 0);
    bytes += strings;
    ASSERT_EQ(bytes.size(), size);
    std::string error;
    EXPECT_FALSE(parse_elf(as_bytes(bytes), error));
    EXPECT_EQ(error, "the names it holds add up to more than twice its size");

    // The same file naming the string ten times is read.
    std::string few = bytes;
    // Slots 0 and 1 hold the string table's address and size, so name i sits in slot 2 + i.
    // DT_NULL from slot 12 on ends the list after ten names, and the file keeps its size. Their
    // 40960 bytes are more than the file holds but less than twice that, so the limit must not be
    // drawn at the file's size itself.
    for (size_t i = 10; i < NAMES; i++) {
        Elf64_Dyn dyn{};
        dyn.d_tag = DT_NULL;
        memcpy(few.data() + tables_at + (2 + i) * sizeof dyn, &dyn, sizeof dyn);
    }
    std::optional<ElfFile> elf = parse_elf(as_bytes(few), error);
    ASSERT_TRUE(elf) << error;
    EXPECT_EQ(elf->needed.size(), 10u);
}

} // namespace
