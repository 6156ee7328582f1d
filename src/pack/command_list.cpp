// onefile list: the entries of a blob or of a launcher's payload, checked and listed.

#include "pack/blob_listing.h"
#include "pack/commands.h"
#include "pack/file_io.h"
#include "pack/pack_error.h"

void run_list(const Arguments& args) {
    const std::string& path = args.operands[0];
    MappedFile file(path);
    if (file.bytes().empty())
        throw PackError(path, "empty, neither a payload blob nor an executable");
    Blob blob;
    try {
        // Unlike run_build, this accepts a launcher as well as a bare blob, and a blob with no
        // entries is listed, not refused.
        blob = parse_blob(locate_blob(file.bytes()));
        check_entry_names(blob);
    } catch (const BlobFormatError& error) {
        // The format error describes the fault but not the file, so the path is joined to it here.
        throw PackError(path, error.what());
    }
    mode_t mask = current_umask();
    std::string target = launcher_target(file.bytes());
    write_stdout(args.json ? format_listing_json(blob, mask, target)
                           : format_listing(blob, mask, target));
}
