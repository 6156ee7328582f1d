/*
 * Exercises the unpacking road from payload check to files on disk, with blobs built in memory and
 * unpacked below a temporary directory. check_payload goes through the entries first and fills a
 * summary, make_unpack_directory then creates and locks the target and hands back its descriptor,
 * and unpack_payload writes the entries through that. Tests that care about messages and exit
 * codes run the three steps in a child process through the fixture's unpack() and afterwards
 * inspect what it left on disk. The others call the functions directly and compare return values,
 * errno, modes and locks.
 */
#include "payload/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/blob_builder.h"
#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class UnpackTest : public testing::Test {
  protected:
    // Checks and unpacks as the launcher's road does, in a child process (the unpacker's
    // messages are matched there); the child ends with 0 when every entry was written,
    // with 2 and the road's message when the check refused the payload or the directory
    // could not be made, with 2 when unpack_payload gave up, and by SIGABRT for a path
    // that would not fit.
    static void unpack(const std::string& blob, const std::string& directory) {
        EntryCursor entries = entries_of(blob);
        PayloadSummary summary;
        // The directory's length goes in because the limit applies to the whole entry path, not to
        // the name alone. The check must precede make_unpack_directory, so that a refused payload
        // leaves not even an empty directory.
        PayloadCheck check = check_payload(entries, directory.size(), summary);
        if (check == PayloadCheck::path_too_long)
            abort();
        if (check == PayloadCheck::malformed) {
            fputs("Error, attached data is malformed.\n", stderr);
            exit(2);
        }
        // An empty payload succeeds without a directory. This has to come before the message
        // below, which prints first_name: that is null when there are no entries.
        if (summary.entries == 0)
            exit(0);
        int fd = make_unpack_directory(directory.c_str());
        if (fd < 0) {
            // The message names the first entry's path although it is the directory that could not
            // be made, so tests of this failure expect '/main' after the target.
            fprintf(stderr, "Error, failed to open '%s/%s' for writing.\n", directory.c_str(),
                    summary.first_name);
            exit(2);
        }
        UnpackResult result =
            unpack_payload({directory.c_str(), fd, false, nullptr}, entries, nullptr);
        exit(result == UnpackResult::unpacked ? 0 : 2);
    }

    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // lstat reports on a link itself, not on its target. The mask drops the file type but keeps
    // the set-id and sticky bits beside the permissions.
    static mode_t mode_of(const fs::path& path) {
        struct stat status;
        EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }

    // Must stay declared before root, which is initialised from its path.
    TempDir scratch;
    const fs::path root{scratch.path()};
};

TEST_F(UnpackTest, WritesFilesLinksAndDirectories) {
    std::string big(65536, '\0');
    // The pattern starts 3, 10, 17 and, 7 being odd, runs through all 256 byte values before it
    // repeats, so lost or shifted data shows unless the shift is a multiple of 256.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7 + 3);
    // Later entries win over earlier ones of the same name: a link takes the place of a file, and
    // the 6 bytes of "second" must leave no tail of the 21 bytes before them. Flags 0x03 must
    // still give a link, while 0xFD, which lacks only bit 0x02, gives a file with execute rights.
    Blob blob;
    blob.file("main", "#!/bin/sh\n", ENTRY_EXECUTABLE)
        .file("empty", "")
        .file("one", "1")
        .file("x/y/z/f32768", big.substr(0, 32768))
        .file("x/y/z/f32769", big.substr(0, 32769))
        .file("x/y/f65536", big)
        .file("x/empty_exec", "", ENTRY_EXECUTABLE)
        .file("odd", "all other flag bits", 0xFD)
        .file("replaced", "file first")
        .link("replaced", "main")
        .link("dangling", "does/not/exist")
        .link("both_bits", "one", 0x03)
        .file("rewritten", "first content, longer")
        .file("rewritten", "second");
    // The parent has to exist beforehand, since make_unpack_directory makes only the last
    // component.
    fs::create_directory(root / "a");
    fs::path target = root / "a" / "unpack";

    // Set here, the umask is inherited by the child that unpacks, and the modes expected below
    // depend on it: 0666 without 022 is 0644.
    umask(022);
    EXPECT_EXIT(unpack(blob.finish(), target), testing::ExitedWithCode(0), "");

    EXPECT_EQ(read(target / "main"), "#!/bin/sh\n");
    EXPECT_EQ(read(target / "empty"), "");
    EXPECT_EQ(read(target / "one"), "1");
    EXPECT_EQ(read(target / "x/y/z/f32768"), big.substr(0, 32768));
    EXPECT_EQ(read(target / "x/y/z/f32769"), big.substr(0, 32769));
    EXPECT_EQ(read(target / "x/y/f65536"), big);
    EXPECT_EQ(read(target / "odd"), "all other flag bits");
    EXPECT_EQ(read(target / "rewritten"), "second");
    EXPECT_EQ(fs::read_symlink(target / "replaced"), "main");
    EXPECT_EQ(fs::read_symlink(target / "dangling"), "does/not/exist");
    EXPECT_EQ(fs::read_symlink(target / "both_bits"), "one");

    EXPECT_EQ(mode_of(target / "main"), 0745u);
    EXPECT_EQ(mode_of(target / "x/empty_exec"), 0745u);
    EXPECT_EQ(mode_of(target / "odd"), 0745u);
    EXPECT_EQ(mode_of(target / "one"), 0644u);
    // Only the unpack directory itself carries the mark; directories made for entries inside it
    // have plain 0700.
    EXPECT_EQ(mode_of(target), 0700u | LIVE_RUN_MARK);
    for (const char* directory : {"x", "x/y", "x/y/z"})
        EXPECT_EQ(mode_of(target / directory), 0700u) << directory;
}

