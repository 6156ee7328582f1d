// onefile blob: the payload blob of a tree, written to a file of its own.

#include "pack/commands.h"
#include "pack/output_rules.h"
#include "pack/tree_command.h"

void run_blob(const Arguments& args) {
    TreeScan scan = scan_tree_with_warnings(args);
    Outputs outputs = resolve_outputs(*args.output, args.depfile, tree_inputs(args));
    // The depfile is formed before the output is written, so that a name it cannot hold
    // fails the command before anything is made.
    std::string depfile;
    if (args.depfile)
        depfile = depfile_text(args, scan);
    OutputFile output(outputs.output);
    write_chosen_blob(args, scan, output.fd());
    // The depfile is put in place before the output itself, so that a failure leaves
    // either no new output or one with its depfile, never a new output that a build tool
    // would take as up to date.
    if (outputs.depfile)
        commit_depfile(*outputs.depfile, depfile);
    output.commit(0666 & ~current_umask());
}
