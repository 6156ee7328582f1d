#pragma once

// What the commands that pack a tree (pack, blob) share: the scan with its warnings, the
// depfile, and the blob written in the chosen format.

#include <stdint.h>

#include <string>

#include "pack/blob_writer.h"
#include "pack/options.h"
#include "pack/output_file.h"
#include "pack/output_rules.h"

/// Returns the sources of args: its operand and the sources of --add, directories as
/// trees, anything else as files. Throws PackError naming a source that is missing.
Inputs tree_inputs(const Arguments& args);

/// Scans the tree of args (its operand, with --main and --add) as scan_tree does, and
/// warns on standard error of each empty directory, in byte-wise order. Throws what
/// scan_tree throws.
TreeScan scan_tree_with_warnings(const Arguments& args);

/// Returns the depfile text for args' output: the tree's directories, so that an added or
/// removed entry shows, its regular files, then this CLI. Throws PackError naming a path
/// that a depfile cannot hold.
std::string depfile_text(const Arguments& args, const TreeScan& scan);

/// Writes text to the temporary file of a depfile and puts it in place. Throws PackError
/// naming the depfile.
void commit_depfile(const OutputPath& path, const std::string& text);

/// Writes the blob of scan to fd in the format that args choose, showing its progress on
/// a terminal unless --quiet (see progress.h). Returns its size; throws what
/// write_tree_blob throws.
uint64_t write_chosen_blob(const Arguments& args, const TreeScan& scan, int fd);
