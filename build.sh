#!/usr/bin/env bash
# Builds everything, packs the example application into one file and runs it.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps
cmake -S . -B build -G Ninja
cmake --build build
echo "--- build/examples/hello.run ($(stat -c %s build/examples/hello.run) bytes), one file:"
build/examples/hello.run "onefile user"
