#!/usr/bin/env bash
# Installs what is missing, builds Pellix and makes its Debian package,
# build/pellix_VERSION_ARCH.deb (install it with: apt install ./build/pellix_*.deb).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake --preset default -S "$here" >/dev/null
cmake --build "$here/build"
cd "$here/build"
rm -f pellix_*.deb
out=$(cpack 2>&1) || { echo "$out" >&2; exit 1; }
ls "$here"/build/pellix_*.deb
