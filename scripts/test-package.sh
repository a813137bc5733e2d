#!/usr/bin/env bash
# Installs the Debian package on this machine as a user would (apt-get install
# ./pellix_*.deb), uses the installed programs, then removes and purges it and
# checks that nothing of it is left. Run by scripts/test.sh after the test
# suite, so no test meets an installed pellix-cli. Needs root or sudo; leaves
# alone a machine where the package is installed already.
# Usage: test-package.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
source "$here/tests/packaging/common.sh"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "package test SKIPPED: needs root or sudo"; exit 0; }
  sudo=sudo
fi
installed() { dpkg-query -W -f='${Status}' pellix 2>/dev/null | grep -q 'ok installed'; }
if installed; then
  echo "package test SKIPPED: pellix is installed on this machine already"
  exit 0
fi
apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300)
work=$(mktemp -d)
cleanup() {
  # Never leave an installed pellix behind, whatever failed.
  if dpkg-query -W pellix >/dev/null 2>&1; then $sudo dpkg --purge pellix >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() { echo "FAILED: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/pellix_*.deb)
"${apt[@]}" install --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install $deb"; }
mapfile -t files < <(dpkg -L pellix | while read -r f; do [ -d "$f" ] || echo "$f"; done)

export PELLIX_HOME=$work/home
mkdir -p "$PELLIX_HOME"
[ "$(command -v pellix-cli)" = /usr/bin/pellix-cli ] || fail "pellix-cli is not /usr/bin/pellix-cli"
/usr/bin/pellix-cli --version
round_trip /usr/bin/pellix-cli "$work/transfer"
if [ -x /usr/bin/pellix ]; then
  /usr/bin/pellix --version
  # The package's triggers registered the window for telnet: links.
  [ "$(HOME=$work/home XDG_CONFIG_HOME=$work/home xdg-mime query default x-scheme-handler/telnet)" = pellix.desktop ] ||
    fail "pellix is not the handler of telnet: links"
fi
[ "$(man -w pellix-cli)" = /usr/share/man/man1/pellix-cli.1.gz ] || fail "man does not find pellix-cli(1)"

"${apt[@]}" remove pellix >>"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get remove"; }
[ ! -e /usr/bin/pellix-cli ] || fail "apt-get remove left /usr/bin/pellix-cli"
# With no configuration files of its own the package is gone after the remove;
# the purge makes sure of it.
$sudo dpkg --purge pellix >>"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "dpkg --purge"; }
if dpkg-query -W pellix >/dev/null 2>&1; then fail "dpkg still knows pellix after the purge"; fi
for f in "${files[@]}"; do [ ! -e "$f" ] || fail "left behind: $f"; done
echo "package test: $(basename "$deb") installed, used, removed and purged (${#files[@]} files)"
