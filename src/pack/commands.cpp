/*
 * Holds the table that ties each command's help texts to the function that runs it, and the
 * helpers that those functions share. The command line's name picks a row, and command_help joins
 * the row's texts with the options that the option table gives for the same name. The other
 * helpers turn parsed arguments into a payload format and launcher options, read the umask and
 * write the results to standard output. The table is constant, and no helper keeps state between
 * calls.
 */
#include "pack/commands.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "pack/compressed_blob.h"
#include "pack/pack_error.h"
#include "pack/raw_blob.h"
#include "pack/stubs.h"

namespace {

// What the help of a tree command says about its tree, before its options.
#define TREE_HELP                                                                                  \
    "\n"                                                                                           \
    "NAME, a path relative to DIR, is the first entry: the program that the launcher\n"            \
    "runs. Every other regular file and symbolic link of DIR follows, in byte-wise order\n"        \
    "of path. Files whose owner-execute bit is set are unpacked executable; symbolic\n"            \
    "links are carried as links, never followed; empty directories cannot be carried.\n"

// And after its options.
const char DEPFILE_HELP[] =
    "\n"
    "The depfile names every directory and regular file of DIR and the onefile program\n"
    "that OUT depends on, so that a build tool makes OUT again exactly when one of them\n"
    "changes or an entry is added or removed.\n";

// Rows are filled by position, in the field order of Command. TREE_HELP is a macro because only
// literals can be joined to a description at compile time; DEPFILE_HELP fills a field of its own,
// so an array serves. A row's name is also the key for its options.
const Command COMMANDS[] = {
    {"pack", "DIR", "pack --main NAME -o OUT DIR", "pack the tree DIR into the launcher OUT",
     "Packs the tree DIR into the launcher OUT (mode 0755): a copy of the static launcher\n"
     "stub that this onefile carries, with the payload blob of DIR added to it.\n" TREE_HELP,
     DEPFILE_HELP, run_pack},
    {"blob", "DIR", "blob --main NAME -o OUT DIR", "write the payload blob of the tree DIR to OUT",
     "Writes the payload blob of the tree DIR to OUT.\n" TREE_HELP, DEPFILE_HELP, run_blob},
    {"build", "BLOB", "build -o OUT BLOB", "make the launcher OUT with the payload blob BLOB",
     "Makes the launcher OUT (mode 0755) from a copy of the static launcher stub that this\n"
     "onefile carries, with the bytes of BLOB added to it as its payload, verbatim; with\n"
     "--compress, BLOB is a raw blob, and its entries go into OUT compressed. BLOB is\n"
     "checked first as 'onefile list' checks it; a blob that a launcher could not unpack\n"
     "completely, or that has no entry to run, is refused.\n",
     nullptr, run_build},
    {"list", "FILE", "list [--json] FILE", "list the entries of a payload blob or a launcher",
     "Checks the payload blob in FILE (a blob or a launcher) and lists its entries as the\n"
     "launcher would unpack them under the current umask: kind, mode, size or link target,\n"
     "and name; then the blob's total size. The check covers the structure and the names\n"
     "(a launcher must be able to unpack each entry inside its directory), not the contents:\n"
     "a raw payload has no checksum, and of a compressed one only the entry table is decoded\n"
     "and each data frame's checksum is compared with the index, not with its data, which\n"
     "the launcher checks as it unpacks it. Names are quoted as ls quotes them for a\n"
     "terminal. The JSON document's \"format_version\" is 1; a later one changes it only\n"
     "to remove or change a field, not to add one.\n",
     nullptr, run_list},
    {"needs", "DIR|FILE", "needs [--json] DIR|FILE",
     "show what a tree, blob or launcher needs of its target",
     "Reads every ELF file of the tree DIR, or of the payload in FILE (a blob or a launcher),\n"
     "and shows what it needs from the machine it will run on: each file's machine and\n"
     "interpreter, each library it names and whether the tree provides it (searched as the\n"
     "dynamic loader searches, through the file's own runpath with $ORIGIN inside the tree),\n"
     "the highest symbol version it needs from each library the target must provide, with\n"
     "the file and symbol that need it, and a summary line. No other program is run.\n",
     nullptr, run_needs},
    {"stamp", "DIR", "stamp -o OUT DIR", "write a stamp that changes when the tree DIR does",
     "Writes to OUT a digest of the tree DIR: the name, mode, size, inode and times of\n"
     "every file, link and directory in it. OUT is rewritten only when the digest differs,\n"
     "so its modification time is that of the last change to DIR that a pack could see: a\n"
     "build tool that makes a launcher from DIR needs OUT as its prerequisite, not every\n"
     "file of DIR, provided that it runs this command first at every build.\n",
     nullptr, run_stamp},
};

} // namespace

// The span views the static table, so it stays valid for the whole run and nothing is copied.
std::span<const Command> commands() {
    return COMMANDS;
}

// No space is added between the options synopsis and the operand, so any separator has to come
// from options_synopsis.
std::string command_help(const Command& command) {
    std::string text = std::string("Usage: onefile ") + command.name + " " +
                       options_synopsis(command.name) + command.operand + "\n\n" +
                       command.description + "\nOptions:\n" + options_help(command.name);
    // Appending a null pointer to a string is undefined, hence the test for commands without
    // notes.
    if (command.notes != nullptr)
        text += command.notes;
    return text;
}

// The presence of a level decides, not its value: a level of 0 would still choose the compressed
// format.
std::unique_ptr<PayloadFormat> chosen_format(const Arguments& args) {
    if (args.compression_level)
        return std::make_unique<CompressedFormat>(*args.compression_level);
    return std::make_unique<RawFormat>();
}

// Compression is passed in, not read from args, because run_build can find its blob already
// compressed without --compress. OUT must be set when the cache is asked for.
LauncherOptions launcher_options(const Arguments& args, bool compressed) {
    std::string arch = args.target ? *args.target : embedded_stubs().front().arch;
    return {arch, compressed, args.cache ? cache_program_name(*args.output) : ""};
}

// The mask can only be read by setting it, so it is 0 between the two calls; no other thread
// should create files meanwhile. With a mask of 022, run_blob's 0666 & ~mask gives 0644.
mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The flush makes errors of buffered output show here. It is skipped after a short write, so errno
// still belongs to the call that failed.
void write_stdout(const std::string& text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
        throw PackError("standard output", error_text(errno));
}
