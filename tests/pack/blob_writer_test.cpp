/*
 * Checks how a directory tree becomes a blob, using real trees made in temporary directories. The
 * path under test has two steps: scan_tree collects and orders the entries and judges the main
 * name, then write_tree_blob streams them to a descriptor. Tests of the scan stop after the first
 * step, while tests of the bytes go through blob_of and often read the result back with
 * parse_blob. The main entry comes first in a scan, so the tests look for it at index 0 and for
 * the others from index 1.
 */
#include "pack/blob_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "pack/blob_listing.h"
#include "pack/pack_error.h"
#include "pack/pack_test_support.h"
#include "pack/raw_blob.h"
#include "payload/blob_format.h"

namespace {

// Scans the tree, writes it and returns the bytes of the output. The output lies beside the tree,
// not in it, so it cannot become an entry of a later scan. A second call with the same scratch
// directory truncates and reuses the file, which is harmless because the content has already been
// returned.
std::string blob_of(const TempDir& scratch, const std::string& tree, const std::string& main) {
    TreeScan scan = scan_tree(tree, main);
    std::string out = scratch / "out.blob";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An EXPECT, since the fatal ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_GE(fd, 0);
    uint64_t total = write_tree_blob(scan.entries, RawFormat(), fd, out);
    close(fd);
    std::string bytes = read_file(out);
    // The count that the writer returns must match what reached the file, trailing length
    // included.
    EXPECT_EQ(total, bytes.size());
    return bytes;
}

// Borrows the string's memory, so the string must outlive the span; callers keep the bytes in a
// local variable for this.
std::span<const unsigned char> as_bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A relative path of exactly length bytes, in components short enough for any file system.
std::string path_of_length(size_t length) {
    std::string path;
    // Each round adds 201 bytes and runs only while more than 201 are left, so at least one byte
    // remains for the last component and the path does not end in a slash. For 1023 it runs five
    // times, to 1005, and leaves 18 bytes for the file name.
    while (length - path.size() > 201)
        path += std::string(200, 'd') + "/";
    return path + std::string(length - path.size(), 'f');
}

TEST(BlobWriterTest, WritesTheExactBytesOfASmallTree) {
    TempDir scratch;
    std::string tree = scratch / "tree";
    write_file(tree + "/app", "hi", 0755);
    write_file(tree + "/d", "", 0644);
    make_link("app", tree + "/l");

    // The literals holding a NUL are given explicit lengths, as the conversion would otherwise
    // stop at the first one. The flags byte is 1 for the executable "app", 0 for "d" and 2 for the
    // link "l", which has a target in place of size and data. The final NUL is the end marker.
    std::string expected = std::string("QVX") + std::string("app\0\x01", 5) + le64(2) + "hi" +
                           std::string("d\0\x00", 3) + le64(0) + std::string("l\0\x02", 3) +
                           std::string("app\0", 4) + std::string("\0", 1);
    // The size is taken before the append, so the trailing length does not count itself: here it
    // is 37 in a blob of 45 bytes.
    expected += le64(expected.size());
    EXPECT_EQ(blob_of(scratch, tree, "app"), expected);
}

TEST(BlobWriterTest, RoundTripPutsMainFirstThenByteWiseOrder) {
    TempDir scratch;
    std::string tree = scratch / "tree";
    // Made in an order unlike the expected one, so neither creation nor directory order
    // can pass for sorting.
    write_file(tree + "/zeta", "z", 0644);
    write_file(tree + "/\xC3\xA9t\xC3\xA9", "utf8", 0644);
    write_file(tree + "/a/b", "slash", 0700);
    write_file(tree + "/a-b", "dash", 0644);
    write_file(tree + "/B", "upper", 0644);
    // Mode 0674 has the execute bit for the group but not for the owner, and is expected as a
    // plain file; 0500 on the next line has it for the owner and is expected as executable.
    write_file(tree + "/group-x-only", "g", 0674);
    write_file(tree + "/owner-x-only", "o", 0500);
    write_file(tree + "/empty", "", 0644);
    make_link("../../../zeta", tree + "/x/y/z/up");
    make_link("does/not/exist", tree + "/dangling");
    make_link("/usr/bin/env", tree + "/abs");
    make_link("libfoo.so.1", tree + "/lib/libfoo.so");
    write_file(tree + "/bin/app", "#!/bin/sh\n", 0755);

    struct Expected {
        const char* name;
        EntryKind kind;
        const char* data_or_target;
    };
    // After the main entry the order is that of unsigned bytes in the whole path. "B" (0x42)
    // precedes the lower-case names, "a-b" precedes "a/b" because '-' is 0x2D and '/' is 0x2F, and
    // the name starting with 0xC3 comes last, where a signed comparison would put it first.
    const Expected expected[] = {
        {"bin/app", EntryKind::exec_file, "#!/bin/sh\n"},
        {"B", EntryKind::file, "upper"},
        {"a-b", EntryKind::file, "dash"},
        {"a/b", EntryKind::exec_file, "slash"},
        {"abs", EntryKind::link, "/usr/bin/env"},
        {"dangling", EntryKind::link, "does/not/exist"},
        {"empty", EntryKind::file, ""},
        {"group-x-only", EntryKind::file, "g"},
        {"lib/libfoo.so", EntryKind::link, "libfoo.so.1"},
        {"owner-x-only", EntryKind::exec_file, "o"},
        {"x/y/z/up", EntryKind::link, "../../../zeta"},
        {"zeta", EntryKind::file, "z"},
        {"\xC3\xA9t\xC3\xA9", EntryKind::file, "utf8"},
    };

    std::string bytes = blob_of(scratch, tree, "bin/app");
    Blob blob = parse_blob(as_bytes(bytes));
    ASSERT_EQ(blob.entries.size(), std::size(expected));
    for (size_t i = 0; i < blob.entries.size(); i++) {
        const Entry& entry = blob.entries[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(entry.name, expected[i].name);
        EXPECT_EQ(entry.kind(), expected[i].kind);
        if (entry.kind() == EntryKind::link) {
            // Compares the whole flags byte, so a link must not carry the executable bit as well.
            EXPECT_EQ(entry.flags, ENTRY_SYMLINK);
            EXPECT_EQ(entry.target, expected[i].data_or_target);
        } else {
            // The data starts behind the name, its NUL, the flags byte and the 8-byte size.
            size_t data = entry.offset + entry.name.size() + 2 + 8;
            EXPECT_EQ(bytes.substr(data, entry.size), expected[i].data_or_target);
        }
    }
}

TEST(BlobWriterTest, MainNameIsNormalizedAndMayBeALink) {
    TempDir scratch;
    std::string tree = scratch / "tree";
    write_file(tree + "/bin/app", "x", 0755);
    make_link("bin/app", tree + "/run");
    struct Case {
        const char* main;
        const char* first;
        EntryKind kind;
    };
    // "run" would sort behind "bin/app", so finding it at index 0 shows that the main entry was
    // moved to the front. The link itself goes there, not the file it points to.
    const Case cases[] = {
        {"bin/app", "bin/app", EntryKind::exec_file},
        {"./bin//app", "bin/app", EntryKind::exec_file},
        {"run", "run", EntryKind::link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main);
        TreeScan scan = scan_tree(tree, c.main);
        ASSERT_EQ(scan.entries.size(), 2u);
        EXPECT_EQ(scan.entries[0].name, c.first);
        // Compares only whether the entry is a link, not whether a file is executable.
        EXPECT_EQ(scan.entries[0].kind() == EntryKind::link, c.kind == EntryKind::link);
        // The main entry must be moved, not copied: it may not turn up a second time at its sorted
        // place.
        EXPECT_NE(scan.entries[1].name, c.first);
    }
}

// The main entry is followed through the tree's links as the unpacked tree will hold
// them: only what the launcher could start is accepted.
TEST(BlobWriterTest, MainMustLeadToAnExecutableFileInsideTheTree) {
    TempDir scratch;
    std::string tree = scratch / "tree";
    write_file(tree + "/bin/app", "x", 0755);
    write_file(tree + "/bin/data", "x", 0644);
    write_file(tree + "/bin/owner-x", "x", 0100);
    make_dirs(tree + "/empty");
    // make_link takes the target first and the path of the link second. The target is stored as
    // written, and a relative one counts from the directory that holds the link, so "../bin/app"
    // in "lib" leads to "bin/app".
    make_link("bin/app", tree + "/run");
    make_link("../bin/app", tree + "/lib/up");
    make_link("run", tree + "/chain");
    make_link("bin", tree + "/linked-dir");
    make_link("linked-dir/app", tree + "/through-linked-dir");
    make_link("data", tree + "/bin/to-data");
    make_link("../elsewhere", tree + "/outside");
    // The target is an existing executable inside this very tree, and is still refused because it
    // is absolute: it would not lead into the directory where the tree is unpacked.
    make_link(tree + "/bin/app", tree + "/absolute");
    make_link("missing", tree + "/dangling");
    make_link("bin", tree + "/to-directory");
    make_link("bin/app/x", tree + "/below-a-file");
    make_link("empty/../bin/app", tree + "/through-empty");
    make_link("loop-b", tree + "/loop-a");
    make_link("loop-a", tree + "/loop-b");
    // The trailing slash asks for a directory, so this link is refused although "bin/app" itself
    // would be accepted.
    make_link("app/", tree + "/bin/slash");
    struct Case {
        const char* main;
        const char* refusal; // nullptr when accepted
    };
    // The fragments tell apart a main name that is unsuitable itself ("bin/data") from one that
    // leads to something unsuitable ("bin/to-data"). The accepted rows include a chain of two
    // links and a link whose path passes through a linked directory.
    const Case cases[] = {
        {"bin/app", nullptr},
        {"bin/owner-x", nullptr},
        {"run", nullptr},
        {"lib/up", nullptr},
        {"chain", nullptr},
        {"through-linked-dir", nullptr},
        {"bin/data", "--main names a file whose owner-execute bit is not set"},
        {"bin/to-data", "--main leads to 'bin/data', a file whose owner-execute bit is not set"},
        {"outside", "the way leads above the tree"},
        {"absolute", "leads to the absolute path"},
        {"dangling", "'missing' is not in the tree"},
        {"to-directory", "it leads to a directory"},
        {"below-a-file", "'bin/app' is not a directory"},
        {"bin/slash", "'bin/app' is not a directory"},
        // The empty directory is not carried, so the unpacked tree has no way through it.
        {"through-empty", "'empty' is not in the tree"},
        {"loop-a", "too many levels of symbolic links"},
        {"bin/app/", "--main names a directory, not a file"},
        {"bin/app/.", "--main names a directory, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main);
        if (c.refusal == nullptr) {
            TreeScan scan = scan_tree(tree, c.main);
            // The name given as main stays the first entry even when it is a link; the file it
            // leads to does not take its place.
            EXPECT_EQ(scan.entries[0].name, c.main);
            continue;
        }
        try {
            scan_tree(tree, c.main);
            ADD_FAILURE() << "accepted";
        } catch (const PackError& error) {
            EXPECT_NE(error.reason().find(c.refusal), std::string::npos) << error.reason();
        }
    }
}

TEST(BlobWriterTest, EmptyDirectoriesAreReportedAndNotCarried) {
    TempDir scratch;
    std::string tree = scratch / "tree";
    write_file(tree + "/app", "x", 0755);
    make_dirs(tree + "/empty");
    make_dirs(tree + "/nested/inner");
    write_file(tree + "/full/f", "f", 0644);

    TreeScan scan = scan_tree(tree, "app");
    std::vector<std::string> reported = scan.empty_directories;
    // Sorted here so that the test does not depend on the order in which the scan meets
    // directories.
    std::sort(reported.begin(), reported.end());
    // Only "nested/inner" is reported and not "nested", which does hold a directory. The reported
    // paths begin with the tree's path, unlike entry names, which are relative to the tree.
    EXPECT_EQ(reported, (std::vector<std::string>{tree + "/empty", tree + "/nested/inner"}));
    ASSERT_EQ(scan.entries.size(), 2u);
    EXPECT_EQ(scan.entries[1].name, "full/f");
}

TEST(BlobWriterTest, NamesAndTargetsUpTo1023BytesAreAccepted) {
    TempDir scratch;
    struct Case {
        size_t name_length;
        size_t target_length;
        const char* refusal; // nullptr when accepted
    };
    // Both limits are tried on a link, one length at its limit or one byte above it while the
    // other is short. The targets do not exist, which is no obstacle for an entry other than the
    // main one.
    const Case cases[] = {
        {1023, 1, nullptr},
        {1024, 1, "the name is 1024 bytes long"},
        {5, 1023, nullptr},
        {5, 1024, "the link target is 1024 bytes long"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name_length << " " << c.target_length);
        // Each row gets a tree of its own, so the scan finds only "app" and the link of that row.
        std::string tree = scratch / ("tree" + std::to_string(row++));
        write_file(tree + "/app", "x", 0755);
        std::string name = path_of_length(c.name_length);
        std::string target(c.target_length, 't');
        make_link(target, tree + "/" + name);
        if (c.refusal == nullptr) {
            TreeScan scan = scan_tree(tree, "app");
            ASSERT_EQ(scan.entries.size(), 2u);
            EXPECT_EQ(scan.entries[1].name, name);
            EXPECT_EQ(scan.entries[1].target, target);
            continue;
        }
        try {
            scan_tree(tree, "app");
            ADD_FAILURE() << "accepted";
        } catch (const PackError& error) {
            // The error must name the full path on disk, not the name relative to the tree.
            EXPECT_EQ(error.file(), tree + "/" + name);
            EXPECT_NE(error.reason().find(c.refusal), std::string::npos) << error.reason();
        }
    }
}

TEST(BlobWriterTest, LargeFilesStreamThroughIntact) {
    TempDir scratch;
    std::string tree = scratch / "tree";
    // Sizes around and across the write buffer, behind an odd-length first entry.
    std::mt19937 random(7);
    std::vector<std::string> contents;
    for (size_t size : {(3u << 20) + 17, (1u << 20) - 1, 1u << 20, 5u}) {
        std::string data(size, '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        contents.push_back(data);
    }
    write_file(tree + "/a", "odd", 0755);
    for (size_t i = 0; i < contents.size(); i++)
        write_file(tree + "/f" + std::to_string(i), contents[i], 0644);

    std::string bytes = blob_of(scratch, tree, "a");
    Blob blob = parse_blob(as_bytes(bytes));
    ASSERT_EQ(blob.entries.size(), contents.size() + 1);
    for (size_t i = 0; i < contents.size(); i++) {
        // Index 0 is the main entry "a"; "f0" to "f3" follow in sorted order, which is also the
        // order of contents.
        const Entry& entry = blob.entries[i + 1];
        SCOPED_TRACE(entry.name);
        ASSERT_EQ(entry.size, contents[i].size());
        // Adds 10 for the NUL, the flags byte and the 8-byte size. The comparison is wrapped in
        // EXPECT_TRUE so that a failure does not print megabytes of binary data.
        EXPECT_TRUE(bytes.compare(entry.offset + entry.name.size() + 10, entry.size, contents[i]) ==
                    0);
    }
}

TEST(BlobWriterTest, SameTreeGivesSameBytes) {
    TempDir scratch;
    std::string first = scratch / "first";
    std::string second = scratch / "second";
    // The same content, made in opposite orders, with other permission bits than the
    // owner-execute bit and other times.
    write_file(first + "/app", "main", 0755);
    write_file(first + "/lib/a.so", "aa", 0755);
    write_file(first + "/share/b.txt", "bb", 0644);
    make_link("a.so", first + "/lib/a.so.1");

    make_link("a.so", second + "/lib/a.so.1");
    write_file(second + "/share/b.txt", "bb", 0600);
    write_file(second + "/lib/a.so", "aa", 0700);
    write_file(second + "/app", "main", 0744);
    // The two elements are access and modification time, in seconds and nanoseconds since the
    // epoch. Setting them far back makes the times differ for certain, even if both trees are made
    // within one clock tick.
    struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (second + "/app").c_str(), old_times, 0), 0);

    EXPECT_EQ(blob_of(scratch, first, "app"), blob_of(scratch, second, "app"));
}

TEST(BlobWriterTest, FailedWriteNamesTheOutput) {
    TempDir scratch;
    std::string tree = scratch / "tree";
    // With 3 MiB of data the error has to be noticed while the file content is being streamed, or
    // at the latest when the rest is written out.
    write_file(tree + "/app", std::string(3 << 20, 'x'), 0755);
    TreeScan scan = scan_tree(tree, "app");
    // On Linux, writes to /dev/full fail with ENOSPC, which gives a full disk without filling one.
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full to write to";
    try {
        // The last argument need not be a real path here: writing goes through the descriptor, and
        // the name is expected back in the error.
        write_tree_blob(scan.entries, RawFormat(), fd, "the-output");
        ADD_FAILURE() << "the write to /dev/full succeeded";
    } catch (const PackError& error) {
        EXPECT_EQ(error.file(), "the-output");
        EXPECT_EQ(error.reason(), error_text(ENOSPC));
    }
    close(fd);
}

} // namespace
