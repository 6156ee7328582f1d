#pragma once

// The byte format of a payload blob, shared by the launcher's reader and the
// onefile packer:
//
//   "QVX"                                  header
//   { name NUL, flags,                     entry, repeated
//     ( target NUL                         when ENTRY_SYMLINK is set
//     | size (8 bytes, little-endian), data ) }
//   NUL                                    end marker (an empty name)
//   length (8 bytes, little-endian)        bytes from the header through the end marker
//
// Fields are packed: a size or data may begin at any offset.
//
// A compressed blob carries the same entries, with the file data compressed in
// independent zstd frames, so that a launcher can decode them on several cores at once:
//
//   "QVZ"                                  header
//   table size (8)                         bytes of the entry table, decoded
//   table frame size (8)                   bytes of the entry table's zstd frame
//   frame count (8)                        data frames
//   { frame size (8), data size (8),       per data frame: the bytes of its zstd frame,
//     checksum (4) }                       the bytes it decodes to, and the frame's own
//                                          content checksum (its last 4 bytes)
//   table frame                            the entry table, one zstd frame
//   data frames                            back to back, in order
//   length (8)                             bytes from the header through the last frame
//
// The entry table is the entry stream of a raw blob without the file data: { name NUL,
// flags, ( target NUL | size (8) ) }, then the end marker. The data of all files, one
// after the other in entry order, is cut into data frames of COMPRESSED_FRAME_DATA_SIZE
// bytes, the last one shorter; a frame may hold the ends of several files or a slice of
// one. Every zstd frame records its content size and a checksum of its content; the
// index repeats the checksum, so that frames swapped or taken from another blob are
// found before they are decoded.

#include <stddef.h>
#include <stdint.h>

inline constexpr char PAYLOAD_HEADER[] = "QVX";
/// The blob of a stub: the header, the end marker and a trailing length of 4. A macro,
/// so that it can initialise the array in the stub's payload section.
#define EMPTY_BLOB_BYTES                                                                           \
    { 'Q', 'V', 'X', 0, 4, 0, 0, 0, 0, 0, 0, 0 }
inline constexpr char COMPRESSED_PAYLOAD_HEADER[] = "QVZ";
inline constexpr size_t PAYLOAD_HEADER_SIZE = 3;

/// Bytes of one data frame's entry in the index, and of its checksum there.
inline constexpr size_t COMPRESSED_INDEX_ENTRY_SIZE = 20;
inline constexpr size_t COMPRESSED_CHECKSUM_SIZE = 4;

/// The data that onefile puts into one frame of a compressed blob: 2 MiB, the window of
/// zstd's default level, which keeps the blob within a few per mille of one stream.
inline constexpr uint64_t COMPRESSED_FRAME_DATA_SIZE = uint64_t{2} << 20;
/// The most data a launcher takes from one frame, or from the entry table; a blob that
/// claims more is malformed, so a damaged index cannot make the launcher allocate
/// without bound.
inline constexpr uint64_t COMPRESSED_FRAME_DATA_LIMIT = uint64_t{64} << 20;

/// Flag bit: a regular file that gets execute permission once written.
inline constexpr uint8_t ENTRY_EXECUTABLE = 1;
/// Flag bit: a symbolic link; a target follows instead of a size and data.
inline constexpr uint8_t ENTRY_SYMLINK = 2;

/// Size of the buffer that takes a name or a link target, NUL included: both are at
/// most ENTRY_NAME_SIZE - 1 bytes long.
inline constexpr size_t ENTRY_NAME_SIZE = 1024;

/// Size in bytes of the size field and of the trailing length.
inline constexpr size_t PAYLOAD_LENGTH_FIELD_SIZE = 8;

/// Name of the executable's section that holds the blob.
inline constexpr char PAYLOAD_SECTION_NAME[] = ".onefile_payload";

/// The settings of a launcher that keeps its unpacked tree in the user's cache: the
/// section of that name in such a stub, which onefile fills in when it packs.
inline constexpr char CACHE_SETTINGS_SECTION_NAME[] = ".onefile_cache";
/// A macro as well, for the initialiser of the stub's settings.
#define CACHE_SETTINGS_MAGIC_TEXT "onefile cache 1"
inline constexpr char CACHE_SETTINGS_MAGIC[] = CACHE_SETTINGS_MAGIC_TEXT;
inline constexpr size_t CACHE_PROGRAM_SIZE = 64;
inline constexpr size_t CACHE_HASH_SIZE = 16;

/// True for the bytes a program name in the settings may hold: letters, digits, '.', '_'
/// and '-', so that it is safe in a directory name.
inline constexpr bool is_cache_program_byte(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
}

struct CacheSettings {
    char magic[sizeof CACHE_SETTINGS_MAGIC];
    /// The packed file's name when it was packed: letters, digits, '.', '_' and '-',
    /// NUL-terminated; copies of the same program share it.
    char program[CACHE_PROGRAM_SIZE];
    /// A hash of the blob: the copy of this payload is the one that bears it.
    unsigned char hash[CACHE_HASH_SIZE];
};
