#include "pack/launcher_file.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

#include "pack/file_io.h"
#include "pack/launcher_image.h"
#include "pack/output_file.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"

void write_launcher(const std::string& out, const std::string& arch, bool compressed,
                    const std::function<uint64_t(int fd)>& write_blob_at) {
    const Stub& stub = find_stub(arch, compressed);
    LauncherLayout layout;
    try {
        layout = inspect_stub(stub.bytes, elf_machine(arch));
    } catch (const LauncherFormatError& error) {
        throw PackError(find_cli_path(),
                        "its " + arch + " launcher stub is damaged: " + error.what());
    }
    OutputFile output(out);
    // The stub goes first as it is; once the blob is written behind it and its size is
    // known, the headers are written again with the payload segment moved onto it.
    write_fully(output.fd(), stub.bytes.data(), stub.bytes.size(), out);
    uint64_t blob_size = write_blob_at(output.fd());
    std::vector<unsigned char> headers = place_payload(stub.bytes, layout, blob_size);
    if (lseek(output.fd(), 0, SEEK_SET) != 0)
        throw PackError(out, error_text(errno));
    write_fully(output.fd(), headers.data(), headers.size(), out);
    output.commit(0755);
}

uint64_t copy_blob_file(const std::string& blob_path, int fd, const std::string& out_name) {
    RegularFile blob = open_regular_file(blob_path);
    copy_file_data(blob.fd.get(), fd, blob.size, blob_path, out_name);
    return blob.size;
}
