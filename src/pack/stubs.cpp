/*
 * Gathers the launcher stubs linked into the program into one list, built on first use and never
 * changed afterwards. The lookup by architecture and the list of names both read it, so returned
 * references stay valid.
 */
#include "pack/stubs.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include "pack/pack_error.h"

namespace {

// Laid out by the assembler file that the build writes (src/pack/CMakeLists.txt).
struct EmbeddedStub {
    const char* arch;
    unsigned long features;
    const unsigned char* begin;
    const unsigned char* end;
};

} // namespace

extern "C" const EmbeddedStub onefile_stub_table[];
extern "C" const unsigned long onefile_stub_count;

const std::vector<Stub>& embedded_stubs() {
    static const std::vector<Stub> stubs = [] {
        std::vector<Stub> list;
        for (unsigned long i = 0; i < onefile_stub_count; i++) {
            const EmbeddedStub& stub = onefile_stub_table[i];
            // The name is copied; bytes only views the embedded data, end excluded.
            list.push_back(
                {stub.arch, static_cast<unsigned>(stub.features), {stub.begin, stub.end}});
        }
        return list;
    }();
    return stubs;
}

std::string stub_arch_names() {
    std::string names;
    // Other variants are skipped, so they do not repeat an architecture's name.
    for (const Stub& stub : embedded_stubs())
        if (stub.features == STUB_RAW)
            names += (names.empty() ? "" : ", ") + stub.arch;
    return names;
}

const Stub& find_stub(const std::string& arch, unsigned features) {
    // Features must match exactly: asking for 1 does not find a 3.
    for (const Stub& stub : embedded_stubs())
        if (stub.arch == arch && stub.features == features)
            return stub;
    throw PackError(arch, "not a target of this onefile (it has " + stub_arch_names() + ")");
}

std::string find_cli_path() {
    std::string path(PATH_MAX, '\0');
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0)
        throw PackError("/proc/self/exe", error_text(errno));
    // readlink writes no NUL; a 16-byte target cuts the buffer to 16.
    path.resize(static_cast<size_t>(length));
    return path;
}
