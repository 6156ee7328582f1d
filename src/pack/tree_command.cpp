#include "pack/tree_command.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "pack/commands.h"
#include "pack/depfile.h"
#include "pack/file_io.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"
#include "pack/text_quoting.h"

Inputs tree_inputs(const Arguments& args) {
    Inputs inputs{{args.operands[0]}, {}, {}};
    for (const auto& [source, destination] : args.adds) {
        struct stat st;
        if (stat(source.c_str(), &st) != 0)
            throw PackError(source, error_text(errno));
        (S_ISDIR(st.st_mode) ? inputs.trees : inputs.files).push_back(source);
    }
    return inputs;
}

TreeScan scan_tree_with_warnings(const Arguments& args) {
    std::vector<Placement> adds;
    for (const auto& [source, destination] : args.adds)
        adds.push_back({source, destination});
    TreeScan scan = scan_tree(args.operands[0], *args.main_name, adds);
    for (const std::string& directory : scan.empty_directories)
        fprintf(stderr, "onefile: warning: %s: empty directory, cannot be carried\n",
                quote_name(directory).c_str());
    return scan;
}

// Every source's directories and regular files. Links are left out: a link is never
// changed in place, a new one always changes its directory, and a build tool would take one whose
// target is missing as always out of date. The stubs are part of the CLI, so the CLI stands for
// them.
std::string depfile_text(const Arguments& args, const TreeScan& scan) {
    std::vector<std::string> prerequisites = scan.directories;
    for (const Entry& entry : scan.entries)
        if (entry.kind() != EntryKind::link)
            prerequisites.push_back(entry.source);
    prerequisites.push_back(find_cli_path());
    return format_depfile(*args.output, prerequisites);
}

void commit_depfile(const OutputPath& path, const std::string& text) {
    OutputFile file(path);
    write_fully(file.fd(), text.data(), text.size(), path.name);
    file.commit(0666 & ~current_umask());
}

uint64_t write_chosen_blob(const Arguments& args, const TreeScan& scan, int fd) {
    uint64_t files = 0;
    uint64_t bytes = 0;
    for (const Entry& entry : scan.entries)
        if (entry.kind() != EntryKind::link) {
            files++;
            bytes += entry.size;
        }
    Progress progress(!args.quiet, files, bytes, args.compression_level.has_value(), fd);
    uint64_t size =
        write_tree_blob(scan.entries, *chosen_format(args), fd, *args.output, &progress);
    progress.finish();
    return size;
}
