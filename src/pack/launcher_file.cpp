/*
 * Assembles a launcher in an open file: the stub chosen by the options, then the blob that a
 * callback appends, then the stub's headers once more over the start, now that the blob's size is
 * known. A caching stub also gets its settings filled in, with a hash read back from the file. The
 * descriptor must therefore be seekable and at offset 0, and readable too when the stub caches.
 * The stub can be checked alone, by the same choice and inspection, before any output exists.
 */
#include "pack/launcher_file.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "pack/content_hash.h"
#include "pack/file_io.h"
#include "pack/launcher_image.h"
#include "pack/machines.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"
#include "payload/blob_format.h"

namespace {

// The two choices are independent flags joined by |: a compressed blob with an empty cache_program
// asks for STUB_DECODES with STUB_RAW.
const Stub& find_options_stub(const LauncherOptions& options) {
    return find_stub(options.arch, (options.compressed ? STUB_DECODES : STUB_RAW) |
                                       (options.cache_program.empty() ? STUB_RAW : STUB_CACHES));
}

LauncherLayout inspect_embedded_stub(const Stub& stub) {
    try {
        LauncherLayout layout =
            inspect_stub(stub.bytes, elf_machine(stub.arch), stub_alignment(stub.arch));
        // An offset of 0 means that the section was not found. Thrown inside the try, this is
        // reported like any other damage to the stub.
        if (stub.has(STUB_CACHES) && layout.cache_settings_offset == 0)
            throw LauncherFormatError(std::string("no ") + CACHE_SETTINGS_SECTION_NAME +
                                      " section");
        return layout;
    } catch (const LauncherFormatError& error) {
        // The stub's bytes are embedded in the CLI, so the error names that program and not the
        // output.
        throw PackError(find_cli_path(),
                        "its " + stub.arch + " launcher stub is damaged: " + error.what());
    }
}

// Hashes the blob_size bytes at offset of fd, the blob as it was written.
std::array<unsigned char, CACHE_HASH_SIZE>
hash_written_blob(int fd, uint64_t offset, uint64_t blob_size, const std::string& out_name) {
    PayloadHash hash;
    std::vector<unsigned char> buffer(1 << 20);
    for (uint64_t done = 0; done < blob_size;) {
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), blob_size - done));
        // pread takes its own offset and leaves the descriptor's position alone. A short read only
        // advances done by what came; with 0 bytes the blob is not all there.
        ssize_t got = pread(fd, buffer.data(), wanted, static_cast<off_t>(offset + done));
        if (got <= 0)
            throw PackError(out_name,
                            got < 0 ? error_text(errno) : "it was cut short while written");
        hash.update({buffer.data(), static_cast<size_t>(got)});
        done += static_cast<uint64_t>(got);
    }
    return hash.digest();
}

} // namespace

void check_stub(const LauncherOptions& options) {
    inspect_embedded_stub(find_options_stub(options));
}

void write_launcher(int fd, const std::string& out_name, const LauncherOptions& options,
                    const std::function<uint64_t(int fd)>& write_blob_at) {
    const Stub& stub = find_options_stub(options);
    LauncherLayout layout = inspect_embedded_stub(stub);
    // The stub goes first as it is; once the blob is written behind it and its size is
    // known, the headers are written again with the payload segment moved onto it.
    write_fully(fd, stub.bytes.data(), stub.bytes.size(), out_name);
    // The position is now just behind the stub, where the blob must start. The callback has to
    // return exactly the count it wrote, since both the payload segment and the hashed range are
    // derived from it.
    uint64_t blob_size = write_blob_at(fd);
    std::vector<unsigned char> headers = place_payload(stub.bytes, layout, blob_size);
    if (stub.has(STUB_CACHES)) {
        // The copy's name comes from the bytes a launcher will read, so that a blob that
        // changed on its way in cannot be taken for another.
        CacheSettings settings;
        // Starting from the stub's own settings keeps the fields that are not set below.
        memcpy(&settings, stub.bytes.data() + layout.cache_settings_offset, sizeof settings);
        // Clearing first and copying at most size - 1 bytes leaves the name ended by a zero,
        // whatever its length.
        memset(settings.program, 0, sizeof settings.program);
        memcpy(settings.program, options.cache_program.data(),
               std::min(options.cache_program.size(), sizeof settings.program - 1));
        auto hash = hash_written_blob(fd, stub.bytes.size(), blob_size, out_name);
        memcpy(settings.hash, hash.data(), sizeof settings.hash);
        // The headers overwrite the file from byte 0, so the stub's offset holds in them as well;
        // they must reach past the settings.
        memcpy(headers.data() + layout.cache_settings_offset, &settings, sizeof settings);
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
        throw PackError(out_name, error_text(errno));
    write_fully(fd, headers.data(), headers.size(), out_name);
}

// Turns the last component of out into a name for the cache settings. "dir/..app" gives "app"
// where letters are allowed bytes; "dir/" and "..." leave nothing and give "program".
std::string cache_program_name(const std::string& out) {
    std::string base =
        out.substr(out.find_last_of('/') == std::string::npos ? 0 : out.find_last_of('/') + 1);
    std::string name;
    for (char byte : base) {
        // Only leading dots are dropped; a later one goes through the byte check like the rest.
        if (name.empty() && byte == '.')
            continue;
        name += is_cache_program_byte(byte) ? byte : '_';
    }
    // One byte of CACHE_PROGRAM_SIZE is kept for the ending zero.
    if (name.size() > CACHE_PROGRAM_SIZE - 1)
        name.resize(CACHE_PROGRAM_SIZE - 1);
    return name.empty() ? "program" : name;
}

// Copies the size seen at opening and returns it, as write_launcher expects of its callback. Bytes
// appended to the blob meanwhile are left out.
uint64_t copy_blob_file(const std::string& blob_path, int fd, const std::string& out_name) {
    RegularFile blob = open_regular_file(blob_path);
    copy_file_data(blob.fd.get(), fd, blob.size, blob_path, out_name);
    return blob.size;
}
