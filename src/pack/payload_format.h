#pragma once

// The payload formats as the CLI meets them: one entry type for every side (a tree being
// packed, a blob being read back), the data of file entries as a writer reads it, and
// the interface that each format (raw_blob.h, compressed_blob.h) offers: a writer and a
// parser of its bytes. The bytes themselves are laid down in payload/blob_format.h.

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

/// A structural fault of a blob or of the file that should hold one; what() is the
/// reason, without a file name.
class BlobFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// How an entry is unpacked: a regular file, one that gets execute bits, or a link.
enum class EntryKind { file, exec_file, link };

/// One entry of a payload: as scanned from a tree (source set) or as parsed from a blob
/// (offset set, and data_offset for a raw blob's file).
struct Entry {
    std::string name;         ///< path relative to the tree, '/'-separated
    uint8_t flags = 0;        ///< the stored byte: ENTRY_SYMLINK, ENTRY_EXECUTABLE, ignored bits
    std::string target;       ///< link target, verbatim (links only)
    uint64_t size = 0;        ///< data bytes (files only): as scanned, or as stored
    std::string source;       ///< a scanned file's path as opened: the tree's path, '/', name
    uint64_t offset = 0;      ///< offset of the entry's name in the blob or entry table
    uint64_t data_offset = 0; ///< offset of a raw blob's file data in the blob

    /// Returns link when ENTRY_SYMLINK is set, else exec_file when ENTRY_EXECUTABLE is set,
    /// else file; the other bits are ignored.
    EntryKind kind() const;
};

/// A whole blob, as a format's parser found it.
struct Blob {
    std::vector<Entry> entries;
    uint64_t total_size = 0;    ///< header through the trailing length
    bool compressed = false;    ///< a compressed blob ("QVZ")
    uint64_t unpacked_size = 0; ///< of a compressed blob: the size of the same blob uncompressed
    uint64_t frame_count = 0;   ///< of a compressed blob: its data frames
    uint64_t frames_offset = 0; ///< of a compressed blob: where its first data frame begins
};

/// The data of the file entries that a writer takes: one entry after the other in entry
/// order (begin, read or copy_to, end), or in pieces of any entry in any order and on any
/// number of threads at once (read_piece). Links have none and are never asked for.
class EntryData {
  public:
    virtual ~EntryData() = default;
    /// Fills out with the count bytes of entry's data from offset on; a piece that starts
    /// the entry finds the file that was scanned, and one that ends it (count 0 too, for
    /// an empty entry) finds nothing behind it. May run on several threads at once.
    /// Throws PackError as begin, read and end do.
    virtual void read_piece(const Entry& entry, uint64_t offset, unsigned char* out,
                            size_t count) = 0;
    /// Makes entry, a file entry, the one that read takes from. Throws PackError naming
    /// its file when that cannot be opened or is no longer the file that was scanned.
    virtual void begin(const Entry& entry) = 0;
    /// Fills out with the next count bytes of the current entry; the writer asks for no
    /// more than entry.size in all. Throws PackError naming the file that cannot give
    /// them.
    virtual void read(unsigned char* out, size_t count) = 0;
    /// Appends the next count bytes of the current entry to fd at its offset; by default
    /// through memory, with read. Throws as read does, or PackError naming out_name when
    /// a write fails.
    virtual void copy_to(int fd, uint64_t count, const std::string& out_name);
    /// Ends the current entry once entry.size bytes have been taken. Throws PackError
    /// naming its file when it holds more than that.
    virtual void end() {}
};

/// A payload format: a writer of blobs and the parser that reads them back.
class PayloadFormat {
  public:
    virtual ~PayloadFormat() = default;
    /// Returns true when bytes begin with this format's header.
    virtual bool recognizes(std::span<const unsigned char> bytes) const = 0;
    /// Parses and checks the structure of a whole blob of this format. Returns its entries
    /// in blob order; throws BlobFormatError naming the first fault. The names themselves
    /// are check_entry_names' concern.
    virtual Blob parse(std::span<const unsigned char> bytes) const = 0;
    /// Writes the blob of entries to fd from its current offset on, taking the files' data
    /// from data; fd is not closed. Returns the blob's size. Throws PackError naming
    /// out_name when a write fails, or what data throws.
    virtual uint64_t write(const std::vector<Entry>& entries, EntryData& data, int fd,
                           const std::string& out_name) const = 0;
};

/// The data of the file entries of a blob held in memory: each entry's data_offset bytes
/// into bytes.
class MemoryData : public EntryData {
  public:
    explicit MemoryData(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    void read_piece(const Entry& entry, uint64_t offset, unsigned char* out, size_t count) override;
    void begin(const Entry& entry) override;
    void read(unsigned char* out, size_t count) override;

  private:
    std::span<const unsigned char> bytes_;
    uint64_t at_ = 0;
};

/// Returns the 8-byte little-endian number at pos, which the caller has checked lies
/// within bytes.
uint64_t read_le64(std::span<const unsigned char> bytes, size_t pos);

/// Returns "at offset N", for messages.
std::string describe_offset(uint64_t offset);

/// Parses a whole blob with the format whose header it begins with. Throws
/// BlobFormatError when it begins with none ("the header is neither ..."), or what that
/// format's parse throws.
Blob parse_blob(std::span<const unsigned char> bytes);
