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

#include <stddef.h>
#include <stdint.h>

inline constexpr char PAYLOAD_HEADER[] = "QVX";
inline constexpr size_t PAYLOAD_HEADER_SIZE = 3;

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
