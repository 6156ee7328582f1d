#include "launcher/launcher.h"

// The stub for raw payloads: it carries no decoder.
int main(int argc, char** argv) {
    return launcher_main(argc, argv, {});
}
