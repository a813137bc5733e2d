#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# once as a normal build (then the Debian package is installed, used and removed
# again), once under AddressSanitizer + UndefinedBehaviorSanitizer; the libFuzzer
# targets are only built (their corpora are replayed by the suite).
# PELLIX_SKIP_ASAN=1 runs only the normal build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
"$here/scripts/install-deps.sh"
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
# The Debian package installed on this machine, used and removed: after the
# suite, so no test meets an installed pellix-cli.
bash "$here/scripts/test-package.sh" "$here/build"
if [ "${PELLIX_SKIP_ASAN:-0}" != 1 ]; then
  cmake --preset asan
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs"
fi
# Build only: a fuzz target that no longer links is found here, not when
# someone wants to fuzz.
cmake --preset fuzz
cmake --build build-fuzz --target fuzzers -j "$jobs"
