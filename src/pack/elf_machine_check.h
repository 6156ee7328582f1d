#pragma once

// The machine a tree's programs are for, read from their ELF headers alone: a tree for
// another machine than the target would unpack and then fail to start.

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pack/blob_writer.h"

/// Returns the e_machine of bytes when they begin with an ELF header (of either class
/// and byte order); nothing for anything else, also when they are too short.
std::optional<uint16_t> elf_header_machine(std::span<const unsigned char> bytes);

/// Checks the programs of scan against the machine of arch, a target: throws PackError
/// naming the main program when it is an ELF file for another machine ("is an x86-64
/// program; the target is aarch64"); returns the other regular files that are, as
/// warnings, each "<name>: <reason>" (data files may be foreign on purpose). Throws
/// PackError naming a file that cannot be read.
std::vector<std::string> check_tree_machine(const TreeScan& scan, const std::string& arch);
