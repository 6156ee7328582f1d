#pragma once

// The machines that onefile makes launchers for, by the name that --target takes and by
// their ELF machine number.

#include <stdint.h>

#include <string>

/// Returns the ELF machine number (e_machine) of arch; 0 for a name it does not know.
uint16_t elf_machine(const std::string& arch);

/// Returns the name that --target takes for an ELF machine number; for one that onefile
/// knows no launcher for, "ELF machine N".
std::string machine_arch(uint16_t machine);

/// Returns the name of an ELF machine number in messages, such as "x86-64"; for one that
/// onefile knows no launcher for, "ELF machine N".
std::string machine_name(uint16_t machine);

/// Returns the least alignment of a stub's payload segment for arch: the largest page
/// size of the kernels that run on that machine (4096 for a name it does not know).
uint64_t stub_alignment(const std::string& arch);
