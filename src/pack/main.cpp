// The onefile CLI: packs a directory tree into a payload blob, links launchers around
// blobs, and lists what a blob or a launcher carries.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/blob_listing.h"
#include "pack/blob_writer.h"
#include "pack/compressed_blob.h"
#include "pack/depfile.h"
#include "pack/file_io.h"
#include "pack/launcher_file.h"
#include "pack/output_file.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char MAIN_HELP[] =
    "Usage: onefile COMMAND [OPTIONS] ARG\n"
    "\n"
    "Packs an application directory into one executable, the launcher, which unpacks it\n"
    "into a private directory when started, runs its main file and removes it again.\n"
    "\n"
    "Commands:\n"
    "  pack --main NAME -o OUT DIR   pack the tree DIR into the launcher OUT\n"
    "  blob --main NAME -o OUT DIR   write the payload blob of the tree DIR to OUT\n"
    "  build -o OUT BLOB             make the launcher OUT with the payload blob BLOB\n"
    "  list [--json] FILE            list the entries of a payload blob or a launcher\n"
    "\n"
    "Options:\n"
    "  -h, --help      show this help, or a command's help after the command\n"
    "  --version       show the version\n"
    "\n"
    "After the command, options and operands may come in any order; '--' ends the options.\n";

// What the help of a tree command says about its tree, before its options.
const char TREE_HELP[] =
    "\n"
    "NAME, a path relative to DIR, is the first entry: the program that the launcher\n"
    "runs. Every other regular file and symbolic link of DIR follows, in byte-wise order\n"
    "of path. Files whose owner-execute bit is set are unpacked executable; symbolic\n"
    "links are carried as links, never followed; empty directories cannot be carried.\n";

// And after its options.
const char DEPFILE_HELP[] =
    "\n"
    "The depfile names every directory and regular file of DIR and the onefile program\n"
    "that OUT depends on, so that a build tool makes OUT again exactly when one of them\n"
    "changes or an entry is added or removed.\n";

struct Command {
    const char* name;
    bool takes_main; ///< a tree command: --main NAME, --depfile FILE and DIR
    bool takes_output;
    bool takes_target;   ///< makes a launcher: --target ARCH
    bool takes_compress; ///< --compress[=LEVEL]
    bool takes_json;
    const char* synopsis;
    const char* help;
    const char* options; ///< the lines of the options, all but --help
};

const char TREE_OPTIONS[] = "  --main NAME        the program to run, relative to DIR\n"
                            "  -o, --output OUT   the file to write\n";
const char TARGET_OPTION[] =
    "  --target ARCH      the machine the launcher runs on: x86_64 (the default)\n";
const char COMPRESS_OPTION[] =
    "  --compress[=LEVEL] compress the payload with zstd at LEVEL, 1 to 19 (default 3)\n";
const char DEPFILE_OPTION[] =
    "  --depfile FILE     also write FILE, the files OUT was made from, as a make rule\n";

const Command COMMANDS[] = {
    {"pack", true, true, true, true, false,
     "onefile pack --main NAME -o OUT [--compress[=LEVEL]] [--target ARCH] [--depfile FILE] DIR",
     "Packs the tree DIR into the launcher OUT (mode 0755): a copy of the static launcher\n"
     "stub that this onefile carries, with the payload blob of DIR added to it.\n",
     nullptr},
    {"blob", true, true, false, true, false,
     "onefile blob --main NAME -o OUT [--compress[=LEVEL]] [--depfile FILE] DIR",
     "Writes the payload blob of the tree DIR to OUT.\n", nullptr},
    {"build", false, true, true, true, false,
     "onefile build -o OUT [--compress[=LEVEL]] [--target ARCH] BLOB",
     "Makes the launcher OUT (mode 0755) from a copy of the static launcher stub that this\n"
     "onefile carries, with the bytes of BLOB added to it as its payload, verbatim; with\n"
     "--compress, BLOB is a raw blob, and its entries go into OUT compressed.\n",
     "  -o, --output OUT   the file to write\n"},
    {"list", false, false, false, false, true, "onefile list [--json] FILE",
     "Checks the payload blob in FILE (a blob or a launcher) and lists its entries as the\n"
     "launcher would unpack them under the current umask: kind, mode, size or link target,\n"
     "and name; then the blob's total size.\n",
     "  --json             write a JSON document instead\n"},
};

