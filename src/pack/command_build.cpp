// onefile build: a launcher made around a blob that was written before.

#include <functional>
#include <optional>

#include "pack/blob_listing.h"
#include "pack/commands.h"
#include "pack/file_io.h"
#include "pack/needs.h"
#include "pack/output_rules.h"
#include "pack/pack_error.h"

namespace {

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

} // namespace

void run_build(const Arguments& args) {
    const std::string& blob_path = args.operands[0];
    Outputs outputs = resolve_outputs(*args.output, std::nullopt, {{}, blob_path, {}});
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
            MemoryData data(checked->bytes());
            return chosen_format(args)->write(blob.entries, data, fd, *args.output);
        };
    }
    LauncherOptions options = launcher_options(args, compressed);
    check_stub(options);
    check_target_needs(blob_path, options.arch, args.limits);
    OutputFile output(outputs.output);
    write_launcher(output.fd(), *args.output, options, write_blob_at);
    output.commit(0755);
}
