#pragma once

// The launcher stubs that this CLI carries inside itself, one per machine architecture,
// so that the CLI alone is the whole packing tool.

#include <span>
#include <string>
#include <vector>

/// A stub as embedded: the architecture it runs on, whether it can decode compressed
/// payloads (only such stubs carry the decoder), whether it keeps its unpacked payload
/// in the user's cache, and its bytes.
struct Stub {
    std::string arch; ///< the name that --target takes, such as "x86_64"
    bool compressed = false;
    bool cached = false;
    std::span<const unsigned char> bytes;
};

/// Returns every embedded stub, those of the default architecture first.
const std::vector<Stub>& embedded_stubs();

/// Returns the stub for arch that unpacks raw payloads, or compressed ones too, and that
/// keeps its copy in the cache or not; throws PackError naming arch when there is none,
/// with the names there are.
const Stub& find_stub(const std::string& arch, bool compressed, bool cached);

/// Returns the ELF machine number (e_machine) of arch; 0 for a name it does not know.
uint16_t elf_machine(const std::string& arch);

/// Returns the absolute path of this CLI's own executable, the target of /proc/self/exe,
/// the file that holds the stubs. Throws PackError when the link cannot be read.
std::string find_cli_path();