std::string help_text(const Command& command) {
    std::string text = std::string("Usage: ") + command.synopsis + "\n\n" + command.help;
    if (command.takes_main)
        text += TREE_HELP;
    text += "\nOptions:\n";
    text += command.takes_main ? TREE_OPTIONS : command.options;
    if (command.takes_compress)
        text += COMPRESS_OPTION;
    if (command.takes_target)
        text += TARGET_OPTION;
    if (command.takes_main)
        text += DEPFILE_OPTION;
    text += "  -h, --help         show this help\n";
    if (command.takes_main)
        text += DEPFILE_HELP;
    return text;
}

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Arguments {
    std::optional<std::string> main_name;
    std::optional<std::string> output;
    std::optional<std::string> depfile;
    std::optional<std::string> target;
    std::optional<int> compression_level;
    bool json = false;
    bool help = false;
    std::vector<std::string> operands;
};

Arguments parse_arguments(const Command& command, int argc, char** argv) {
    Arguments args;
    auto usage = [&](const std::string& what) {
        return UsageError(std::string(command.name) + ": " + what + " (see 'onefile " +
                          command.name + " --help')");
    };
    bool options_done = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            args.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            args.help = true;
            continue;
        }
        if (arg == "--json" && command.takes_json) {
            args.json = true;
            continue;
        }
        // The level is joined to the option, so that a following operand is never taken
        // for it.
        if ((arg == "--compress" || arg.starts_with("--compress=")) && command.takes_compress) {
            if (args.compression_level)
                throw usage("--compress given twice");
            args.compression_level = DEFAULT_COMPRESSION_LEVEL;
            if (arg != "--compress") {
                std::string level = arg.substr(strlen("--compress="));
                if (level.empty() || level.size() > 2 ||
                    level.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoi(level) < MIN_COMPRESSION_LEVEL ||
                    std::stoi(level) > MAX_COMPRESSION_LEVEL)
                    throw usage("--compress takes a level from " +
                                std::to_string(MIN_COMPRESSION_LEVEL) + " to " +
                                std::to_string(MAX_COMPRESSION_LEVEL) + ", not '" + level + "'");
                args.compression_level = std::stoi(level);
            }
            continue;
        }
        std::optional<std::string>* target = nullptr;
        std::string option = arg;
        std::optional<std::string> inline_value;
        if (size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
            option = arg.substr(0, equals);
            inline_value = arg.substr(equals + 1);
        } else if (arg.starts_with("-o") && arg.size() > 2) {
            option = "-o";
            inline_value = arg.substr(2);
        }
        if (option == "--main" && command.takes_main)
            target = &args.main_name;
        else if ((option == "-o" || option == "--output") && command.takes_output)
            target = &args.output;
        else if (option == "--depfile" && command.takes_main)
            target = &args.depfile;
        else if (option == "--target" && command.takes_target)
            target = &args.target;
        if (target == nullptr)
            throw usage("unknown option '" + arg + "'");
        if (target->has_value())
            throw usage(option + " given twice");
        if (inline_value) {
            *target = *inline_value;
        } else {
            if (i + 1 >= argc)
                throw usage(option + " needs a value");
            *target = argv[++i];
        }
    }
    if (args.help)
        return args;
    if (command.takes_main && !args.main_name)
        throw usage("--main NAME is missing");
    if (command.takes_output && !args.output)
        throw usage("-o OUT is missing");
    if (args.operands.size() != 1)
        throw usage(args.operands.empty() ? "the input is missing" : "more than one input given");
    return args;
}

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TreeScan scan_tree_with_warnings(const Arguments& args) {
    TreeScan scan = scan_tree(args.operands[0], *args.main_name);
    for (const std::string& directory : scan.empty_directories)
        fprintf(stderr, "onefile: warning: %s: empty directory, cannot be carried\n",
                directory.c_str());
    return scan;
}

// Returns the depfile text for the output of a tree command: the tree's directories,
// so that an added or removed entry shows, its regular files, then tools. Links are
// left out: a link is never changed in place, a new one always changes its directory,
// and a build tool would take one whose target is missing as always out of date.
std::string depfile_text(const Arguments& args, const TreeScan& scan,
                         const std::vector<std::string>& tools) {
    std::vector<std::string> prerequisites = scan.directories;
    for (const TreeEntry& entry : scan.entries)
        if (!entry.is_link)
            prerequisites.push_back(entry.source);
    prerequisites.insert(prerequisites.end(), tools.begin(), tools.end());
    return format_depfile(*args.output, prerequisites);
}

