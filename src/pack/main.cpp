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
#include "pack/depfile.h"
#include "pack/launcher_link.h"
#include "pack/output_file.h"
#include "pack/pack_error.h"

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
    "  build -o OUT BLOB             link the launcher OUT around the payload blob BLOB\n"
    "  list [--json] FILE            list the entries of a payload blob or a launcher\n"
    "\n"
    "Options:\n"
    "  -h, --help      show this help, or a command's help after the command\n"
    "  --version       show the version\n"
    "\n"
    "After the command, options and operands may come in any order; '--' ends the options.\n";

const char TREE_OPTIONS_HELP[] =
    "\n"
    "NAME, a path relative to DIR, is the first entry: the program that the launcher\n"
    "runs. Every other regular file and symbolic link of DIR follows, in byte-wise order\n"
    "of path. Files whose owner-execute bit is set are unpacked executable; symbolic\n"
    "links are carried as links, never followed; empty directories cannot be carried.\n"
    "\n"
    "Options:\n"
    "  --main NAME        the program to run, relative to DIR\n"
    "  -o, --output OUT   the file to write\n"
    "  --depfile FILE     also write FILE, the files OUT was made from, as a make rule\n"
    "  -h, --help         show this help\n"
    "\n"
    "The depfile names every directory and regular file of DIR and the onefile files\n"
    "that OUT depends on, so that a build tool makes OUT again exactly when one of them\n"
    "changes or an entry is added or removed.\n";

struct Command {
    const char* name;
    bool takes_main; ///< a tree command: --main NAME, --depfile FILE and DIR
    bool takes_output;
    bool takes_json;
    const char* synopsis;
    const char* help;
};

const Command COMMANDS[] = {
    {"pack", true, true, false, "onefile pack --main NAME -o OUT [--depfile FILE] DIR",
     "Packs the tree DIR into the launcher OUT (mode 0755). The compiler driver that\n"
     "links it is $CXX, else c++.\n"},
    {"blob", true, true, false, "onefile blob --main NAME -o OUT [--depfile FILE] DIR",
     "Writes the payload blob of the tree DIR to OUT.\n"},
    {"build", false, true, false, "onefile build -o OUT BLOB",
     "Links the launcher OUT (mode 0755) with the bytes of BLOB as its payload, verbatim.\n"
     "\n"
     "Options:\n"
     "  -o, --output OUT   the file to write\n"
     "  -h, --help         show this help\n"
     "\n"
     "The compiler driver is $CXX, else c++.\n"},
    {"list", false, false, true, "onefile list [--json] FILE",
     "Checks the payload blob in FILE (a blob or a launcher) and lists its entries as the\n"
     "launcher would unpack them under the current umask: kind, mode, size or link target,\n"
     "and name; then the blob's total size.\n"
     "\n"
     "Options:\n"
     "  --json       write a JSON document instead\n"
     "  -h, --help   show this help\n"},
};

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Arguments {
    std::optional<std::string> main_name;
    std::optional<std::string> output;
    std::optional<std::string> depfile;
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
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(file.fd(), text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throw PackError(path, error_text(errno));
        }
        done += static_cast<size_t>(put);
    }
    file.commit(0666 & ~current_umask());
}

void run_blob(const Arguments& args) {
    TreeScan scan = scan_tree_with_warnings(args);
    std::string depfile;
    if (args.depfile)
        depfile = depfile_text(args, scan, {find_cli_path()});
    OutputFile output(*args.output);
    write_blob(scan.entries, output.fd(), *args.output);
    output.commit(0666 & ~current_umask());
    if (args.depfile)
        write_depfile(*args.depfile, depfile);
}

void run_build(const Arguments& args) {
    RuntimeFiles runtime = find_runtime_files(find_runtime_dir());
    WorkDirectory work;
    link_launcher(args.operands[0], *args.output, runtime, work);
}

void run_pack(const Arguments& args) {
    RuntimeFiles runtime = find_runtime_files(find_runtime_dir());
    TreeScan scan = scan_tree_with_warnings(args);
    std::string depfile;
    if (args.depfile)
        depfile = depfile_text(
            args, scan, {runtime.main_object, runtime.archive, runtime.zlib, find_cli_path()});
    WorkDirectory work;
    std::string blob_path = work.file("payload.blob");
    int fd = open(blob_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw PackError(blob_path, error_text(errno));
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    write_blob(scan.entries, fd, blob_path);
    link_launcher(blob_path, *args.output, runtime, work);
    if (args.depfile)
        write_depfile(*args.depfile, depfile);
}

void write_stdout(const std::string& text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
        throw PackError("standard output", error_text(errno));
}

void run_list(const Arguments& args) {
    const std::string& path = args.operands[0];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw PackError(path, error_text(errno));
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw PackError(path, error_text(errno));
    if (!S_ISREG(st.st_mode))
        throw PackError(path, "not a regular file");
    if (st.st_size == 0)
        throw PackError(path, "empty, neither a payload blob nor an executable");
    size_t size = static_cast<size_t>(st.st_size);
    // A launcher is as large as its payload: it is mapped, not read.
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED)
        throw PackError(path, error_text(errno));
    struct Unmapper {
        void* mapping;
        size_t size;
        ~Unmapper() {
            munmap(mapping, size);
        }
    } unmapper{mapping, size};
    Blob blob;
    try {
        blob = parse_blob(locate_blob({static_cast<const unsigned char*>(mapping), size}));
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
            write_stdout(std::string("Usage: ") + command.synopsis + "\n\n" + command.help +
                         (command.takes_main ? TREE_OPTIONS_HELP : ""));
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
