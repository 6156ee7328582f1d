/*
 * Checks the reading side of the payload blob with blobs built in memory: parsing, finding a blob
 * inside a launcher, checking entry names, and printing as text or JSON. Most tests build bytes
 * with BlobBytes, parse them into a Blob and compare its entries, or expect a BlobFormatError
 * whose message holds a given fragment. Parsing and name checking are separate steps:
 * check_entry_names runs on a Blob that parse_blob has already accepted. The expected offsets and
 * totals follow from the layout, so a change of format means working them out again.
 */
#include "pack/blob_listing.h"
#include "pack/launcher_image.h"
#include "pack/machines.h"
#include "pack/stubs.h"

#include <elf.h>
#include <stddef.h>

#include <gtest/gtest.h>

#include "pack/pack_test_support.h"
#include "payload/blob_format.h"

namespace {

// Appends the NUL that ends a name or link target in a blob. Converting the C string drops its own
// terminator, so text("a") gives two bytes and text("") a single NUL.
std::string text(const char* bytes) {
    return std::string(bytes) + '\0';
}

// The view takes its length from size(), so NUL bytes inside the string are part of what is
// parsed. It borrows the string's memory, which a temporary argument keeps alive only until the
// caller's statement ends.
Blob parse(const std::string& bytes) {
    return parse_blob({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// The names are chosen so that the 8-byte size lands on an odd offset each time. For "ab" at
// offset 3, two name bytes, the NUL and the flags byte put the size at 7; "cd" starts at 273 and
// has its size at 277; "f" starts at 288 and has it at 291.
TEST(BlobListingTest, SizeFieldsAtOddOffsetsAreRead) {
    // 258 is 0x102, so the two lowest size bytes are both non-zero and differ; a reader that took
    // one byte or swapped them would get another number.
    std::string data258(258, 'q');
    std::string data3 = "abc";
    std::string bytes =
        BlobBytes().file("ab", 0, data258).file("cd", 1, data3).file("f", 0, "").finish();
    Blob blob = parse(bytes);
    ASSERT_EQ(blob.entries.size(), 3u);
    const uint64_t sizes[] = {258, 3, 0};
    for (size_t i = 0; i < 3; i++) {
        const Entry& entry = blob.entries[i];
        SCOPED_TRACE(entry.name);
        size_t size_field = entry.offset + entry.name.size() + 2;
        EXPECT_EQ(size_field % 2, 1u) << "the layout no longer puts the size at an odd offset";
        EXPECT_EQ(entry.size, sizes[i]);
    }
    // The three header bytes, then the whole first entry: 3 for the name with its NUL, 1 for the
    // flags, 8 for the size and 258 of data, which makes 273.
    EXPECT_EQ(blob.entries[1].offset, 3u + 3 + 1 + 8 + 258);
    EXPECT_EQ(blob.total_size, bytes.size());
}

// Flags 0x03 set both bits, and the link bit wins: the entry is followed by a target instead of a
// size and data. The builder has to be picked by kind for that reason, since parsing the wrong
// layout would fail or give nonsense.
TEST(BlobListingTest, FlagsByteIsReadByItsTwoLowBits) {
    struct Case {
        uint8_t flags;
        EntryKind kind;
    };
    const Case cases[] = {
        {0x00, EntryKind::file},
        {0x01, EntryKind::exec_file},
        {0x02, EntryKind::link},
        {0x03, EntryKind::link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << int(c.flags));
        BlobBytes bytes;
        if (c.kind == EntryKind::link)
            bytes.link("n", c.flags, "target");
        else
            bytes.file("n", c.flags, "data");
        Blob blob = parse(bytes.finish());
        ASSERT_EQ(blob.entries.size(), 1u);
        EXPECT_EQ(blob.entries[0].kind(), c.kind);
        if (c.kind == EntryKind::link)
            EXPECT_EQ(blob.entries[0].target, "target");
        else
            EXPECT_EQ(blob.entries[0].size, 4u);
    }
}

// A row passes only if parsing throws BlobFormatError and the message contains the fragment, so
// the rows also pin down which fault is reported. The valid blob that several rows cut or extend
// is 25 bytes long: 3 of header, 13 of entry, 1 end marker and 8 of trailing length.
TEST(BlobListingTest, MalformedBlobsAreRefusedWithTheirFault) {
    const std::string name1023(1023, 'n');
    const std::string name1024(1024, 'n');
    const std::string good = BlobBytes().file("a", 1, "xy").finish();
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    // The offsets in the messages count from the start of the blob, so a first entry is at 3. The
    // trailing length counts what stands before it, end marker included, hence 17 for the valid
    // blob. In the flag rows, 0xFD leaves the link bit clear and 0x82 sets it, so both bodies are
    // well formed and the undefined bits are the only fault.
    const Case cases[] = {
        {"empty", "", "the header is neither \"QVX\" nor \"QVZ\""},
        {"short header", "QV", "the header is neither \"QVX\" nor \"QVZ\""},
        {"other header", "QVY" + std::string(9, '\0'), "the header is neither \"QVX\" nor \"QVZ\""},
        {"header only", "QVX", "the end marker is missing"},
        {"after an entry", BlobBytes().file("a", 0, "x").bytes, "the end marker is missing"},
        {"name without end", "QVXab", "the name at offset 3 runs past the end of the blob"},
        {"name too long", "QVX" + name1024 + text("") + "\x00" + le64(0),
         "the name at offset 3 is longer than 1023 bytes"},
        {"no flags", "QVX" + text("a"), "entry 'a' at offset 3: the flags byte is missing"},
        {"target without end", "QVX" + text("a") + "\x02" + "tar", "the link target runs past"},
        {"target too long", BlobBytes().link("a", 2, name1024).finish(),
         "the link target is longer than 1023 bytes"},
        {"empty target", BlobBytes().link("a", 2, "").finish(), "the link target is empty"},
        {"short size", "QVX" + text("a") + std::string("\x00\x05\x00", 3),
         "the size field runs past the end"},
        {"data past end", "QVX" + text("a") + std::string(1, '\0') + le64(100) + "xy",
         "100 data bytes run past the end of the blob"},
        {"no trailing length", good.substr(0, good.size() - 1),
         "the trailing length after the end marker"},
        {"wrong trailing length", good.substr(0, good.size() - 8) + le64(3),
         "the trailing length is 3, but 17 bytes precede it"},
        {"bytes behind", good + "junk", "4 bytes follow the trailing length"},
        // A launcher ignores the other bits; a writer that sets them means what none does.
        {"undefined flag bits on a file", BlobBytes().file("a", 0xFD, "xy").finish(),
         "entry 'a' at offset 3: the flags byte 0xfd has undefined bits set"},
        {"undefined flag bits on a link", BlobBytes().link("a", 0x82, "t").finish(),
         "the flags byte 0x82 has undefined bits set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const BlobFormatError& error) {
            // Only a fragment is compared, so the wording around it may change; the full message
            // is printed on a mismatch.
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
    // The largest name and target that fit are no fault.
    Blob blob = parse(BlobBytes().file(name1023, 0, "").link("l", 2, name1023).finish());
    ASSERT_EQ(blob.entries.size(), 2u);
    EXPECT_EQ(blob.entries[0].name, name1023);
    EXPECT_EQ(blob.entries[1].target, name1023);
}

// For a raw file the result must be the very same memory, pointer and size, and the target is an
// empty string. For a launcher it must be exactly the bytes appended behind the stub.
TEST(BlobListingTest, BlobIsFoundInARawFileOrALauncher) {
    std::string raw = BlobBytes().file("app", 1, "data").finish();
    std::span<const unsigned char> raw_bytes{reinterpret_cast<const unsigned char*>(raw.data()),
                                             raw.size()};
    EXPECT_EQ(locate_blob(raw_bytes).data(), raw_bytes.data());
    EXPECT_EQ(locate_blob(raw_bytes).size(), raw.size());

    EXPECT_EQ(launcher_target(raw_bytes), "");

    // A launcher of each target carries the blob, and says which target it is for.
    for (const Stub& each : embedded_stubs()) {
        // Stubs with other features are passed over, because the payload used here is a raw blob.
        if (each.features != STUB_RAW)
            continue;
        SCOPED_TRACE(each.arch);
        // place_payload is given the blob's size, not its bytes, so the blob must be appended
        // afterwards, directly at the end of what it returns.
        std::vector<unsigned char> launcher = place_payload(
            each.bytes, inspect_stub(each.bytes, elf_machine(each.arch), stub_alignment(each.arch)),
            raw.size());
        launcher.insert(launcher.end(), raw.begin(), raw.end());
        std::span<const unsigned char> found = locate_blob(launcher);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(found.data()), found.size()), raw);
        EXPECT_EQ(launcher_target(launcher), each.arch);
    }

    const Stub& stub = find_stub("x86_64", STUB_RAW);

    // The running test binary serves as the position-independent sample, so that row depends on
    // the test being linked as such. Its first 20 bytes also serve as an ELF file that ends inside
    // its 64-byte header.
    std::string self = read_file("/proc/self/exe");
    std::string far_headers(reinterpret_cast<const char*>(stub.bytes.data()), stub.bytes.size());
    // Fills all eight bytes of the section header offset with 0xF0. The offset then lies far
    // beyond the file in either byte order, while the rest of the stub stays intact.
    for (size_t i = 0; i < 8; i++)
        far_headers[offsetof(Elf64_Ehdr, e_shoff) + i] = static_cast<char>(0xF0);
    // Four magic bytes, the class, the data encoding and 58 zeros make 64 bytes, the size of a
    // 64-bit ELF header, so the refusal comes from the class and not from a short file.
    std::string elf32 =
        std::string(ELFMAG) + char(ELFCLASS32) + char(ELFDATA2LSB) + std::string(58, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"text", "hello, world\n", "neither a payload blob"},
        {"32-bit ELF", elf32, "not a 64-bit little-endian one"},
        {"position-independent executable", self,
         "not an ELF executable linked at a fixed address"},
        {"ELF header cut short", self.substr(0, 20), "reach past the end of the file"},
        {"section headers far behind the end", far_headers, "reach past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            locate_blob({reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()});
            ADD_FAILURE() << "accepted";
        } catch (const BlobFormatError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

// A plain file gets 0666 with the umask bits cleared, so 027 gives 0640. A link is 0777 under
// every umask in the table.
TEST(BlobListingTest, ModesAreThoseThatUnpackingLeaves) {
    struct Case {
        mode_t umask;
        mode_t file;
        mode_t exec_file;
    };
    const Case cases[] = {
        {022, 0644, 0745}, {027, 0640, 0741}, {002, 0664, 0765},
        {007, 0660, 0761}, {077, 0600, 0700}, {000, 0666, 0767},
    };
    Entry file, exec_file, link;
    exec_file.flags = ENTRY_EXECUTABLE;
    // Sets both bits so that the mode of a link is seen to come from the link bit, whatever the
    // executable bit says.
    link.flags = ENTRY_SYMLINK | ENTRY_EXECUTABLE;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.umask);
        EXPECT_EQ(unpacked_mode(file, c.umask), c.file);
        EXPECT_EQ(unpacked_mode(exec_file, c.umask), c.exec_file);
        EXPECT_EQ(unpacked_mode(link, c.umask), 0777u);
    }
}

// Only names that a launcher can unpack inside its directory, each to its own place,
// pass; pack never makes the others.
TEST(BlobListingTest, NamesALauncherCannotUnpackInPlaceAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason; // nullptr when accepted
    };
    // Order matters for the rows with two entries or more: a fault is reported at the later entry,
    // against one before it. An entry below an earlier link would be written wherever that link
    // points, so "lib" to "/usr/lib" followed by "lib/x" is refused. The offsets are sums of entry
    // sizes: "app" with one data byte takes 4 + 1 + 8 + 1 = 14 bytes, which puts the next entry at
    // 17, and an empty "data" takes 14 more, up to 31.
    const Case cases[] = {
        {"nested names",
         BlobBytes().file("a/b/c", 1, "x").file("a/d", 0, "").link("e", 2, "a").finish(), nullptr},
        {"a link beside what it names",
         BlobBytes().file("lib/libx.so.1", 0, "x").link("lib/libx.so", 2, "libx.so.1").finish(),
         nullptr},
        {"dots inside components", BlobBytes().file("a..b/.c/d.", 0, "x").finish(), nullptr},
        {"absolute", BlobBytes().file("/etc/passwd", 0, "x").finish(),
         "entry '/etc/passwd' at offset 3: the name is absolute"},
        {"empty component", BlobBytes().file("a//b", 0, "x").finish(),
         "entry 'a//b' at offset 3: the name holds an empty, '.' or '..' component"},
        {"trailing slash", BlobBytes().file("a/", 0, "x").finish(),
         "an empty, '.' or '..' component"},
        {"dot component", BlobBytes().file("a/./b", 0, "x").finish(),
         "an empty, '.' or '..' component"},
        {"dot name", BlobBytes().file(".", 0, "x").finish(), "an empty, '.' or '..' component"},
        {"dot-dot component", BlobBytes().file("a/../../b", 0, "x").finish(),
         "an empty, '.' or '..' component"},
        {"repeated file",
         BlobBytes().file("app", 1, "x").file("data", 0, "").file("app", 0, "y").finish(),
         "entry 'app' at offset 31: the name is repeated"},
        {"link repeating a file", BlobBytes().file("app", 1, "x").link("app", 2, "other").finish(),
         "entry 'app' at offset 17: the name is repeated"},
        {"below an earlier link",
         BlobBytes().link("lib", 2, "/usr/lib").file("lib/x", 0, "x").finish(),
         "entry 'lib/x' at offset 17: the name lies below the earlier link entry 'lib'"},
        {"deep below an earlier link",
         BlobBytes().link("a/b", 2, "..").file("a/b/c/d", 0, "x").finish(),
         "the name lies below the earlier link entry 'a/b'"},
        {"below an earlier file", BlobBytes().file("a", 0, "x").file("a/b", 0, "x").finish(),
         "the name lies below the earlier file entry 'a'"},
        {"a directory of an earlier entry",
         BlobBytes().file("a/b", 0, "x").link("a", 2, "c").finish(),
         "entry 'a' at offset 17: the name is a directory of an earlier entry"},
        {"quoted in the message", BlobBytes().file("x\ny", 0, "").file("x\ny", 0, "").finish(),
         "entry 'x'$'\\n''y' at offset 16: the name is repeated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stands outside the try block because these blobs are well formed; an exception from
        // parsing would fail the test instead of passing for a refused name.
        Blob blob = parse(c.bytes);
        if (c.reason == nullptr) {
            EXPECT_NO_THROW(check_entry_names(blob));
            continue;
        }
        try {
            check_entry_names(blob);
            ADD_FAILURE() << "accepted";
        } catch (const BlobFormatError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

// The readable form may lose information, the base64 form may not. Each byte that is not part of
// valid UTF-8 becomes U+FFFD, so the two-byte overlong form gives two of them and the surrogate
// three, while base64 still encodes the original bytes. Control characters are escaped even when
// validly encoded, as U+009B is. The last three rows cover two, one and no padding characters.
TEST(BlobListingTest, JsonNamesAreReadableAndBase64IsExact) {
    struct Case {
        const char* input;
        const char* readable;
        const char* base64;
    };
    const Case cases[] = {
        {"plain/name.txt", "plain/name.txt", "cGxhaW4vbmFtZS50eHQ="},
        {"quote\" back\\slash", "quote\\\" back\\\\slash", "cXVvdGUiIGJhY2tcc2xhc2g="},
        {"line\nbreak\ttab\x01\x7f", "line\\nbreak\\ttab\\u0001\\u007f",
         "bGluZQpicmVhawl0YWIBfw=="},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "Y2Fmw6kg8J+YgA=="},
        {"c1 \xC2\x9B", "c1 \\u009b", "YzEgwps="},
        {"latin1 \xE9!", "latin1 \xEF\xBF\xBD!", "bGF0aW4xIOkh"},
        {"cut \xC3", "cut \xEF\xBF\xBD", "Y3V0IMM="},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD", "b3ZlcmxvbmcgwK8="},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "c3Vycm9nYXRlIO2ggA=="},
        {"a", "a", "YQ=="},
        {"ab", "ab", "YWI="},
        {"abc", "abc", "YWJj"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(readable_json_string(c.input), c.readable);
        EXPECT_EQ(base64_encode(c.input), c.base64);
    }
}

// Control characters in names and targets come out as shell $'...' quoting in the text form and as
// escapes in JSON, so an entry cannot break its line or send an escape sequence to the terminal.
// The total of 83 is 3 for the header, entries of 14, 21, 19 and 17 bytes, and 9 for the end
// marker and trailing length.
TEST(BlobListingTest, ListingQuotesNamesAndTargetsOnOneLineEach) {
    Blob blob = parse(BlobBytes()
                          .file("app", 1, "x")
                          .file("two\nlines", 0, "ab")
                          .file("\x1b[2Jclear", 0, "")
                          .link("my link", 2, "tar\rget")
                          .finish());
    EXPECT_EQ(format_listing(blob, 022),
              "exec file  -rwxr--r-x                   1  app\n"
              "file       -rw-r--r--                   2  'two'$'\\n''lines'\n"
              "file       -rw-r--r--                   0  ''$'\\033''[2Jclear'\n"
              "link       lrwxrwxrwx  -> 'tar'$'\\r''get'  'my link'\n"
              "total 83 bytes\n");
    std::string json = format_listing_json(blob, 022);
    EXPECT_NE(json.find("{\"name\": \"two\\nlines\", \"name_base64\": \"dHdvCmxpbmVz\", "),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"target\": \"tar\\u000dget\", \"target_base64\": \"dGFyDWdldA==\"}"),
              std::string::npos)
        << json;
}

// Even without entries a blob holds the 3-byte header, the 1-byte end marker and the 8-byte
// trailing length, 12 bytes together.
TEST(BlobListingTest, EmptyBlobListsNoEntries) {
    Blob blob = parse(BlobBytes().finish());
    EXPECT_EQ(format_listing(blob, 022), "total 12 bytes\n");
    EXPECT_EQ(format_listing_json(blob, 022),
              "{\n  \"format_version\": 1,\n  \"entries\": [],\n  \"total_size\": 12\n}\n");
}

} // namespace
