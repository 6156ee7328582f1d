#pragma once

// The commands of the onefile CLI, as one table (commands.cpp): each row is a command's
// name, its operand, its help and the function that runs it, in a file of its own
// (command_pack.cpp, ...). A command's options are the rows of the option table that
// name it (options.h).

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>

#include "pack/launcher_file.h"
#include "pack/options.h"
#include "pack/payload_format.h"

struct Command {
    const char* name;
    const char* operand;  ///< its one operand, as the help names it: "DIR"
    const char* overview; ///< its line of the main help, before the summary
    const char* summary;
    const char* description; ///< the help after the synopsis, before the options
    const char* notes;       ///< the help after the options, or nullptr
    /// Runs the command. Throws PackError naming the file that it fails on.
    void (*run)(const Arguments& args);
};

/// Returns every command, in the order the main help lists them.
std::span<const Command> commands();

/// Returns the help of command: the synopsis, its description, its options, its notes.
std::string command_help(const Command& command);

void run_pack(const Arguments& args);
void run_blob(const Arguments& args);
void run_build(const Arguments& args);
void run_list(const Arguments& args);
void run_needs(const Arguments& args);
void run_stamp(const Arguments& args);

/// Returns the format that --compress asks for in args: compressed at its level, or raw.
std::unique_ptr<PayloadFormat> chosen_format(const Arguments& args);

/// Returns the launcher that args ask for: the machine of --target, else the first stub
/// this CLI carries; compressed as given; kept in the cache under OUT's name with --cache.
LauncherOptions launcher_options(const Arguments& args, bool compressed);

/// Returns the process's umask, which it leaves as it was.
mode_t current_umask();

/// Writes text to standard output and flushes it. Throws PackError naming standard
/// output when that fails.
void write_stdout(const std::string& text);
