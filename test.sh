#!/usr/bin/env bash
# Runs every test: the layout check, unit and end-to-end tests, the unit tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, and a bounded run of each fuzz target.
# ONEFILE_QUICK=1 leaves out the stress suite; ONEFILE_FUZZ_SECONDS sets the time of
# each fuzz target (60 by default); ONEFILE_JOBS the number of tests run at once (the
# number of processors by default), for a machine shared with others.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps --test
jobs=${ONEFILE_JOBS:-$(nproc)}

# One layout for all sources, as .clang-format sets it.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
fi

cmake -S . -B build -G Ninja -DONEFILE_BUILD_TESTS=ON -DONEFILE_WERROR=ON
cmake --build build
if [ "${ONEFILE_QUICK:-0}" = 1 ]; then
    ctest --test-dir build --output-on-failure -j "$jobs" -LE stress
else
    ctest --test-dir build --output-on-failure -j "$jobs"
fi

cmake -S . -B build-sanitize -G Ninja -DONEFILE_BUILD_TESTS=ON -DONEFILE_SANITIZE=ON -DONEFILE_WERROR=ON
cmake --build build-sanitize
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L unit

tools/run-fuzz "${ONEFILE_FUZZ_SECONDS:-60}"
