#include "payload/parallel_unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/blob_builder.h"
#include "common/temp_dir.h"
#include "support/threads.h"

namespace {

namespace fs = std::filesystem;

// A blob in a private mapping of a file, as the launcher's own blob is: the unpackers give
// its pages back once written, which an anonymous copy would not survive.
class MappedBlob {
  public:
    MappedBlob(const std::string& bytes, const fs::path& file) : size_(bytes.size()) {
        std::ofstream(file, std::ios::binary) << bytes;
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        begin_ = mapped == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(mapped);
    }
    ~MappedBlob() {
        if (begin_ != nullptr)
            munmap(const_cast<unsigned char*>(begin_), size_);
    }
    MappedBlob(const MappedBlob&) = delete;
    MappedBlob& operator=(const MappedBlob&) = delete;

    EntryCursor entries() const {
        return start_entries(begin_, begin_ + 3, begin_ + size_, true, 0);
    }

  private:
    size_t size_;
    const unsigned char* begin_;
};

// Each object below root by its relative name: 'd', 'f' or 'l', the mode, and a digest of
// a file's content or a link's target.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status;
        lstat(entry.path().c_str(), &status);
        std::string what = std::to_string(status.st_mode & 07777) + " ";
        if (S_ISLNK(status.st_mode)) {
            what = "l " + fs::read_symlink(entry.path()).string();
        } else if (S_ISDIR(status.st_mode)) {
            what = "d " + what;
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string content(std::istreambuf_iterator<char>(in), {});
            what = "f " + what + std::to_string(content.size()) + " bytes, digest " +
                   std::to_string(std::hash<std::string>{}(content));
        }
        tree[entry.path().lexically_relative(root).string()] = what;
    }
    return tree;
}

class ParallelUnpackTest : public testing::Test {
  protected:
    void SetUp() override {
        if (usable_cores() < 2)
            GTEST_SKIP() << "the parallel way applies only where several cores may be used";
    }

    // Makes directory and unpacks blob into it on the pool; returns whether that way
    // applied, with the result and the directory's descriptor set.
    bool unpack(const std::string& bytes, const fs::path& directory, UnpackResult& result,
                int& fd) {
        blobs.push_back(std::make_unique<MappedBlob>(bytes, directory.string() + ".blob"));
        const MappedBlob& blob = *blobs.back();
        PayloadSummary summary;
        EXPECT_EQ(check_payload(blob.entries(), directory.string().size(), summary),
                  PayloadCheck::fits);
        fd = make_unpack_directory(directory.c_str());
        EXPECT_GE(fd, 0) << directory;
        paths.push_back(directory.string());
        UnpackTarget target{paths.back().c_str(), fd, false, nullptr};
        return unpack_in_parallel(target, blob.entries(), summary, nullptr, result);
    }

    TempDir scratch;
    const fs::path root{scratch.path()};
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<MappedBlob>> blobs;
};

// Only a blob in onefile's order is planned: any other is left to unpack_payload, with
// nothing written.
TEST_F(ParallelUnpackTest, BlobsOutOfOnefilesOrderAreLeftToTheSerialUnpacker) {
    struct Case {
        const char* name;
        std::string blob;
    };
    const Case cases[] = {
        {"a name repeated",
         Blob().file("main", "x").file("a", "1").file("b", "2").file("b", "3").finish()},
        {"the first name repeated",
         Blob().file("main", "x").file("a", "1").file("main", "2").file("b", "3").finish()},
        {"names out of order",
         Blob().file("main", "x").file("b", "1").file("a", "2").file("c", "3").finish()},
        {"a name below a file",
         Blob().file("main", "x").file("a", "1").file("a/b", "2").file("c", "3").finish()},
        {"a name below a link, another name between",
         Blob().file("main", "x").link("a", "/tmp").file("a-b", "1").file("a/b", "2").finish()},
        {"a name below the first",
         Blob().file("main", "x").file("a", "1").file("main/x", "2").file("z", "3").finish()},
        {"the first below another name",
         Blob().file("d/main", "x").file("a", "1").file("d", "2").file("z", "3").finish()},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path directory = root / std::to_string(index++);
        UnpackResult result;
        int fd;
        EXPECT_FALSE(unpack(c.blob, directory, result, fd));
        EXPECT_TRUE(fs::is_empty(directory));
        close(fd);
    }
}

