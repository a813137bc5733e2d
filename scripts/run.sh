#!/usr/bin/env bash
# Installs what is missing, builds Pellix and starts it. Arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake --preset default -S "$here" >/dev/null
cmake --build "$here/build" >/dev/null
if [ -x "$here/build/src/app/pellix" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$here/build/src/app/pellix" "$@"
fi
if [ $# -eq 0 ]; then set -- --help; fi
exec "$here/build/src/cli/pellix-cli" "$@"
