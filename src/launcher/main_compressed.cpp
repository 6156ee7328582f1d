#include "launcher/launcher.h"
#include "payload/compressed_unpack.h"

// The stub for compressed payloads: the launcher with the parallel decoder.
int main(int argc, char** argv) {
    return launcher_main(argc, argv, {open_compressed_payload, unpack_compressed_payload});
}
