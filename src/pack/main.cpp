// The onefile CLI: packs a directory tree into a payload blob, links launchers around
// blobs, and lists what a blob or a launcher carries.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/blob_listing.h"
#include "pack/blob_writer.h"
#include "pack/compressed_blob.h"
#include "pack/depfile.h"
#include "pack/elf_machine_check.h"
#include "pack/file_io.h"
#include "pack/launcher_file.h"
#include "pack/needs.h"
#include "pack/output_file.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"
#include "pack/text_quoting.h"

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
    "  needs [--json] DIR|FILE       show what a tree, blob or launcher needs of its target\n"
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
    bool makes_launcher; ///< --cache and --target ARCH
    bool takes_compress; ///< --compress[=LEVEL]
    bool takes_json;
    bool takes_no_check; ///< build: --no-check
    const char* synopsis;
    const char* help;
    const char* options; ///< the lines of the options, all but --help
};

const char TREE_OPTIONS[] = "  --main NAME        the program to run, relative to DIR\n"
                            "  -o, --output OUT   the file to write\n";
// The targets are the stubs that this build carries, the default first.
std::string target_option() {
    std::string names = stub_arch_names();
    names.insert(std::min(names.find(", "), names.size()), " (the default)");
    return "  --target ARCH      the machine the launcher runs on: " + names + "\n";
}
const char COMPRESS_OPTION[] =
    "  --compress[=LEVEL] compress the payload with zstd at LEVEL, 1 to 19 (default 3)\n";
const char CACHE_OPTION[] =
    "  --cache            keep the unpacked payload in the user's cache between runs\n";
const char NO_CHECK_OPTION[] =
    "  --no-check         embed BLOB unchecked, to test how a launcher meets a damaged one\n";
const char LIMIT_OPTIONS[] =
    "  --max-glibc VER    refuse a tree that needs a glibc newer than VER (such as 2.31)\n"
    "  --max-glibcxx VER  refuse a tree that needs a libstdc++ newer than GLIBCXX_VER\n";
const char DEPFILE_OPTION[] =
    "  --depfile FILE     also write FILE, the files OUT was made from, as a make rule\n";

