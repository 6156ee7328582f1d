// The ELF layout of launchers: the embedded stub as the CLI checks it before use, stubs
// that are damaged or not onefile's, and the packed layout that the launcher reads.

#include "pack/launcher_image.h"

#include <elf.h>
#include <string.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "pack/machines.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Returns a copy, so tests can change bytes without touching the embedded stub.
Bytes stub_bytes() {
    const Stub& stub = find_stub("x86_64", STUB_RAW);
    return Bytes(stub.bytes.begin(), stub.bytes.end());
}

// memcpy allows any offset, aligned or not. Nothing checks bounds, so offset + sizeof(T) must lie
// within the file.
template <typename T> T get(const Bytes& file, uint64_t offset) {
    T value;
    memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

// Overwrites bytes in place and never grows the file; the same bound as for get applies.
template <typename T> void put(Bytes& file, uint64_t offset, const T& value) {
    memcpy(file.data() + offset, &value, sizeof(T));
}

Elf64_Ehdr header_of(const Bytes& file) {
    return get<Elf64_Ehdr>(file, 0);
}

// The table's place is read from the file's own header, so that header must be intact. Entries are
// taken to be sizeof(Elf64_Phdr) apart; e_phentsize is not consulted.
uint64_t program_header_at(const Bytes& file, uint64_t index) {
    return header_of(file).e_phoff + index * sizeof(Elf64_Phdr);
}

uint64_t section_header_at(const Bytes& file, uint64_t index) {
    return header_of(file).e_shoff + index * sizeof(Elf64_Shdr);
}

TEST(LauncherImageTest, EmbeddedStubsAreStaticLaunchersWithTheEmptyBlob) {
    for (const Stub& embedded : embedded_stubs()) {
        SCOPED_TRACE(embedded.arch + (embedded.has(STUB_DECODES) ? " with the decoder" : "") +
                     (embedded.has(STUB_CACHES) ? " with the cache" : ""));
        Bytes stub(embedded.bytes.begin(), embedded.bytes.end());
        const uint16_t machine = elf_machine(embedded.arch);
        // 0 is EM_NONE, which names no machine, so the checks below would mean nothing with it.
        ASSERT_NE(machine, 0);
        // inspect_stub throws for a stub it refuses, so getting past this call is already part of
        // the test.
        LauncherLayout layout = inspect_stub(stub, machine, stub_alignment(embedded.arch));
        EXPECT_EQ(layout.machine, machine);
        EXPECT_EQ(layout.blob_size, 12u);
        // The expected bytes contain zeros, hence memcmp with an explicit length instead of a
        // string comparison.
        EXPECT_EQ(memcmp(stub.data() + layout.blob_offset, "QVX\0\4\0\0\0\0\0\0\0", 12), 0);
        // place_payload relies on this: the blob's address is the anchor plus a remainder below
        // align, which agrees with the file offset only when the anchor itself is a multiple of
        // align.
        EXPECT_EQ(layout.anchor % layout.align, 0u);
        EXPECT_GE(layout.align, stub_alignment(embedded.arch));
        // Every loaded segment, not only the payload's, must suit the largest pages.
        Elf64_Ehdr header = header_of(stub);
        for (uint64_t i = 0; i < header.e_phnum; i++) {
            Elf64_Phdr segment = get<Elf64_Phdr>(stub, program_header_at(stub, i));
            if (segment.p_type == PT_LOAD) {
                EXPECT_GE(segment.p_align, stub_alignment(embedded.arch)) << "segment " << i;
            }
        }
        // Only a cache stub has the settings that onefile fills in; the decoder and the
        // cache stay out of the stub for raw payloads.
        EXPECT_EQ(layout.cache_settings_offset != 0, embedded.has(STUB_CACHES));
        // The comparison is for equality, so the limit of 73728 bytes binds only stubs without any
        // extra feature.
        if (embedded.features == STUB_RAW) {
            EXPECT_LE(stub.size(), 72u * 1024) << "the empty launcher outgrew 72 KiB";
        }
    }
}

// Every combination of features has its stub on every architecture.
TEST(LauncherImageTest, EachArchitectureHasAStubForEachFeatureSet) {
    const unsigned FEATURE_SETS[] = {STUB_RAW, STUB_DECODES, STUB_CACHES,
                                     STUB_DECODES | STUB_CACHES};
    std::string names = stub_arch_names();
    // rfind with position 0 tries only the start of the string, so this is a prefix test.
    EXPECT_EQ(names.rfind("x86_64", 0), 0u) << "the default target is not first: " << names;
    for (const Stub& embedded : embedded_stubs()) {
        for (unsigned features : FEATURE_SETS) {
            SCOPED_TRACE(embedded.arch + " " + std::to_string(features));
            // The match must be exact: a stub with more features than asked for fails here too.
            EXPECT_EQ(find_stub(embedded.arch, features).features, features);
        }
    }
    EXPECT_THROW(find_stub("mips", STUB_RAW), PackError);
}

// A blob appended to the stub is what the payload segment and section then cover, at
// the address in the anchor's page that agrees with the blob's offset.
TEST(LauncherImageTest, PlacedPayloadCoversTheAppendedBlob) {
    Bytes stub = stub_bytes();
    LauncherLayout stub_layout = inspect_stub(stub, EM_X86_64, 4096);
    // The sizes cover no blob, one as long as the stub's own empty blob, and one that spans many
    // pages.
    for (uint64_t blob_size : {uint64_t{0}, uint64_t{12}, uint64_t{100000}}) {
        SCOPED_TRACE(blob_size);
        // place_payload only rewrites headers and is told the size in advance. The caller must
        // then append exactly blob_size bytes at the end, before inspect_launcher can accept the
        // file.
        Bytes launcher = place_payload(stub, stub_layout, blob_size);
        ASSERT_EQ(launcher.size(), stub.size());
        launcher.resize(stub.size() + blob_size, 'b');
        LauncherLayout layout = inspect_launcher(launcher);
        EXPECT_EQ(layout.blob_offset, stub.size());
        EXPECT_EQ(layout.blob_size, blob_size);
        EXPECT_EQ(layout.anchor, stub_layout.anchor);
        Elf64_Phdr segment =
            get<Elf64_Phdr>(launcher, program_header_at(launcher, layout.payload_header_index));
        // With an align of 4096 and a stub of 70000 bytes, 70000 % 4096 is 368, so the blob is
        // mapped at anchor + 368. Mapping a file needs address and offset to leave the same
        // remainder, which the next check states.
        EXPECT_EQ(segment.p_vaddr, stub_layout.anchor + stub.size() % stub_layout.align);
        EXPECT_EQ(segment.p_offset % segment.p_align, segment.p_vaddr % segment.p_align);
        // This must hold even for 12 bytes, where the size alone would not tell the payload from
        // the empty blob.
        EXPECT_THROW(inspect_stub(launcher, EM_X86_64, 4096), LauncherFormatError)
            << "a launcher that carries a payload is taken for a stub";
    }
}

TEST(LauncherImageTest, DamagedOrForeignStubsAreRefused) {
    const Bytes stub = stub_bytes();
    const LauncherLayout layout = inspect_stub(stub, EM_X86_64, 4096);
    // Both places are worked out once from the intact stub, so the cases can use them whatever
    // they have already changed in their copy.
    const uint64_t segment_at = program_header_at(stub, layout.payload_header_index);
    const uint64_t section_at = section_header_at(stub, layout.payload_section_index);
    // The header is copied out, changed and written back, so a case states only the fields it
    // damages.
    auto change_segment = [&](Bytes& file, const std::function<void(Elf64_Phdr&)>& change) {
        Elf64_Phdr segment = get<Elf64_Phdr>(file, segment_at);
        change(segment);
        put(file, segment_at, segment);
    };
    auto change_section = [&](Bytes& file, const std::function<void(Elf64_Shdr&)>& change) {
        Elf64_Shdr section = get<Elf64_Shdr>(file, section_at);
        change(section);
        put(file, section_at, section);
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        uint16_t machine;
        const char* reason; // the start of what() says
        // Only the case about larger pages overrides this; it leaves the bytes alone and asks for
        // 65536 instead.
        uint64_t alignment = 4096;
    };
    // Each case breaks one rule and keeps the rest in step, so that the expected check is the one
    // that fires. The file cut to 200 bytes still holds the whole 64-byte ELF header, so the
    // refusal has to come from what lies beyond it. The segment cut to 4 bytes changes p_filesz
    // and p_memsz together, and so differs from its 12-byte section rather than within itself.
    const Case cases[] = {
        {"not ELF", [](Bytes& f) { f[0] = 'X'; }, EM_X86_64, "not an ELF file"},
        {"32-bit", [](Bytes& f) { f[EI_CLASS] = ELFCLASS32; }, EM_X86_64, "an ELF file, but not"},
        {"cut short", [](Bytes& f) { f.resize(200); }, EM_X86_64, "the ELF"},
        {"position-independent",
         [](Bytes& f) {
             Elf64_Ehdr h = header_of(f);
             h.e_type = ET_DYN;
             put(f, 0, h);
         },
         EM_X86_64, "not an ELF executable linked at a fixed address"},
        {"another machine", [](Bytes&) {}, EM_AARCH64, "a launcher for another machine"},
        {"aligned for smaller pages than the machine may have", [](Bytes&) {}, EM_X86_64,
         "the segment that holds .onefile_payload is aligned for 4096 bytes, less than the "
         "65536-byte pages",
         65536},
        {"with an interpreter",
         [&](Bytes& f) {
             // The first program header becomes one that asks for a dynamic loader.
             Elf64_Phdr first = get<Elf64_Phdr>(f, program_header_at(f, 0));
             first.p_type = PT_INTERP;
             put(f, program_header_at(f, 0), first);
         },
         EM_X86_64, "not a static executable"},
        {"payload segment writable",
         [&](Bytes& f) { change_segment(f, [](Elf64_Phdr& p) { p.p_flags |= PF_W; }); }, EM_X86_64,
         "the segment that holds .onefile_payload is not read-only"},
        {"payload segment shorter than its section",
         [&](Bytes& f) { change_segment(f, [](Elf64_Phdr& p) { p.p_filesz = p.p_memsz = 4; }); },
         EM_X86_64, "the segment that holds .onefile_payload and the section disagree"},
        {"payload section writable",
         [&](Bytes& f) { change_section(f, [](Elf64_Shdr& s) { s.sh_flags |= SHF_WRITE; }); },
         EM_X86_64, "the section .onefile_payload is not read-only data"},
        {"payload section beyond the file",
         [&](Bytes& f) {
             // Still in step with the address, a page-multiple further on.
             uint64_t far = get<Elf64_Phdr>(f, segment_at).p_offset + 16 * layout.align;
             // Section and segment must move together, or the check that they agree could fire
             // first. Moving by 16 * align keeps the offset's remainder, so the address still
             // fits.
             change_section(f, [&](Elf64_Shdr& s) { s.sh_offset = far; });
             change_segment(f, [&](Elf64_Phdr& p) { p.p_offset = far; });
         },
         EM_X86_64, "the section .onefile_payload reaches past the end of the file"},
        {"payload section missing",
         [&](Bytes& f) {
             // The section's name no longer matches: "x" for its first letter after the dot.
             Elf64_Shdr section = get<Elf64_Shdr>(f, section_at);
             Elf64_Ehdr h = header_of(f);
             Elf64_Shdr names = get<Elf64_Shdr>(f, section_header_at(f, h.e_shstrndx));
             // sh_name is an offset into the name table that e_shstrndx selects; adding 1 steps
             // over the dot.
             f[names.sh_offset + section.sh_name + 1] = 'x';
         },
         EM_X86_64, "an ELF file without a .onefile_payload section"},
        {"empty blob changed", [&](Bytes& f) { f[layout.blob_offset + 2] = 'Y'; }, EM_X86_64,
         "a launcher that already carries a payload, not a stub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        Bytes damaged = stub;
        c.damage(damaged);
        try {
            inspect_stub(damaged, c.machine, c.alignment);
            // ADD_FAILURE records the failure without throwing, so the handler below does not see
            // it. An exception of another type is not caught here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const LauncherFormatError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.reason, 0), 0u) << error.what();
        }
    }
}

} // namespace
