#include "pack/launcher_file.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

#include "pack/file_io.h"
#include "pack/launcher_image.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"

namespace {

LauncherLayout inspect_embedded_stub(const Stub& stub) {
    try {
        return inspect_stub(stub.bytes, elf_machine(stub.arch));
    } catch (const LauncherFormatError& error) {
        throw PackError(find_cli_path(),
                        "its " + stub.arch + " launcher stub is damaged: " + error.what());
    }
}

} // namespace

void check_stub(const std::string& arch, bool compressed) {
    inspect_embedded_stub(find_stub(arch, compressed));
}

void write_launcher(int fd, const std::string& out_name, const std::string& arch, bool compressed,
                    const std::function<uint64_t(int fd)>& write_blob_at) {
    const Stub& stub = find_stub(arch, compressed);
    LauncherLayout layout = inspect_embedded_stub(stub);
    // The stub goes first as it is; once the blob is written behind it and its size is
    // known, the headers are written again with the payload segment moved onto it.
    write_fully(fd, stub.bytes.data(), stub.bytes.size(), out_name);
    uint64_t blob_size = write_blob_at(fd);
    std::vector<unsigned char> headers = place_payload(stub.bytes, layout, blob_size);
    if (lseek(fd, 0, SEEK_SET) != 0)
        throw PackError(out_name, error_text(errno));
    write_fully(fd, headers.data(), headers.size(), out_name);
}

uint64_t copy_blob_file(const std::string& blob_path, int fd, const std::string& out_name) {
    RegularFile blob = open_regular_file(blob_path);
    copy_file_data(blob.fd.get(), fd, blob.size, blob_path, out_name);
    return blob.size;
}
