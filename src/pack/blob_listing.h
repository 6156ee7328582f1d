#pragma once

// A payload blob read back, as the onefile CLI's "list" shows it: the blob is found in a
// raw blob file or in a built launcher, its names are checked as a launcher needs them
// (its structure is its format's parser's concern, payload_format.h), and its entries are
// described as the launcher would unpack them.

#include <stdint.h>
#include <sys/types.h>

#include <span>
#include <string>

#include "pack/payload_format.h"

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
mode_t unpacked_mode(const Entry& entry, mode_t mask);

/// Returns the listing for people: one line per entry (kind, mode, size or
/// "-> target", name), then "total N bytes" (for a compressed blob followed by ",
/// compressed with zstd in F frames from M bytes", M the size of the blob uncompressed).
/// Names and targets are quoted as quote_name quotes them, so each entry is one line and
/// no byte of a name reaches a terminal as a control character. For a launcher, target
/// (launcher_target's) adds a first line "target T".
std::string format_listing(const Blob& blob, mode_t mask, const std::string& target = "");

/// The version of the JSON listing: changed when a field is removed or changes its
/// meaning, not when one is added.
inline constexpr int LISTING_FORMAT_VERSION = 1;

/// Returns the listing as a JSON document: {"launcher_target" (for a launcher, a target
/// given), "format_version", "entries": [{"name", "name_base64", "kind", "mode" (octal
/// text), "size" or "target" and "target_base64"}...], "total_size"}, and for a
/// compressed blob also "compression" ("zstd"), "frames" and "unpacked_size". The "name"
/// and "target" strings are readable_json_string's; the _base64 fields hold the exact
/// bytes.
std::string format_listing_json(const Blob& blob, mode_t mask, const std::string& target = "");

/// Returns text as the contents of a readable JSON string, quotes excluded: valid UTF-8
/// is kept, control characters are escaped, and each byte that is not part of valid
/// UTF-8 becomes U+FFFD, so the string is valid UTF-8 but may lose bytes.
std::string readable_json_string(const std::string& text);

/// Returns the standard base64 encoding (RFC 4648, with padding) of bytes.
std::string base64_encode(const std::string& bytes);
