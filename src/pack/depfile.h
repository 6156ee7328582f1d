#pragma once

// Dependency files in make's rule format, the kind a compiler writes with -MD: a build
// tool (make, ninja, CMake's DEPFILE) reads one to learn which files an output was made
// from, and makes the output again exactly when one of them changes.

#include <string>
#include <vector>

/// Returns "target: \" and then one prerequisite per continued line, followed by an
/// empty rule for each prerequisite, with each space escaped by a backslash. Only names
/// that GNU make, ninja and CMake's depfile reader (with either of its generators) all
/// read back as they are can be named: letters, digits, spaces, bytes of 0x80 and above
/// and the characters / . _ - + , @ ! ~ ( ) { } [ ]; and no name may start with '~',
/// hold '[' before a later ']' or end in ')' after a '(', which make reads as a home
/// directory, a wildcard or an archive member. Throws PackError naming the first path
/// that breaks these rules and why.
std::string format_depfile(const std::string& target,
                           const std::vector<std::string>& prerequisites);
