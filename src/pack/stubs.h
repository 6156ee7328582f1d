#pragma once

// The launcher stubs that this CLI carries inside itself, one per machine architecture,
// so that the CLI alone is the whole packing tool.

#include <span>
#include <string>
#include <vector>

/// What a stub can do beyond unpacking raw payloads, as bits: each stub carries only
/// the code of its own features. A new feature is one more bit (and one more stub for
/// each combination, see src/pack/CMakeLists.txt).
enum StubFeatures : unsigned {
    STUB_RAW = 0,
    STUB_DECODES = 1, ///< decodes compressed payloads: carries the decoder
    STUB_CACHES = 2,  ///< keeps its unpacked payload in the user's cache
};

/// A stub as embedded: the architecture it runs on, its features and its bytes.
struct Stub {
    std::string arch; ///< the name that --target takes, such as "x86_64"
    unsigned features = STUB_RAW;
    std::span<const unsigned char> bytes;

    bool has(StubFeatures feature) const {
        return (features & feature) != 0;
    }
};

/// Returns every embedded stub, those of the default architecture first.
const std::vector<Stub>& embedded_stubs();

/// Returns the names of the architectures that this CLI carries stubs for, the default
/// first, joined by ", ".
std::string stub_arch_names();

/// Returns the stub for arch with exactly the features given; throws PackError naming
/// arch when there is none, with the names there are.
const Stub& find_stub(const std::string& arch, unsigned features);

/// Returns the absolute path of this CLI's own executable, the target of /proc/self/exe,
/// the file that holds the stubs. Throws PackError when the link cannot be read.
std::string find_cli_path();
