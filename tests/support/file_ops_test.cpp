/*
 * Exercises the stdio and path helpers on real files, from opening and exact transfers through
 * size and mode queries to copying, deleting and renaming. Tests that need files make them in a
 * TempDir of their own with write_file, call the helper, then check the outcome through read_file,
 * stat or std::filesystem. Failure is a false, null or -1 return, often followed by a look at
 * last_error(). Where permission bits matter, the test fixes the umask or sets the mode with chmod
 * first.
 */
#include "support/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/temp_dir.h"
#include "support/environment.h"

namespace fs = std::filesystem;

namespace {

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
  public:
    // umask() sets the new mask and returns the previous one, so this one call both applies the
    // mask and saves what to restore. The mask belongs to the whole process, so leaving it changed
    // would alter the files made by later tests.
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() {
        umask(old_);
    }

  private:
    mode_t old_;
};

// Follows links, as stat does, and keeps the low twelve mode bits, which include setuid, setgid
// and sticky. A failed stat gives all ones, a value that no masked mode can equal.
mode_t permission_bits(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return static_cast<mode_t>(-1);
    return status.st_mode & 07777;
}

// The fixed seed yields the same bytes in each run, so a failing copy can be repeated with
// identical content.
std::string random_bytes(std::size_t count) {
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(generator() & 0xff);
    return bytes;
}

TEST(OpenForWritingTest, CreatesWithUmaskAppliedOrTruncates) {
    TempDir dir;
    // Mask 027 takes away group write and everything for others: a request for 0666 leaves 0666 &
    // ~027 = 0640.
    ScopedUmask mask(027);
    std::string path = dir / "out";
    FILE* created = open_for_writing(path.c_str());
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(write_exactly(created, "0123456789", 10));
    EXPECT_TRUE(close_file(created));
    EXPECT_EQ(permission_bits(path), 0640u);
    EXPECT_EQ(read_file(path), "0123456789");

    // A file created under mask 027 can't give others read access, so finding 0604 after the
    // second open shows that the existing file was truncated in place and not replaced.
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    FILE* truncated = open_for_writing(path.c_str());
    ASSERT_NE(truncated, nullptr);
    EXPECT_TRUE(close_file(truncated));
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(permission_bits(path), 0604u);

    EXPECT_EQ(open_for_writing((dir / "missing/out").c_str()), nullptr);
    EXPECT_EQ(last_error(), ENOENT);
}

