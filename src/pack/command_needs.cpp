// onefile needs: what a tree, a blob or a launcher's payload needs from its target.

#include "pack/commands.h"
#include "pack/needs.h"

void run_needs(const Arguments& args) {
    write_stdout(needs_report(args.operands[0], args.json));
}
