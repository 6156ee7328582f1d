// onefile pack: a tree packed into a launcher in one step.

#include <stdio.h>

#include "pack/commands.h"
#include "pack/elf_machine_check.h"
#include "pack/needs.h"
#include "pack/output_rules.h"
#include "pack/tree_command.h"

void run_pack(const Arguments& args) {
    LauncherOptions options = launcher_options(args, args.compression_level.has_value());
    check_stub(options);
    TreeScan scan = scan_tree_with_warnings(args);
    for (const std::string& warning : check_tree_machine(scan, options.arch))
        fprintf(stderr, "onefile: warning: %s\n", warning.c_str());
    Outputs outputs = resolve_outputs(*args.output, args.depfile, tree_inputs(args));
    check_target_needs(args.operands[0], options.arch, args.limits);
    // As in run_blob: the depfile is formed first and put in place before the output.
    std::string depfile;
    if (args.depfile)
        depfile = depfile_text(args, scan);
    OutputFile output(outputs.output);
    write_launcher(output.fd(), *args.output, options,
                   [&](int fd) { return write_chosen_blob(args, scan, fd); });
    if (outputs.depfile)
        commit_depfile(*outputs.depfile, depfile);
    output.commit(0755);
}