const Command COMMANDS[] = {
    {"pack", true, true, true, true, false, false,
     "onefile pack --main NAME -o OUT [--compress[=LEVEL]] [--cache] [--target ARCH] "
     "[--max-glibc VER] [--max-glibcxx VER] [--depfile FILE] DIR",
     "Packs the tree DIR into the launcher OUT (mode 0755): a copy of the static launcher\n"
     "stub that this onefile carries, with the payload blob of DIR added to it.\n",
     nullptr},
    {"blob", true, true, false, true, false, false,
     "onefile blob --main NAME -o OUT [--compress[=LEVEL]] [--depfile FILE] DIR",
     "Writes the payload blob of the tree DIR to OUT.\n", nullptr},
    {"build", false, true, true, true, false, true,
     "onefile build -o OUT [--compress[=LEVEL]] [--cache] [--target ARCH] [--max-glibc VER] "
     "[--max-glibcxx VER] [--no-check] BLOB",
     "Makes the launcher OUT (mode 0755) from a copy of the static launcher stub that this\n"
     "onefile carries, with the bytes of BLOB added to it as its payload, verbatim; with\n"
     "--compress, BLOB is a raw blob, and its entries go into OUT compressed. BLOB is\n"
     "checked first as 'onefile list' checks it; a blob that a launcher could not unpack\n"
     "completely, or that has no entry to run, is refused.\n",
     "  -o, --output OUT   the file to write\n"},
    {"list", false, false, false, false, true, false, "onefile list [--json] FILE",
     "Checks the payload blob in FILE (a blob or a launcher) and lists its entries as the\n"
     "launcher would unpack them under the current umask: kind, mode, size or link target,\n"
     "and name; then the blob's total size. The check covers the structure and the names\n"
     "(a launcher must be able to unpack each entry inside its directory), not the contents:\n"
     "the format has no checksum. Names are quoted as ls quotes them for a terminal.\n",
     "  --json             write a JSON document instead\n"},
    {"needs", false, false, false, false, true, false, "onefile needs [--json] DIR|FILE",
     "Reads every ELF file of the tree DIR, or of the payload in FILE (a blob or a launcher),\n"
     "and shows what it needs from the machine it will run on: each file's machine and\n"
     "interpreter, each library it names and whether the tree provides it (searched as the\n"
     "dynamic loader searches, through the file's own runpath with $ORIGIN inside the tree),\n"
     "the highest symbol version it needs from each library the target must provide, with\n"
     "the file and symbol that need it, and a summary line. No other program is run.\n",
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
    if (command.makes_launcher)
        text += CACHE_OPTION + target_option() + LIMIT_OPTIONS;
    if (command.takes_main)
        text += DEPFILE_OPTION;
    if (command.takes_no_check)
        text += NO_CHECK_OPTION;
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
    TargetLimits limits;
    std::optional<int> compression_level;
    bool json = false;
    bool no_check = false;
    bool cache = false;
    bool help = false;
    std::vector<std::string> operands;
};

Arguments parse_arguments(const Command& command, int argc, char** argv) {
    Arguments args;
    auto usage = [&](const std::string& what) {
        return UsageError(std::string(command.name) + ": " + what + " (see 'onefile " +
                          command.name + " --help')");
    };
    auto set_flag = [&](bool& flag, const std::string& option) {
        if (flag)
            throw usage(option + " given twice");
        flag = true;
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
            set_flag(args.help, "--help");
            continue;
        }
        if (arg == "--json" && command.takes_json) {
            set_flag(args.json, arg);
            continue;
        }
        if (arg == "--cache" && command.makes_launcher) {
            set_flag(args.cache, arg);
            continue;
        }
        if (arg == "--no-check" && command.takes_no_check) {
            set_flag(args.no_check, arg);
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
                bool digits = !level.empty() && level.size() <= 2 &&
                              level.find_first_not_of("0123456789") == std::string::npos;
                int value = digits ? std::stoi(level) : 0;
                if (value < MIN_COMPRESSION_LEVEL || value > MAX_COMPRESSION_LEVEL)
                    throw usage("--compress takes a level from " +
                                std::to_string(MIN_COMPRESSION_LEVEL) + " to " +
                                std::to_string(MAX_COMPRESSION_LEVEL) + ", not '" + level + "'");
                args.compression_level = value;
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
        else if (option == "--target" && command.makes_launcher)
            target = &args.target;
        else if (option == "--max-glibc" && command.makes_launcher)
            target = &args.limits.max_glibc;
        else if (option == "--max-glibcxx" && command.makes_launcher)
            target = &args.limits.max_glibcxx;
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
        // An empty name is never meant: it names no file.
        if ((*target)->empty())
            throw usage(option + " needs a value that is not empty");
        if ((target == &args.limits.max_glibc || target == &args.limits.max_glibcxx) &&
            !is_version_limit(**target))
            throw usage(option + " takes a version such as 2.31, not '" + **target + "'");
    }
    if (args.help)
        return args;
    if (command.takes_main && !args.main_name)
        throw usage("--main NAME is missing");
    if (command.takes_output && !args.output)
        throw usage("-o OUT is missing");
    if (args.operands.size() != 1)
        throw usage(args.operands.empty() ? "the input is missing" : "more than one input given");
    if (args.operands[0].empty())
        throw usage("the input is empty");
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
                quote_name(directory).c_str());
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

// The outputs of a command, resolved and checked before anything is written: none may
// be one of the command's inputs, since it would be replaced while it is read or would
// change the tree it was made from.
struct Outputs {
    OutputPath output;
    std::optional<OutputPath> depfile;
};

struct FileId {
    dev_t device;
    ino_t inode;
};

FileId file_id(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw PackError(path, error_text(errno));
    return {st.st_dev, st.st_ino};
}

bool is_file(const OutputPath& output, FileId id) {
    return output.exists && output.device == id.device && output.inode == id.inode;
}

// tree is a directory's absolute path without links; output lies inside it when its
// target is below it.
bool lies_inside(const OutputPath& output, const std::string& tree) {
    return tree == "/" || output.target.starts_with(tree + "/");
}

Outputs resolve_outputs(const Arguments& args, const std::optional<std::string>& tree,
                        const std::optional<std::string>& blob) {
    Outputs outputs{resolve_output(*args.output), std::nullopt};
    if (args.depfile)
        outputs.depfile = resolve_output(*args.depfile);
    FileId cli = file_id(find_cli_path());
    std::string tree_path = tree ? real_path(*tree, *tree) : "";
    std::optional<FileId> blob_id;
    if (blob)
        blob_id = file_id(*blob);
    for (const std::optional<OutputPath>& output :
         {std::optional(outputs.output), outputs.depfile}) {
        if (!output)
            continue;
        if (is_file(*output, cli))
            throw PackError(output->name, "is this onefile program, which the output is made with");
        if (tree && lies_inside(*output, tree_path))
            throw PackError(output->name, "lies inside " + quote_name(*tree, true) +
                                              ", the tree being packed: it would change what "
                                              "it is made from");
        if (blob_id && is_file(*output, *blob_id))
            throw PackError(output->name, "is the blob that the launcher is made from");
    }
    if (outputs.depfile && outputs.depfile->target == outputs.output.target)
        throw PackError(outputs.depfile->name, "is the output file too");
    return outputs;
}

// Writes text to the temporary file of a depfile and puts it in place. It is put in
// place before the output itself, so that a failure leaves either no new output or one
// with its depfile, never a new output that a build tool would take as up to date.
void commit_depfile(const OutputPath& path, const std::string& text) {
    OutputFile file(path);
    write_fully(file.fd(), text.data(), text.size(), path.name);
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
    Outputs outputs = resolve_outputs(args, args.operands[0], std::nullopt);
    // The depfile is formed before the output is written, so that a name it cannot hold
    // fails the command before anything is made.
    std::string depfile;
    if (args.depfile)
        depfile = depfile_text(args, scan, {find_cli_path()});
    OutputFile output(outputs.output);
    write_tree_blob(args, scan, output.fd());
    if (outputs.depfile)
        commit_depfile(*outputs.depfile, depfile);
    output.commit(0666 & ~current_umask());
}

// The machine a launcher is made for: --target, else the first stub this CLI carries.
std::string target_arch(const Arguments& args) {
    return args.target ? *args.target : embedded_stubs().front().arch;
}

// Checks the mapped blob file as list does, and that it has an entry to run; returns it.
Blob check_blob_file(const MappedFile& file, const std::string& path) {
    if (file.bytes().empty())
        throw PackError(path, "empty, not a payload blob");
    try {
        Blob blob = parse_blob(file.bytes());
        check_entry_names(blob);
        if (blob.entries.empty())
            throw BlobFormatError(
                "the blob has no entries, so a launcher would have nothing to run");
        return blob;
    } catch (const BlobFormatError& error) {
        throw PackError(path, error.what());
    }
}

LauncherOptions launcher_options(const Arguments& args, bool compressed) {
    return {target_arch(args), compressed, args.cache ? cache_program_name(*args.output) : ""};
}

void run_build(const Arguments& args) {
    const std::string& blob_path = args.operands[0];
    Outputs outputs = resolve_outputs(args, std::nullopt, blob_path);
    // The stub that can unpack what the launcher will carry: a compressed blob needs the
    // decoder.
    bool compressed = args.compression_level.has_value();
    std::function<uint64_t(int)> write_blob_at;
    std::optional<MappedFile> checked;
    Blob blob;
    if (args.no_check) {
        compressed = compressed || is_compressed_blob_file(blob_path);
        write_blob_at = [&](int fd) { return copy_blob_file(blob_path, fd, *args.output); };
    } else {
        checked.emplace(blob_path);
        blob = check_blob_file(*checked, blob_path);
        compressed = compressed || blob.compressed;
        // The bytes go from the descriptor that was checked, so that a blob replaced by
        // another file meanwhile cannot get in unchecked.
        write_blob_at = [&](int fd) {
            copy_file_data(checked->fd(), fd, checked->bytes().size(), blob_path, *args.output);
            return uint64_t{checked->bytes().size()};
        };
    }
    if (args.compression_level) {
        if (!checked)
            throw PackError(blob_path, "--compress needs a checked blob, not --no-check");
        if (blob.compressed)
            throw PackError(blob_path, "already compressed");
        write_blob_at = [&](int fd) {
            return write_compressed_raw_blob(blob, checked->bytes(), *args.compression_level, fd,
                                             *args.output);
        };
    }
    LauncherOptions options = launcher_options(args, compressed);
    check_stub(options);
    check_target_needs(blob_path, options.arch, args.limits);
    OutputFile output(outputs.output);
    write_launcher(output.fd(), *args.output, options, write_blob_at);
    output.commit(0755);
}

void run_pack(const Arguments& args) {
    LauncherOptions options = launcher_options(args, args.compression_level.has_value());
    check_stub(options);
    TreeScan scan = scan_tree_with_warnings(args);
    for (const std::string& warning : check_tree_machine(scan, options.arch))
        fprintf(stderr, "onefile: warning: %s\n", warning.c_str());
    Outputs outputs = resolve_outputs(args, args.operands[0], std::nullopt);
    check_target_needs(args.operands[0], options.arch, args.limits);
    std::string depfile;
    // The stubs are part of the CLI, so the CLI stands for them.
    if (args.depfile)
        depfile = depfile_text(args, scan, {find_cli_path()});
    OutputFile output(outputs.output);
    write_launcher(output.fd(), *args.output, options,
                   [&](int fd) { return write_tree_blob(args, scan, fd); });
    if (outputs.depfile)
        commit_depfile(*outputs.depfile, depfile);
    output.commit(0755);
}

void write_stdout(const std::string& text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
        throw PackError("standard output", error_text(errno));
}

void run_list(const Arguments& args) {
    const std::string& path = args.operands[0];
    MappedFile file(path);
    if (file.bytes().empty())
        throw PackError(path, "empty, neither a payload blob nor an executable");
    Blob blob;
    try {
        blob = parse_blob(locate_blob(file.bytes()));
        check_entry_names(blob);
    } catch (const BlobFormatError& error) {
        throw PackError(path, error.what());
    }
    mode_t mask = current_umask();
    std::string target = launcher_target(file.bytes());
    write_stdout(args.json ? format_listing_json(blob, mask, target)
                           : format_listing(blob, mask, target));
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
        else if (first == "needs")
            write_stdout(needs_report(args.operands[0], args.json));
        else
            run_list(args);
        return 0;
    }
    throw UsageError(first + ": unknown command (see 'onefile --help')");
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