// The owner gains execute and the group does not. In these cases others gain it exactly when the
// group can read: umask 027 leaves 0640 of 0666 and gives 0741, while 077 leaves 0600 and gives
// 0700.
TEST_F(UnpackTest, ExecuteRuleFollowsTheUmask) {
    struct Case {
        mode_t umask_value;
        mode_t mode;
    } cases[] = {{022, 0745}, {027, 0741}, {002, 0765}, {007, 0761}, {077, 0700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask_value);
        // The number is written in decimal, so the directory for umask 022 is called "18", as is
        // its trace.
        fs::path target = root / std::to_string(c.umask_value);
        EXPECT_EXIT(
            {
                umask(c.umask_value);
                unpack(Blob().file("tool", "x", ENTRY_EXECUTABLE).finish(), target);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(mode_of(target / "tool"), c.mode);
    }
}

TEST_F(UnpackTest, FirstEntryIsTheProgramWhateverItsKindAndAnEmptyPayloadHasNone) {
    std::string blob = Blob().link("start", "elsewhere").file("start2", "x").finish();
    PayloadSummary summary;
    ASSERT_EQ(check_payload(entries_of(blob), 10, summary), PayloadCheck::fits);
    EXPECT_STREQ(summary.first_name, "start");
    EXPECT_EQ(summary.entries, 2u);
    // Each name counts with one byte more than its length, (5 + 1) + (6 + 1) = 13, whereas
    // longest_name is the bare length.
    EXPECT_EQ(summary.name_bytes, 13u);
    EXPECT_EQ(summary.longest_name, 6u);
    std::string empty = Blob().finish();
    // The summary still holds the figures of the first blob, so this also shows that the check
    // resets them.
    ASSERT_EQ(check_payload(entries_of(empty), 10, summary), PayloadCheck::fits);
    EXPECT_EQ(summary.entries, 0u);
    EXPECT_EQ(summary.first_name, nullptr);
}

// The unpacker asks before every entry and before the end marker whether to stop, and
// stops there with nothing more written.
TEST_F(UnpackTest, StopIsAskedBeforeEveryEntryAndTheEndMarker) {
    // Static, so that the stop function can use them without a capture.
    static int calls;
    static int stop_at;
    std::string blob = Blob().file("a", "1").link("b", "a").file("c/d", "2").finish();
    for (int at : {0, 2, 3, 4}) {
        SCOPED_TRACE(at);
        calls = 0;
        stop_at = at;
        fs::path target = root / ("u" + std::to_string(at));
        int fd = make_unpack_directory(target.c_str());
        ASSERT_GE(fd, 0);
        UnpackResult result =
            unpack_payload({target.c_str(), fd, false, [] { return calls++ == stop_at; }},
                           entries_of(blob), nullptr);
        close(fd);
        // Three entries make four questions, numbered from 0. With at = 2, "a" and "b" are written
        // and "c/d" is not; with at = 3 every entry is written, yet the stop before the end marker
        // still counts as interrupted; with at = 4 no question is answered with yes.
        EXPECT_EQ(result, at < 4 ? UnpackResult::interrupted : UnpackResult::unpacked);
        EXPECT_EQ(calls, at < 4 ? at + 1 : 4);
        EXPECT_EQ(fs::exists(target / "a"), at >= 1);
        EXPECT_EQ(fs::exists(target / "c/d"), at >= 3);
    }
}

TEST_F(UnpackTest, ManyDirectoriesAreAllMadeBeyondTheCacheCapacity) {
    Blob blob;
    blob.file("main", "m");
    // More directories than the cache can hold at once, so a revisited one may have to be found on
    // disk again, and its being there already must not fail the entry.
    const int directories = DIRECTORY_CACHE_CAPACITY + 100;
    for (int i = 0; i < directories; i++)
        blob.file("d" + std::to_string(i) + "/f", "x");
    // The first directories are revisited after the cache is full.
    blob.file("d0/g", "y").file("d" + std::to_string(directories - 1) + "/g", "z");
    fs::path target = root / "u";
    EXPECT_EXIT(unpack(blob.finish(), target), testing::ExitedWithCode(0), "");
    for (int i = 0; i < directories; i++)
        ASSERT_TRUE(fs::is_regular_file(target / ("d" + std::to_string(i)) / "f")) << i;
    EXPECT_EQ(read(target / "d0/g"), "y");
    EXPECT_EQ(read(target / ("d" + std::to_string(directories - 1)) / "g"), "z");
}

TEST_F(UnpackTest, ExistingUnpackDirectoryIsNeverWrittenInto) {
    fs::path target = root / "planted";
    fs::create_directory(target);
    EXPECT_EXIT(unpack(Blob().file("main", "x").finish(), target), testing::ExitedWithCode(2),
                "^Error, failed to open '" + target.string() + "/main' for writing.\n$");
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(UnpackTest, EntryBelowARegularFileFailsToOpen) {
    fs::path target = root / "u";
    // The check lets this blob through, as both names are well formed; the failure comes only when
    // the second entry is opened. What was written before it stays in place.
    EXPECT_EXIT(unpack(Blob().file("main", "x").file("main/inner", "y").finish(), target),
                testing::ExitedWithCode(2),
                "^Error, failed to open '" + target.string() + "/main/inner' for writing.\n$");
    EXPECT_EQ(read(target / "main"), "x");
}

// The entry path (unpack directory, '/', name) may be 4095 bytes long, not 4096. Names
// are at most 1023 bytes, so the unpack directory itself is deep.
TEST_F(UnpackTest, EntryPathOf4095BytesPassesAnd4096Stops) {
    std::string directory = root.string();
    // Stops at 3089 to 3339 bytes when root is shorter than that. With "/pass" added, 1000 down to
    // 750 bytes are left for the name, which is below ENTRY_NAME_SIZE.
    while (directory.size() < 4095 - 1 - 1000 - 5)
        directory += "/" + std::string(250, 'd');
    fs::create_directories(directory);
    fs::path passing = directory + "/pass";
    // Has the same length as passing, so one more byte in the name makes exactly 4096.
    fs::path stopping = directory + "/stop";
    size_t name_length = 4095 - passing.string().size() - 1;
    ASSERT_LT(name_length, ENTRY_NAME_SIZE);

    std::string name;
    // Splits the name so that no component exceeds the usual 255 bytes of a file name. A length of
    // 1000 gives three parts of 254 bytes with their slashes and a last one of 235; the last is
    // never empty.
    while (name_length - name.size() > 255)
        name += std::string(254, 'p') + "/";
    name += std::string(name_length - name.size(), 'n');
    EXPECT_EXIT(unpack(Blob().file(name, "ok").finish(), passing), testing::ExitedWithCode(0), "");
    EXPECT_EQ(read(passing / name), "ok");

    // Found by the check before anything is written, also behind an entry that fits.
    EXPECT_EXIT(unpack(Blob().file("main", "m").file(name + "n", "no").finish(), stopping),
                testing::KilledBySignal(SIGABRT), "");
    EXPECT_FALSE(fs::exists(stopping));
}

TEST_F(UnpackTest, NamesThatWouldLeaveTheUnpackDirectoryAreMalformed) {
    struct Case {
        const char* name;
        bool malformed;
    };
    // A name is malformed when any component is empty, "." or "..". A leading, doubled or trailing
    // slash makes an empty component; dots within a longer component are fine.
    const Case cases[] = {
        {"/etc/absolute", true},
        {"a//b", true},
        {"a/", true},
        {".", true},
        {"..", true},
        {"./a", true},
        {"a/./b", true},
        {"../up", true},
        {"a/../b", true},
        {"a/..", true},
        {"...", false},
        {"..a/.b", false},
        {"a..b/c.", false},
        {".hidden", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = root / std::to_string(++index);
        for (bool as_link : {false, true}) {
            Blob blob;
            blob.file("main", "m");
            if (as_link)
                blob.link(c.name, "main");
            else
                blob.file(c.name, "data");
            // The first entry is valid: nothing at all is written for a blob that
            // holds a bad name anywhere.
            if (c.malformed) {
                EXPECT_EXIT(unpack(blob.finish(), target), testing::ExitedWithCode(2),
                            "^Error, attached data is malformed.\n$");
                EXPECT_FALSE(fs::exists(target));
            } else {
                EXPECT_EXIT(unpack(blob.finish(), target), testing::ExitedWithCode(0), "");
                // symlink_status does not follow the link: "..a/.b" pointing to "main" would
                // resolve to "..a/main", which does not exist.
                EXPECT_TRUE(fs::exists(fs::symlink_status(target / c.name)));
                // The second pass, with a link, uses the same target, which must not exist by
                // then.
                fs::remove_all(target);
            }
        }
    }
}

// The rules for names do not apply to link targets: "a//./b/" would be malformed as a name but is
// accepted here.
TEST_F(UnpackTest, LinkTargetsAreTakenVerbatim) {
    fs::path target = root / "u";
    EXPECT_EXIT(unpack(Blob()
                           .file("main", "m")
                           .link("up", "../../outside")
                           .link("absolute", "/etc/passwd")
                           .link("odd", "a//./b/")
                           .finish(),
                       target),
                testing::ExitedWithCode(0), "");
    EXPECT_EQ(fs::read_symlink(target / "up"), "../../outside");
    EXPECT_EQ(fs::read_symlink(target / "absolute"), "/etc/passwd");
    EXPECT_EQ(fs::read_symlink(target / "odd"), "a//./b/");
}

// The unpack directory must be new: one that exists (planted in a shared temporary
// directory, say) is never taken, also not through a link.
TEST_F(UnpackTest, UnpackDirectoryIsMadeNewOrNotAtAll) {
    fs::create_directory(root / "planted");
    fs::create_symlink(root / "planted", root / "link");
    for (const char* name : {"planted", "link"}) {
        SCOPED_TRACE(name);
        // Cleared so that a value left by an earlier call cannot satisfy the comparison.
        errno = 0;
        EXPECT_EQ(make_unpack_directory((root / name).c_str()), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    int fd = make_unpack_directory((root / "new").c_str());
    ASSERT_GE(fd, 0);
    close(fd);
    // Read after the close: unlike the lock, the mark stays on the directory.
    EXPECT_EQ(mode_of(root / "new"), 0700u | LIVE_RUN_MARK);
}

// Nothing above the unpack directory is made: a missing parent, or one that is a file,
// fails the call with nothing left behind.
TEST_F(UnpackTest, UnpackDirectoryNeedsAnExistingParent) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is used as a parent.
    std::ofstream(root / "file") << "a file";
    struct Case {
        const char* path;
        int error;
    };
    const Case cases[] = {
        {"missing/new", ENOENT}, {"missing/below/new", ENOENT}, {"file/new", ENOTDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(make_unpack_directory((root / c.path).c_str()), -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_FALSE(fs::exists(root / "missing"));
}

// The directory is locked while its descriptor is open, and the lock goes with the
// descriptor: what a reclaiming run tells a live run from a dead one by.
TEST_F(UnpackTest, UnpackDirectoryIsLockedWhileItsDescriptorIsOpen) {
    fs::path path = root / "locked";
    int fd = make_unpack_directory(path.c_str());
    ASSERT_GE(fd, 0);
    // A separate open is needed because flock locks belong to the open file description; a dup of
    // fd would share the lock and not conflict. LOCK_NB makes the conflict an error instead of a
    // wait.
    int other = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(other, 0);
    errno = 0;
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(fd);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

} // namespace