TEST(OpenForReadingTest, OpensExistingFilesOnly) {
    TempDir dir;
    write_file(dir / "in", "abc");
    FILE* stream = open_for_reading((dir / "in").c_str());
    ASSERT_NE(stream, nullptr);
    char buffer[3];
    EXPECT_TRUE(read_exactly(stream, buffer, 3));
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_TRUE(close_file(stream));
    EXPECT_EQ(open_for_reading((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(last_error(), ENOENT);
}

TEST(ReadExactlyTest, IsTrueOnlyWhenEveryByteArrives) {
    TempDir dir;
    std::string path = dir / "ten";
    write_file(path, "0123456789");
    FILE* stream = open_for_reading(path.c_str());
    ASSERT_NE(stream, nullptr);
    char buffer[16] = {};
    EXPECT_TRUE(read_exactly(stream, buffer, 0));
    EXPECT_TRUE(read_exactly(stream, buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Four of the ten bytes are gone by now. The short read uses up the remaining six, which is
    // why the request for a single byte after it fails as well.
    EXPECT_FALSE(read_exactly(stream, buffer, 7)) << "only six bytes are left";
    EXPECT_FALSE(read_exactly(stream, buffer, 1)) << "at the end of the file";
    EXPECT_TRUE(read_exactly(stream, buffer, 0)) << "a count of 0 even at the end";
    EXPECT_TRUE(close_file(stream));
}

TEST(WriteExactlyTest, IsFalseOnAStreamThatCannotWrite) {
    TempDir dir;
    std::string path = dir / "in";
    write_file(path, "abc");
    FILE* stream = open_for_reading(path.c_str());
    ASSERT_NE(stream, nullptr);
    // The stream is open for reading, so the write must be refused. The content check after the
    // close shows that none of it reached the file.
    EXPECT_FALSE(write_exactly(stream, "xyz", 3));
    close_file(stream);
    EXPECT_EQ(read_file(path), "abc");
}

TEST(CloseFileTest, IsFalseWhenTheFinalFlushFails) {
    // This device accepts the open but answers writes with ENOSPC, a full disk on demand.
    FILE* stream = open_for_writing("/dev/full");
    if (stream == nullptr)
        GTEST_SKIP() << "/dev/full is not available";
    // The bytes wait in the stream's buffer, so the failure comes at the close.
    EXPECT_TRUE(write_exactly(stream, "abc", 3));
    EXPECT_FALSE(close_file(stream));
    EXPECT_EQ(last_error(), ENOSPC);
}

TEST(GetFileSizeTest, GivesTheSizeAndLeavesTheStreamAtItsStart) {
    TempDir dir;
    std::string path = dir / "ten";
    write_file(path, "0123456789");
    FILE* stream = open_for_reading(path.c_str());
    ASSERT_NE(stream, nullptr);
    char buffer[3];
    // Moves the stream off its start before the size is asked. The next byte read must then be
    // '0'; a helper that put the old position back would give '3'.
    ASSERT_TRUE(read_exactly(stream, buffer, 3));
    EXPECT_EQ(get_file_size(stream), 10);
    ASSERT_TRUE(read_exactly(stream, buffer, 1));
    EXPECT_EQ(buffer[0], '0');
    EXPECT_TRUE(close_file(stream));

    write_file(path, "");
    stream = open_for_reading(path.c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(get_file_size(stream), 0);
    EXPECT_TRUE(close_file(stream));
}

TEST(GetFileSizeTest, IsMinusOneForAStreamThatCannotSeek) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The stream takes over ends[0], so fclose releases that end and just ends[1] needs a close of
    // its own.
    FILE* stream = fdopen(ends[0], "rb");
    ASSERT_NE(stream, nullptr);
    // A pipe has no position, so seeking in it fails with ESPIPE.
    EXPECT_EQ(get_file_size(stream), -1);
    EXPECT_EQ(last_error(), ESPIPE);
    fclose(stream);
    close(ends[1]);
}

TEST(GetFileModeTest, GivesTypeAndPermissionsFollowingLinks) {
    TempDir dir;
    std::string file = dir / "file";
    write_file(file, "x");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    fs::create_symlink(file, dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    struct Case {
        const char* name;
        std::string path;
        int expected;
    };
    // The expected values carry the file type as well as the permissions: the regular file is
    // S_IFREG | 0640, which is 0100640. The link rows expect the target's type, not S_IFLNK. The
    // directory row reads its bits at run time because TempDir chooses them.
    const Case cases[] = {
        {"file", file, S_IFREG | 0640},
        {"link to the file", dir / "link", S_IFREG | 0640},
        {"directory", dir.path(), static_cast<int>(S_IFDIR | permission_bits(dir.path()))},
        {"missing", dir / "missing", -1},
        {"dangling link", dir / "dangling", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_file_mode(c.path.c_str()), c.expected);
    }
}

TEST(IsOwnerExecutableTest, LooksAtTheOwnerBitOfTheTarget) {
    TempDir dir;
    struct File {
        const char* name;
        mode_t mode;
    };
    // The modes tell the owner's execute bit from the other two: 0670 and 0607 let the group or
    // others execute but not the owner, and must give false, while 0100 has the owner bit alone
    // and must give true.
    const File files[] = {{"owner", 0700}, {"owner_only_x", 0100}, {"all", 0755},
                          {"group", 0670}, {"others", 0607},       {"none", 0644}};
    for (const File& f : files) {
        write_file(dir / f.name, "#!/bin/sh\n");
        // Comes after the write, because mode 0100 would deny an ordinary user the open for
        // writing.
        ASSERT_EQ(chmod((dir / f.name).c_str(), f.mode), 0);
    }
    fs::create_symlink(dir / "all", dir / "link_to_all");
    fs::create_symlink(dir / "none", dir / "link_to_none");
    fs::create_symlink(dir / "missing", dir / "dangling");
    struct Case {
        const char* name;
        bool expected;
    };
    const Case cases[] = {{"owner", true},       {"owner_only_x", true},  {"all", true},
                          {"group", false},      {"others", false},       {"none", false},
                          {"link_to_all", true}, {"link_to_none", false}, {"dangling", false},
                          {"missing", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_owner_executable((dir / c.name).c_str()), c.expected);
    }
}

TEST(CopyFileTest, OntoAnExistingTargetTruncatesAndKeepsItsPermissions) {
    TempDir dir;
    write_file(dir / "source", "new");
    write_file(dir / "target", "old and longer content");
    // Differs from the 0755 passed to copy_file, so the check can tell whether the mode argument
    // was applied to a target that already exists. The old text has 22 bytes against 3 new ones,
    // so a missing truncation would leave a visible tail.
    ASSERT_EQ(chmod((dir / "target").c_str(), 0604), 0);
    EXPECT_TRUE(copy_file((dir / "source").c_str(), (dir / "target").c_str(), 0755));
    EXPECT_EQ(read_file(dir / "target"), "new");
    EXPECT_EQ(permission_bits(dir / "target"), 0604u);
}

TEST(CopyFileTest, ANewTargetGetsTheModeLessTheUmask) {
    TempDir dir;
    const std::string content = random_bytes(300000);
    write_file(dir / "source", content);
    struct Case {
        mode_t umask_value;
        mode_t mode;
        mode_t expected;
    };
    // Expected is mode & ~umask: 0777 under 027 loses group write and all of others and gives
    // 0750, and 0644 under 077 keeps just the owner's 0600.
    const Case cases[] = {{022, 0755, 0755}, {027, 0777, 0750}, {0, 0600, 0600}, {077, 0644, 0600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::oct << "umask " << c.umask_value << " mode " << c.mode);
        std::string target = dir / "target";
        // A target left from the previous round would keep its old permissions, and this round's
        // mode would go untested. Removing a path that doesn't exist is not an error, so the first
        // round passes too.
        fs::remove(target);
        // Lives inside the loop body, so the old mask is back before the next round begins.
        ScopedUmask mask(c.umask_value);
        EXPECT_TRUE(copy_file((dir / "source").c_str(), target.c_str(), c.mode));
        EXPECT_EQ(permission_bits(target), c.expected);
        EXPECT_EQ(read_file(target), content);
    }
}

TEST(CopyFileTest, AnEmptySourceGivesAnEmptyTarget) {
    TempDir dir;
    // With no bytes to move, the copy must still truncate an existing target and create a new one.
    write_file(dir / "source", "");
    write_file(dir / "target", "old");
    EXPECT_TRUE(copy_file((dir / "source").c_str(), (dir / "target").c_str(), 0644));
    EXPECT_EQ(read_file(dir / "target"), "");
    EXPECT_TRUE(copy_file((dir / "source").c_str(), (dir / "new").c_str(), 0644));
    EXPECT_TRUE(fs::exists(dir / "new"));
    EXPECT_EQ(fs::file_size(dir / "new"), 0u);
}

TEST(CopyFileTest, FailsWithoutASourceOrATarget) {
    TempDir dir;
    write_file(dir / "source", "abc");
    // The source has to be opened before the target: the other order would leave an empty target
    // behind when the source is missing.
    EXPECT_FALSE(copy_file((dir / "missing").c_str(), (dir / "target").c_str(), 0644));
    EXPECT_EQ(last_error(), ENOENT);
    EXPECT_FALSE(fs::exists(dir / "target")) << "no target without a source";
    EXPECT_FALSE(copy_file((dir / "source").c_str(), (dir / "missing/target").c_str(), 0644));
    EXPECT_EQ(last_error(), ENOENT);
}

TEST(CopyFileTest, AFailedTransferIsFalseAndLeavesTheTarget) {
    TempDir dir;
    fs::create_directory(dir / "source_dir");
    write_file(dir / "source_dir/inside", "make the directory's size non-zero");
    write_file(dir / "target", "old");
    struct stat status;
    ASSERT_EQ(stat((dir / "source_dir").c_str(), &status), 0);
    if (status.st_size == 0)
        GTEST_SKIP() << "directories have size 0 here, so there would be nothing to transfer";
    // A directory opens for reading, but no transfer can read from it.
    EXPECT_FALSE(copy_file((dir / "source_dir").c_str(), (dir / "target").c_str(), 0644));
    EXPECT_TRUE(fs::exists(dir / "target"));
    EXPECT_EQ(fs::file_size(dir / "target"), 0u) << "the target was truncated and stays";
}

TEST(CopyFileTest, ContinuesAfterShortTransfersUntilTheWholeSourceHasMoved) {
    TempDir dir;
    // A pipe takes at most its free room in one transfer, so a source much larger than
    // the pipe moves in many short transfers.
    const std::string content = random_bytes(4u << 20);
    write_file(dir / "source", content);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string received;
    // The reader has to run alongside the copy, which would otherwise block for good once the pipe
    // is full. The thread alone touches received until join, so the string needs no lock.
    std::thread reader([&] {
        char chunk[65536];
        for (;;) {
            ssize_t got = read(ends[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            received.append(chunk, static_cast<std::size_t>(got));
        }
    });
    // copy_file takes a path, not a descriptor. Opening this /proc entry gives it a descriptor of
    // its own for the pipe's write end, so ends[1] stays open and is still the test's to close.
    std::string target = "/proc/self/fd/" + std::to_string(ends[1]);
    bool copied = copy_file((dir / "source").c_str(), target.c_str(), 0644);
    // The order matters: read reports the end only when no write end is open, so joining before
    // this close would hang. The read end goes last because the thread uses it until it finishes.
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_TRUE(copied);
    EXPECT_EQ(received.size(), content.size());
    // Compares inside EXPECT_TRUE so that a mismatch doesn't print megabytes of random bytes.
    EXPECT_TRUE(received == content);
}

TEST(DeleteFileTest, UnlinksAndFailsForAMissingPath) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_TRUE(delete_file((dir / "link").c_str()));
    // symlink_status looks at the link itself, whereas exists on the plain path would follow it to
    // the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "file")) << "a link goes, not its target";
    EXPECT_TRUE(delete_file((dir / "file").c_str()));
    EXPECT_FALSE(fs::exists(dir / "file"));
    EXPECT_FALSE(delete_file((dir / "file").c_str()));
    EXPECT_EQ(last_error(), ENOENT);
}

TEST(RenameFileTest, ReplacesAnExistingTargetAndFailsForAMissingSource) {
    TempDir dir;
    write_file(dir / "old", "content");
    write_file(dir / "new", "to be replaced");
    EXPECT_TRUE(rename_file((dir / "old").c_str(), (dir / "new").c_str()));
    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_EQ(read_file(dir / "new"), "content");
    // The first rename has taken "old" away, so the same source path now stands for a missing
    // file.
    EXPECT_FALSE(rename_file((dir / "old").c_str(), (dir / "other").c_str()));
    EXPECT_EQ(last_error(), ENOENT);
    EXPECT_FALSE(fs::exists(dir / "other"));
}

} // namespace
