#pragma once

// Dependency files in make's rule format, the kind a compiler writes with -MD: a build
// tool (make, ninja, CMake's DEPFILE) reads one to learn which files an output was made
// from, and makes the output again exactly when one of them changes.

#include <string>
#include <vector>

/// Returns "target: \" and then one prerequisite per continued line, followed by an
/// empty rule for each prerequisite; spaces and '#' are escaped by a backslash and '$'
/// doubled, as make and ninja read them back. Throws PackError naming the first path
/// that holds a tab, a line end or a backslash: depfile readers split names at those or
/// turn them into other characters.
std::string format_depfile(const std::string& target,
                           const std::vector<std::string>& prerequisites);
