/*
 * Resolves the paths a command will write and refuses those that would overwrite or alter what it
 * reads. Everything is looked up first: the outputs, then the CLI's own program, the trees, the
 * blob and the files. Only then is each output compared with them, so an input that cannot be
 * found is reported ahead of any clash. Single files are matched by device and inode, trees by
 * path prefix.
 */
#include "pack/output_rules.h"

#include <errno.h>
#include <sys/stat.h>

#include "pack/file_io.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"
#include "pack/text_quoting.h"

namespace {

struct FileId {
    dev_t device;
    ino_t inode;
};

// stat follows symbolic links, so the id is that of the file a link leads to, and two names of one
// file give equal ids.
FileId file_id(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw PackError(path, error_text(errno));
    return {st.st_dev, st.st_ino};
}

bool is_file(const OutputPath& output, FileId id) {
    // exists is tested first because device and inode mean nothing for an output that is not there
    // yet.
    return output.exists && output.device == id.device && output.inode == id.inode;
}

// tree is a directory's absolute path without links; output lies inside it when its
// target is below it.
bool lies_inside(const OutputPath& output, const std::string& tree) {
    // With tree "/a/b" the added slash keeps "/a/bc/out" outside while "/a/b/out" is inside. The
    // root is a case of its own, since adding a slash to it would give "//".
    return tree == "/" || output.target.starts_with(tree + "/");
}

} // namespace

Outputs resolve_outputs(const std::string& output, const std::optional<std::string>& depfile,
                        const Inputs& inputs) {
    Outputs outputs{resolve_output(output), std::nullopt};
    if (depfile)
        outputs.depfile = resolve_output(*depfile);
    FileId cli = file_id(find_cli_path());
    std::vector<std::string> tree_paths;
    for (const std::string& tree : inputs.trees)
        tree_paths.push_back(real_path(tree, tree));
    std::optional<FileId> blob_id;
    if (inputs.blob)
        blob_id = file_id(*inputs.blob);
    std::vector<FileId> file_ids;
    for (const std::string& file : inputs.files)
        file_ids.push_back(file_id(file));
    for (const std::optional<OutputPath>& checked :
         {std::optional(outputs.output), outputs.depfile}) {
        if (!checked)
            continue;
        if (is_file(*checked, cli))
            throw PackError(checked->name,
                            "is this onefile program, which the output is made with");
        for (size_t i = 0; i < tree_paths.size(); i++)
            if (lies_inside(*checked, tree_paths[i]))
                throw PackError(checked->name, "lies inside " + quote_name(inputs.trees[i], true) +
                                                   ", the tree being packed: it would change "
                                                   "what it is made from");
        if (blob_id && is_file(*checked, *blob_id))
            throw PackError(checked->name, "is the blob that the launcher is made from");
        for (size_t i = 0; i < file_ids.size(); i++)
            if (is_file(*checked, file_ids[i]))
                throw PackError(checked->name, "is " + quote_name(inputs.files[i], true) +
                                                   ", a file being packed");
    }
    // Compared by path, as an output still to be created has no inode to compare.
    if (outputs.depfile && outputs.depfile->target == outputs.output.target)
        throw PackError(outputs.depfile->name, "is the output file too");
    return outputs;
}
