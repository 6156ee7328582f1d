// The onefile CLI: packs a directory tree into a payload blob, links launchers around
// blobs, and lists what a blob or a launcher carries. The commands and their options are
// tables (commands.h, options.h); this file finds the command and reports what fails.

#include <stdio.h>
#include <string.h>

#include <stdexcept>
#include <string>

#include "pack/commands.h"
#include "pack/options.h"
#include "pack/output_file.h"

namespace {

// Status 1 tells a script that a command failed, status 2 that the command line was wrong.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

std::string main_help() {
    std::string text =
        "Usage: onefile COMMAND [OPTIONS] ARG\n"
        "\n"
        "Packs an application directory into one executable, the launcher, which unpacks it\n"
        "into a private directory when started, runs its main file and removes it again.\n"
        "\n"
        "Commands:\n";
    for (const Command& command : commands()) {
        std::string overview = command.overview;
        // Pads the column to 30 characters but leaves at least one blank before the summary: 12
        // characters grow to 30, 35 grow to 36.
        overview.resize(std::max<size_t>(overview.size() + 1, 30), ' ');
        text += "  " + overview + command.summary + "\n";
    }
    return text + "\n"
                  "Options:\n"
                  "  -h, --help      show this help, or a command's help after the command\n"
                  "  --version       show the version\n"
                  "\n"
                  "After the command, options and operands may come in any order; '--' ends "
                  "the options.\n";
}

// Help and version are recognised here only as the first argument; a command's own help comes from
// its parsed arguments.
int run(int argc, char** argv) {
    if (argc < 2)
        throw UsageError("a command is missing (see 'onefile --help')");
    std::string first = argv[1];
    if (first == "-h" || first == "--help") {
        write_stdout(main_help());
        return 0;
    }
    if (first == "--version") {
        write_stdout("onefile " ONEFILE_VERSION "\n");
        return 0;
    }
    for (const Command& command : commands()) {
        if (first != command.name)
            continue;
        Arguments args = parse_arguments(command.name, argc, argv);
        if (args.help) {
            write_stdout(command_help(command));
            return 0;
        }
        // Installed before the command runs, so that a signal during its work finds the handler in
        // place. The paths that only print text return without it.
        install_cleanup_on_signal();
        command.run(args);
        return 0;
    }
    throw UsageError(first + ": unknown command (see 'onefile --help')");
}

} // namespace

int main(int argc, char** argv) {
    // Handlers are tried in order, so the one for UsageError stands before the general one.
    // Whatever is thrown as a std::exception ends as one line on standard error, not as an abort.
    try {
        return run(argc, argv);
    } catch (const UsageError& error) {
        fprintf(stderr, "onefile: error: %s\n", error.what());
        return EXIT_USAGE;
    } catch (const std::exception& error) {
        fprintf(stderr, "onefile: error: %s\n", error.what());
        return EXIT_FAILED;
    }
}
