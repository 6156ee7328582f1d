#include "launcher/launcher.h"

// One stub per set of features: the build compiles this file once for each, so that a
// stub carries only the code its payloads need and the one for raw payloads stays small.
int main(int argc, char** argv) {
    LauncherFeatures features = {};
#ifdef ONEFILE_STUB_DECODES
    features.open_compressed = open_compressed_payload;
    features.unpack_compressed = unpack_compressed_payload;
#endif
#ifdef ONEFILE_STUB_CACHES
    features.cache = &CACHE_FUNCTIONS;
#endif
    return launcher_main(argc, argv, features);
}