// The tree is the one unpack_payload writes: files, modes, links, empty files, large
// files, deep and shared directories, the first entry's directory met again.
TEST_F(ParallelUnpackTest, WritesTheTreeThatTheSerialUnpackerWrites) {
    std::map<std::string, std::pair<std::string, uint8_t>> files = {
        {"a/empty", {"", 0}}, {"a/large", {std::string(600000, 'L'), 0}}, {"bin/other", {"o", 0}}};
    for (int i = 0; i < 100; i++)
        files["b/c" + std::to_string(i % 3) + "/f" + std::to_string(100 + i)] = {
            std::string(i * 37, 'x'), i % 5 == 0 ? ENTRY_EXECUTABLE : 0};
    std::string bytes = Blob()
                            .file("bin/main", std::string(70000, 'm'), ENTRY_EXECUTABLE)
                            .files(files)
                            .link("bin/to-main", "main")
                            .file("deep/1/2/3/4/5/6/7/8/9/file", "deep")
                            .link("link-to-b", "b/c1")
                            .finish();
    UnpackResult result;
    int parallel_fd;
    ASSERT_TRUE(unpack(bytes, root / "parallel", result, parallel_fd));
    EXPECT_EQ(result, UnpackResult::unpacked);

    int serial_fd = make_unpack_directory((root / "serial").c_str());
    ASSERT_GE(serial_fd, 0);
    std::string serial_path = (root / "serial").string();
    MappedBlob blob(bytes, root / "serial.blob");
    ASSERT_EQ(
        unpack_payload({serial_path.c_str(), serial_fd, false, nullptr}, blob.entries(), nullptr),
        UnpackResult::unpacked);
    std::map<std::string, std::string> parallel = tree_of(root / "parallel");
    EXPECT_EQ(parallel, tree_of(root / "serial"));
    // 100 files below b/, 3 directories there and b/ itself; a/ and its 2 files; bin/ and its
    // 3 entries; deep/ with its 9 directories and file; the link at the top.
    EXPECT_EQ(parallel.size(), 100u + 4 + 3 + 4 + 11 + 1);
    close(parallel_fd);
    close(serial_fd);
}

// The removal takes the tree it wrote and leaves what the application added, with the
// directories that hold it, for remove_tree; it touches nothing of a tree that was moved
// away from the path.
TEST_F(ParallelUnpackTest, RemovalTakesTheTreeButNotWhatItDoesNotKnowOrWasMovedAway) {
    std::map<std::string, std::pair<std::string, uint8_t>> files;
    for (int i = 0; i < 50; i++)
        files["d" + std::to_string(i % 5) + "/sub/f" + std::to_string(10 + i)] = {"data", 0};
    std::string bytes = Blob().file("main", "x", ENTRY_EXECUTABLE).files(files).finish();

    fs::path tree = root / "tree";
    UnpackResult result;
    int fd;
    ASSERT_TRUE(unpack(bytes, tree, result, fd));
    std::ofstream(tree / "d1" / "added") << "added";
    fs::create_directories(tree / "d2" / "made" / "deeper");
    std::ofstream(tree / "d2" / "made" / "deeper" / "file") << "kept";
    fs::create_directory(tree / "d3" / "sub" / "empty");
    std::map<std::string, std::string> before = tree_of(tree);
    std::map<std::string, std::string> added;
    for (const char* name : {"d1", "d1/added", "d2", "d2/made", "d2/made/deeper",
                             "d2/made/deeper/file", "d3", "d3/sub", "d3/sub/empty"})
        added[name] = before.at(name);
    remove_in_parallel(tree.c_str(), fd);
    EXPECT_EQ(tree_of(tree), added);
    close(fd);

    fs::path moved_from = root / "moved-from";
    ASSERT_TRUE(unpack(bytes, moved_from, result, fd));
    fs::rename(moved_from, root / "moved");
    fs::create_directory(moved_from);
    std::map<std::string, std::string> moved = tree_of(root / "moved");
    remove_in_parallel(moved_from.c_str(), fd);
    EXPECT_EQ(tree_of(root / "moved"), moved);
    close(fd);
}

} // namespace
