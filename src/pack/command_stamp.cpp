// onefile stamp: a file that a build tool sees change exactly when a tree does.

#include <optional>

#include "pack/commands.h"
#include "pack/file_io.h"
#include "pack/output_rules.h"
#include "pack/tree_command.h"
#include "pack/tree_stamp.h"

namespace {

// Returns the contents of the file at path, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
    try {
        RegularFile file = open_regular_file(path);
        std::string text(static_cast<size_t>(std::min<uint64_t>(file.size, 64)), '\0');
        size_t done = 0;
        while (done < text.size())
            done += read_some(file.fd.get(), text.data() + done, text.size() - done, path);
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

void run_stamp(const Arguments& args) {
    Outputs outputs = resolve_outputs(*args.output, std::nullopt, tree_inputs(args));
    std::vector<std::string> roots{args.operands[0]};
    for (const auto& [source, destination] : args.adds)
        roots.push_back(source);
    std::string stamp = tree_digest(roots) + "\n";
    // Left as it is when it holds the digest already: its time is when the tree changed.
    if (read_small_file(outputs.output.target) == stamp)
        return;
    OutputFile output(outputs.output);
    write_fully(output.fd(), stamp.data(), stamp.size(), *args.output);
    output.commit(0666 & ~current_umask());
}
