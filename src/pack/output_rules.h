#pragma once

// The rules for what a command may write: every output is resolved and checked before
// anything is written, and none may be one of the command's inputs, since it would be
// replaced while it is read or would change the tree it was made from.

#include <optional>
#include <string>
#include <vector>

#include "pack/output_file.h"

/// What a command reads: the trees and single files it packs, and the blob it embeds.
struct Inputs {
    std::vector<std::string> trees; ///< as the user named them
    std::optional<std::string> blob;
    std::vector<std::string> files;
};

/// The outputs of a command, resolved.
struct Outputs {
    OutputPath output;
    std::optional<OutputPath> depfile;
};

/// Resolves output and depfile as resolve_output does and checks them against inputs.
/// Throws PackError naming the output that is this onefile program, lies inside one of
/// the trees, is the blob or one of the files, or (the depfile) is the output too; or what
/// resolve_output throws, or PackError naming an input that cannot be resolved.
Outputs resolve_outputs(const std::string& output, const std::optional<std::string>& depfile,
                        const Inputs& inputs);
