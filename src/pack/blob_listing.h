#pragma once

// Reading a payload blob back, as the onefile CLI's "list" shows it: the blob is found
// in a raw blob file or in a built launcher, its structure is checked completely, and
// its entries are described as the launcher would unpack them.

#include <stdint.h>
#include <sys/types.h>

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

/// One entry as read from a blob.
struct BlobEntry {
    std::string name;
    uint8_t flags = 0;        ///< the stored byte, ignored bits included
    std::string target;       ///< link target (links only)
    uint64_t size = 0;        ///< data bytes (files only)
    uint64_t offset = 0;      ///< offset of the entry's name in the blob or entry table
    uint64_t data_offset = 0; ///< offset of a raw blob's file data in the blob
    /// Returns link when ENTRY_SYMLINK is set, else exec_file when ENTRY_EXECUTABLE is set,
    /// else file; the other bits are ignored.
    EntryKind kind() const;
};

/// A whole blob, as parse_blob found it.
struct Blob {
    std::vector<BlobEntry> entries;
    uint64_t total_size = 0;    ///< header through the trailing length
    bool compressed = false;    ///< a compressed blob ("QVZ")
    uint64_t unpacked_size = 0; ///< of a compressed blob: the size of the same blob uncompressed
    uint64_t frame_count = 0;   ///< of a compressed blob: its data frames
    uint64_t frames_offset = 0; ///< of a compressed blob: where its first data frame begins
};

/// Returns the 8-byte little-endian number at pos, which the caller has checked lies
/// within bytes.
uint64_t read_le64(std::span<const unsigned char> bytes, size_t pos);

/// Returns "at offset N", for messages.
std::string describe_offset(uint64_t offset);

/// Parses an entry stream from pos through its end marker: names and targets non-empty
/// and at most ENTRY_NAME_SIZE - 1 bytes, no flag bits but ENTRY_EXECUTABLE and
/// ENTRY_SYMLINK, every field within bytes. With data, each file
/// entry's data follows its size (a raw blob), else not (the entry table of a compressed
/// blob). Returns the entries and leaves pos behind the end marker; throws
/// BlobFormatError naming the first fault, within naming what bytes are ("blob").
std::vector<BlobEntry> parse_entries(std::span<const unsigned char> bytes, size_t& pos,
                                     bool with_data, const char* within);

/// Parses and checks the structure of a whole blob: header "QVX", every field within the
/// bytes, names and targets non-empty and at most ENTRY_NAME_SIZE - 1 bytes, the end
/// marker, a trailing length equal to the end marker's offset + 1, nothing behind it; a
/// compressed blob ("QVZ") as parse_compressed_blob checks it. Returns the entries in
/// blob order; throws BlobFormatError naming the first fault and its offset. The names
/// themselves are check_entry_names' concern.
Blob parse_blob(std::span<const unsigned char> bytes);

/// Checks that a launcher can unpack every entry where its name says, inside its unpack
/// directory: no name is absolute or holds an empty, "." or ".." component, none is
/// repeated, none lies below an earlier link or file entry, none names a directory that
/// an earlier entry needs. Throws BlobFormatError naming the first offending entry and
/// its offset.
void check_entry_names(const Blob& blob);

/// Returns the blob inside a file's bytes: the whole file when it starts with "QVX" or "QVZ",
/// else the bytes of the payload segment of a launcher (see inspect_launcher). Throws
/// BlobFormatError when it is neither.
std::span<const unsigned char> locate_blob(std::span<const unsigned char> file);

/// Returns the target of a launcher's bytes, as --target names it ("ELF machine N" for a
/// machine that no stub is for); empty for a bare blob. file is one that locate_blob
/// accepted.
std::string launcher_target(std::span<const unsigned char> file);

/// Returns the permission bits that unpacking leaves on a file or exec file entry under
/// umask mask; 0777 for a link.
mode_t unpacked_mode(const BlobEntry& entry, mode_t mask);

/// Returns the listing for people: one line per entry (kind, mode, size or
/// "-> target", name), then "total N bytes" (for a compressed blob followed by ",
/// compressed with zstd in F frames from M bytes", M the size of the blob uncompressed).
/// Names and targets are quoted as quote_name quotes them, so each entry is one line and
/// no byte of a name reaches a terminal as a control character. For a launcher, target
/// (launcher_target's) adds a first line "target T".
std::string format_listing(const Blob& blob, mode_t mask, const std::string& target = "");

/// Returns the listing as a JSON document: {"entries": [{"name", "name_base64", "kind",
/// "mode" (octal text), "size" or "target" and "target_base64"}...], "total_size"}, and
/// for a compressed blob also "compression" ("zstd"), "frames" and "unpacked_size", and
/// for a launcher (a target given) "launcher_target", the first field. The "name" and
/// "target" strings are readable_json_string's; the _base64 fields hold the exact bytes.
std::string format_listing_json(const Blob& blob, mode_t mask, const std::string& target = "");

/// Returns text as the contents of a readable JSON string, quotes excluded: valid UTF-8
/// is kept, control characters are escaped, and each byte that is not part of valid
/// UTF-8 becomes U+FFFD, so the string is valid UTF-8 but may lose bytes.
std::string readable_json_string(const std::string& text);

/// Returns the standard base64 encoding (RFC 4648, with padding) of bytes.
std::string base64_encode(const std::string& bytes);
