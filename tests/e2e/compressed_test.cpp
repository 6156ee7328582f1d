// Compressed payloads through real launchers: they unpack the very tree that the raw
// payload of the same tree unpacks, at any level; damaged data ends the run as a
// malformed payload does, before the child starts; a termination signal while the
// frames are being decoded ends it as during any unpacking.

#include <signal.h>
#include <string.h>

#include <functional>
#include <random>

#include "harness.h"
#include "stress_support.h"

namespace e2e {
namespace {

constexpr uint64_t FRAME = uint64_t{2} << 20;

// Bytes that differ from place to place, so that data put in the wrong place shows.
std::string pattern_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0x3f);
    }
    return bytes;
}

uint64_t get_le64(const std::string& bytes, size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

void put_le64(std::string& bytes, size_t at, uint64_t value) {
    for (size_t i = 0; i < 8; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// Where the parts of a compressed blob lie.
struct Layout {
    uint64_t frame_count;
    size_t index;       // the first index entry
    size_t table_frame; // the entry table's frame
    std::vector<size_t> frames;
    std::vector<uint64_t> frame_sizes;

    static constexpr size_t ENTRY = 20;

    explicit Layout(const std::string& blob) {
        uint64_t table_frame_size = get_le64(blob, 11);
        frame_count = get_le64(blob, 19);
        index = 27;
        table_frame = index + frame_count * ENTRY;
        size_t at = table_frame + table_frame_size;
        for (uint64_t k = 0; k < frame_count; ++k) {
            frames.push_back(at);
            frame_sizes.push_back(get_le64(blob, index + k * ENTRY));
            at += frame_sizes.back();
        }
    }
};

class CompressedTest : public LauncherTest {
  protected:
    // Runs launcher with PROBE_COPY_TREE and returns a listing of what the child found
    // beside it, with every file's mode, size and digest.
    std::string unpacked_tree(const std::string& launcher, const std::string& name) const {
        std::string copy = work("copy-" + name);
        Command command = launcher_command(launcher);
        command.umask = 022;
        command.env["PROBE_COPY_TREE"] = copy;
        Outcome outcome = run(command);
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.describe();
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        return stress::tree_snapshot(copy);
    }

    // The probe launcher with payload bytes of data in files data/<n>, compressed.
    std::string compressed_blob_of(uint64_t data) const {
        std::vector<TreeEntry> tree{file_entry("probe", read_file(probe_path()), 0755)};
        for (int i = 0; data > 0; ++i) {
            size_t size = static_cast<size_t>(std::min<uint64_t>(data, 1500000));
            tree.push_back(file_entry("data/" + std::to_string(i), pattern_bytes(size, i)));
            data -= size;
        }
        std::string name = "compressed-" + std::to_string(data);
        write_tree(work(name), tree);
        std::string blob = work(name + ".blob");
        Command command;
        command.program = onefile_path();
        command.argv = {onefile_path(), "blob", "--compress", "--main",
                        "probe",        "-o",   blob,         work(name)};
        Outcome outcome = run(command);
        if (outcome.exit_code() != 0) {
            throw std::runtime_error("onefile blob --compress failed: " + outcome.describe());
        }
        return read_file(blob);
    }
};

TEST_F(CompressedTest, UnpacksTheTreeThatTheRawPayloadUnpacksAtEveryLevel) {
    const std::string probe = read_file(probe_path());
    struct Case {
        const char* name;
        std::vector<TreeEntry> tree;
    };
    std::vector<TreeEntry> many{file_entry("probe", probe, 0755)};
    for (int i = 0; i < 2000; ++i) {
        many.push_back(file_entry("d" + std::to_string(i % 37) + "/f" + std::to_string(i),
                                  pattern_bytes(static_cast<size_t>(i * 7 % 3000), i),
                                  i % 3 == 0 ? 0755 : 0644));
    }
    const Case cases[] = {
        {"files across frames, empty files and links",
         {file_entry("probe", probe, 0755), file_entry("a/empty first", ""),
          file_entry("a/large", pattern_bytes(5 * FRAME + 1, 1), 0700),
          file_entry("a/middle empty", ""), symlink_entry("a/to-large", "large"),
          symlink_entry("dangling", "../nowhere"), file_entry("z/small", "tail", 0755),
          file_entry("zz-empty last", "")}},
        // The data of probe and "fill" end exactly where the second frame does.
        {"data ending on a frame boundary",
         {file_entry("probe", probe, 0755),
          file_entry("fill", pattern_bytes(2 * FRAME - probe.size(), 2))}},
        {"many small files", many},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tree = work("tree" + std::to_string(++index));
        write_tree(tree, c.tree);
        std::string raw = pack_launcher(tree, "probe", work("raw" + std::to_string(index)));
        std::string expected = unpacked_tree(raw, "raw" + std::to_string(index));
        for (int level : {1, 3, 19}) {
            SCOPED_TRACE(level);
            std::string launcher =
                work("compressed" + std::to_string(index) + "-" + std::to_string(level));
            Command command;
            command.program = onefile_path();
            command.argv = {onefile_path(), "pack",  "--compress=" + std::to_string(level),
                            "--main",       "probe", "-o",
                            launcher,       tree};
            std::vector<std::string> target = target_args();
            command.argv.insert(command.argv.end() - 1, target.begin(), target.end());
            ASSERT_EQ(run(command).exit_code(), 0);
            EXPECT_EQ(unpacked_tree(launcher, launcher.substr(launcher.rfind('/') + 1)), expected);
        }
    }
}

// Every kind of damage is found before the child starts, and the run ends as with a
// malformed raw payload: the message, exit code 2, nothing left behind.
TEST_F(CompressedTest, DamagedDataEndsTheRunBeforeTheChildStarts) {
    const std::string blob = compressed_blob_of(7 * FRAME);
    const Layout layout(blob);
    ASSERT_GE(layout.frame_count, 4u);
    // The same tree with its last file one byte shorter: its entry table is that of
    // blob, but for the last size.
    const std::string shorter = compressed_blob_of(7 * FRAME - 1);
    const Layout shorter_layout(shorter);
    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage;
    };
    const Case cases[] = {
        {"a byte flipped in a frame",
         [&](std::string b) {
             b[layout.frames[1] + layout.frame_sizes[1] / 2] ^= 0x40;
             return b;
         }},
        {"a byte flipped in the entry table",
         [&](std::string b) {
             b[layout.table_frame + 10] ^= 0x40;
             return b;
         }},
        {"a frame cut short",
         [&](std::string b) {
             b.erase(layout.frames[2] + layout.frame_sizes[2] - 5, 5);
             put_le64(b, layout.index + 2 * Layout::ENTRY, layout.frame_sizes[2] - 5);
             return b;
         }},
        {"the blob cut inside its last frame",
         [&](std::string b) { return b.substr(0, layout.frames.back() + 10); }},
        {"a wrong data size in the index",
         [&](std::string b) {
             put_le64(b, layout.index + 8, get_le64(b, layout.index + 8) + 1);
             return b;
         }},
        {"two frames swapped",
         [&](std::string b) {
             std::string first = blob.substr(layout.frames[0], layout.frame_sizes[0]);
             std::string second = blob.substr(layout.frames[1], layout.frame_sizes[1]);
             b.replace(layout.frames[0], first.size() + second.size(), second + first);
             return b;
         }},
        // Every frame and the table are whole and agree with the index; only the sum of
        // the entries' sizes falls a byte short of the frames' data.
        {"an entry table that takes less data than the frames hold",
         [&](std::string b) {
             std::string table = shorter.substr(
                 shorter_layout.table_frame, shorter_layout.frames[0] - shorter_layout.table_frame);
             b.replace(3, 16, shorter.substr(3, 16));
             b.replace(layout.table_frame, layout.frames[0] - layout.table_frame, table);
             b.resize(b.size() - 8);
             return b + le64(b.size());
         }},
        {"the last frame missing",
         [&](std::string b) {
             put_le64(b, 19, layout.frame_count - 1);
             b.erase(layout.index + (layout.frame_count - 1) * Layout::ENTRY, Layout::ENTRY);
             return b.substr(0, layout.frames.back() - Layout::ENTRY);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string launcher =
            build_launcher(c.damage(blob), work("damaged" + std::to_string(++index)));
        std::string report = work("report" + std::to_string(index));
        Command command = launcher_command(launcher);
        command.env["PROBE_REPORT"] = report;
        Outcome outcome = run(command);
        EXPECT_EQ(outcome.exit_code(), 2) << outcome.describe();
        EXPECT_EQ(outcome.err, "Error, attached data is malformed.\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(path_exists(report)) << "the child program ran";
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

// The signal comes while the worker threads decode ahead of the unpacker, which strace
// slows down; the run ends as it does for a signal during any unpacking.
TEST_F(CompressedTest, TerminationSignalWhileFramesAreDecodedRemovesTheDirectory) {
    std::string launcher = build_launcher(compressed_blob_of(24 * FRAME), work("launcher"));
    std::string report = work("report");
    std::string trace = work("trace");
    Command command = launcher_command(launcher);
    command.env["PROBE_REPORT"] = report;
    command.strace = Strace{{"write,pwrite64:delay_enter=20000"}, {}, true, trace};
    Process process(command);
    ASSERT_TRUE(wait_for_written_file(tmpdir())) << "nothing was written";
    process.signal(SIGTERM);
    Outcome outcome = process.wait(30s);
    EXPECT_EQ(outcome.term_signal(), SIGTERM) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(path_exists(report)) << "the child program ran";
    EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    // The unpacker had written some of the data, not all of it, when the signal came.
    WritesBefore before = writes_before_delivery(read_strace_log(trace), SIGTERM);
    ASSERT_TRUE(before.delivered) << "the log shows no SIGTERM";
    EXPECT_GT(before.writes, 0) << "the signal came before the first write";
    EXPECT_EQ(before.delayed, before.writes) << "strace did not slow the writes";
    EXPECT_LT(before.bytes, read_file(probe_path()).size() + 24 * FRAME)
        << "the signal came after the last write";
}

} // namespace
} // namespace e2e