// The depfile is formed before the output is written, so that a name it cannot hold
// fails the command before anything is made, and is written only after the output is
// in place.
void write_depfile(const std::string& path, const std::string& text) {
    OutputFile file(path);
    write_fully(file.fd(), text.data(), text.size(), path);
    file.commit(0666 & ~current_umask());
}

// Writes the blob of a scanned tree to fd, compressed when --compress asks for it.
uint64_t write_tree_blob(const Arguments& args, const TreeScan& scan, int fd) {
    if (args.compression_level)
        return write_compressed_tree_blob(scan.entries, *args.compression_level, fd, *args.output);
    return write_blob(scan.entries, fd, *args.output);
}

void run_blob(const Arguments& args) {
    TreeScan scan = scan_tree_with_warnings(args);
    std::string depfile;
    if (args.depfile)
        depfile = depfile_text(args, scan, {find_cli_path()});
    OutputFile output(*args.output);
    write_tree_blob(args, scan, output.fd());
    output.commit(0666 & ~current_umask());
    if (args.depfile)
        write_depfile(*args.depfile, depfile);
}

// The machine a launcher is made for: --target, else the first stub this CLI carries.
std::string target_arch(const Arguments& args) {
    return args.target ? *args.target : embedded_stubs().front().arch;
}

void run_build(const Arguments& args) {
    const std::string& blob_path = args.operands[0];
    if (!args.compression_level) {
        // The stub that can unpack what the blob holds: a compressed blob needs the
        // decoder, anything else is embedded as it is.
        write_launcher(*args.output, target_arch(args), is_compressed_blob_file(blob_path),
                       [&](int fd) { return copy_blob_file(blob_path, fd, *args.output); });
        return;
    }
    MappedFile file(blob_path);
    Blob blob;
    try {
        blob = parse_blob(file.bytes());
    } catch (const BlobFormatError& error) {
        throw PackError(blob_path, error.what());
    }
    if (blob.compressed)
        throw PackError(blob_path, "already compressed");
    write_launcher(*args.output, target_arch(args), true, [&](int fd) {
        return write_compressed_raw_blob(blob, file.bytes(), *args.compression_level, fd,
                                         *args.output);
    });
}

void run_pack(const Arguments& args) {
    std::string arch = target_arch(args);
    bool compressed = args.compression_level.has_value();
    find_stub(arch, compressed);
    TreeScan scan = scan_tree_with_warnings(args);
    std::string depfile;
    // The stubs are part of the CLI, so the CLI stands for them.
    if (args.depfile)
        depfile = depfile_text(args, scan, {find_cli_path()});
    write_launcher(*args.output, arch, compressed,
                   [&](int fd) { return write_tree_blob(args, scan, fd); });
    if (args.depfile)
        write_depfile(*args.depfile, depfile);
}

void write_stdout(const std::string& text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
        throw PackError("standard output", error_text(errno));
}

void run_list(const Arguments& args) {
    const std::string& path = args.operands[0];
    // A launcher is as large as its payload: it is mapped, not read.
    MappedFile file(path);
    if (file.bytes().empty())
        throw PackError(path, "empty, neither a payload blob nor an executable");
    Blob blob;
    try {
        blob = parse_blob(locate_blob(file.bytes()));
    } catch (const BlobFormatError& error) {
        throw PackError(path, error.what());
    }
    mode_t mask = current_umask();
    write_stdout(args.json ? format_listing_json(blob, mask) : format_listing(blob, mask));
}

int run(int argc, char** argv) {
    if (argc < 2)
        throw UsageError("a command is missing (see 'onefile --help')");
    std::string first = argv[1];
    if (first == "-h" || first == "--help") {
        write_stdout(MAIN_HELP);
        return 0;
    }
    if (first == "--version") {
        write_stdout("onefile " ONEFILE_VERSION "\n");
        return 0;
    }
    for (const Command& command : COMMANDS) {
        if (first != command.name)
            continue;
        Arguments args = parse_arguments(command, argc, argv);
        if (args.help) {
            write_stdout(help_text(command));
            return 0;
        }
        install_cleanup_on_signal();
        if (first == "pack")
            run_pack(args);
        else if (first == "blob")
            run_blob(args);
        else if (first == "build")
            run_build(args);
        else
            run_list(args);
        return 0;
    }
    throw UsageError("unknown command '" + first + "' (see 'onefile --help')");
}

} // namespace

int main(int argc, char** argv) {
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
