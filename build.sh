#!/usr/bin/env bash
# Builds the onefile CLI and the examples (no tests: test.sh builds those), packs the
# example application into one file and runs it. Installs only what building needs.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps
cmake -S . -B build -G Ninja -DONEFILE_BUILD_TESTS=OFF
cmake --build build
echo "--- build/examples/hello.run ($(stat -c %s build/examples/hello.run) bytes), one file:"
build/examples/hello.run "onefile user"
