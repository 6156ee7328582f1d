#pragma once

// The options of the onefile commands, as one table (options.cpp): each row is an
// option's spelling, whether it takes a value, its help line, the commands that take it
// and the field of Arguments that it sets. The commands read the fields.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pack/needs.h"

/// A command line that the CLI cannot run: what() is the whole message after
/// "onefile: error: "; the CLI exits with code 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// What a command line asks for, as parse_arguments found it.
struct Arguments {
    std::optional<std::string> main_name;
    std::optional<std::string> output;
    std::optional<std::string> depfile;
    std::optional<std::string> target;
    std::optional<int> compression_level;
    TargetLimits limits; ///< --max-glibc, --max-glibcxx
    /// --add SRC=DEST, in the order given: a source and its destination in the pack.
    std::vector<std::pair<std::string, std::string>> adds;
    bool json = false;
    bool no_check = false;
    bool cache = false;
    bool quiet = false;
    bool help = false;
    std::vector<std::string> operands;
};

/// Parses argv[2] on for command: the options that command takes, in any order with the
/// operands, '--' ending the options. Returns the arguments, with help set and nothing
/// else checked when -h or --help was given; otherwise the options that command needs are
/// there and there is exactly one operand, not empty. Throws UsageError for an unknown or
/// repeated option, a missing or refused value, a missing option or a wrong operand count.
Arguments parse_arguments(const std::string& command, int argc, char** argv);

/// Returns the options of command as its synopsis shows them, each followed by a space:
/// "--main NAME -o OUT [--cache] ".
std::string options_synopsis(const std::string& command);

/// Returns the help lines of the options of command, one per option, in table order.
std::string options_help(const std::string& command);
