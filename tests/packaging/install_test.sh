#!/usr/bin/env bash
# The installation, as cmake --install and the Debian package lay it out.
# Usage: install_test.sh staged|metadata|deb BUILD_DIR GUI(ON|OFF) VERSION PACKAGE_VERSION
#   (VERSION is what --version prints, PACKAGE_VERSION the package's)
#   staged    install into a staging directory (DESTDIR) and run the programs from there
#   metadata  the installed desktop entry, AppStream data and manual pages pass their checkers
#   deb       cpack builds pellix_VERSION_ARCH.deb with the right control fields and files
# Exit 77 (skipped) when a checker is not installed.
set -euo pipefail
what=$1 build=$2 gui=$3 version=$4 pkgversion=$5
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
work=$(mktemp -d)
opener="" listener=""
cleanup() {
  [ -z "$opener" ] || kill -- -"$opener" 2>/dev/null || true
  [ -z "$listener" ] || kill "$listener" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export PELLIX_HOME=$work/home HOME=$work/home XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
fail() { echo "FAILED: $*"; exit 1; }
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs it)"; exit 77; }
  done
}

stage() {
  DESTDIR=$work/root cmake --install "$build" --prefix /usr >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
  root=$work/root/usr
  while read -r f; do [ -f "$root/$f" ] || fail "not installed: /usr/$f"; done < <(installed_files "$gui")
}

case $what in
staged)
  need rz sz
  stage
  if [ "$gui" = ON ]; then
    need socat xdg-open update-desktop-database
    update-desktop-database "$root/share/applications"  # as the package's trigger does
  fi
  (cd "$work/root" && find . | sort) >"$work/before"
  [ "$("$root/bin/pellix-cli" --version)" = "pellix-cli $version" ] || fail "pellix-cli --version"
  round_trip "$root/bin/pellix-cli" "$work/transfer"
  if [ "$gui" = ON ]; then
    [ "$("$root/bin/pellix" --version)" = "pellix $version" ] || fail "pellix --version"
    "$root/bin/pellix" --help | grep -q '^Usage: pellix ' || fail "pellix --help"
    # The installed window starts on its own: still up after two seconds.
    set +e
    QT_QPA_PLATFORM=offscreen timeout 2 "$root/bin/pellix" >"$work/window.log" 2>&1
    rc=$?
    set -e
    [ $rc -eq 124 ] || { cat "$work/window.log"; fail "the installed window ended with $rc"; }
    # A telnet: link opens a session: xdg-open finds the desktop entry, whose
    # Exec starts the installed window on the URL, and the window connects.
    port=""
    for try in 1 2 3 4 5; do
      p=$((20000 + RANDOM % 40000))
      socat TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr SYSTEM:"touch '$work/connected'; sleep 5" 2>/dev/null &
      listener=$!
      sleep 0.3
      if kill -0 $listener 2>/dev/null; then port=$p; break; fi
    done
    [ -n "$port" ] || fail "no free port for the telnet host"
    # No desktop here: xdg-open's generic way, which needs only a display's name.
    env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION DISPLAY=:none QT_QPA_PLATFORM=offscreen \
      XDG_DATA_DIRS="$root/share:/usr/share" XDG_CONFIG_HOME="$HOME/.config" PATH="$root/bin:$PATH" \
      setsid timeout 30 xdg-open "telnet://127.0.0.1:$port/" >"$work/xdg-open.log" 2>&1 &
    opener=$!
    for _ in $(seq 200); do [ -e "$work/connected" ] && break; sleep 0.1; done
    kill -- -$opener 2>/dev/null || true
    kill $listener 2>/dev/null || true
    wait 2>/dev/null || true
    opener="" listener=""
    [ -e "$work/connected" ] || { cat "$work/xdg-open.log"; fail "xdg-open telnet://127.0.0.1:$port/ opened no session"; }
  fi
  # Running wrote nothing into the installation.
  (cd "$work/root" && find . | sort) >"$work/after"
  diff "$work/before" "$work/after" || fail "the programs wrote into the installation"
  ;;
metadata)
  need man
  stage
  for page in "$root"/share/man/man1/*.1.gz; do
    out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$out" ] || { echo "$out"; fail "man warns about $(basename "$page")"; }
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^SYNOPSIS' || fail "$(basename "$page") has no synopsis"
  done
  # The page lists what --help lists: every option of the help text is in it.
  MANWIDTH=200 man -l "$root/share/man/man1/pellix-cli.1.gz" 2>/dev/null >"$work/page.txt"
  for opt in $("$root/bin/pellix-cli" --help | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u); do
    grep -q -- "$opt" "$work/page.txt" || fail "pellix-cli(1) lacks $opt"
  done
  [ "$gui" = ON ] || exit 0
  need desktop-file-validate appstreamcli
  out=$(desktop-file-validate "$root/share/applications/pellix.desktop" 2>&1) || { echo "$out"; fail "desktop-file-validate"; }
  if grep -E 'error|warning' <<<"$out"; then fail "desktop-file-validate"; fi
  grep -qx 'Exec=pellix %u' "$root/share/applications/pellix.desktop" || fail "Exec does not take a URL"
  grep -q '^MimeType=.*x-scheme-handler/telnet;' "$root/share/applications/pellix.desktop" || fail "no telnet: handler"
  appstreamcli validate --no-net "$root/share/metainfo/org.pellix.pellix.metainfo.xml" || fail "appstreamcli validate"
  grep -q "<release version=\"$pkgversion\"" "$root/share/metainfo/org.pellix.pellix.metainfo.xml" || fail "metainfo release"
  ;;
deb)
  need cpack dpkg-deb dpkg-shlibdeps
  cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
  deb=$(ls "$work"/pkg/pellix_*.deb)
  arch=$(dpkg --print-architecture)
  [ "$(basename "$deb")" = "pellix_${pkgversion}_$arch.deb" ] || fail "package name $(basename "$deb")"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = pellix ] || fail "Package"
  [ "$(field Section)" = comm ] || fail "Section"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture"
  [ -n "$(field Maintainer)" ] || fail "Maintainer"
  [ "$(field Version)" = "$pkgversion" ] || fail "Version $(field Version)"
  [[ $(field Depends) == *libc6* ]] || fail "Depends lacks the libraries: $(field Depends)"
  [[ $(field Suggests) == *lrzsz* && $(field Suggests) == *kermit* && $(field Suggests) == *socat* ]] ||
    fail "Suggests: $(field Suggests)"
  if [ "$gui" = ON ]; then
    [[ $(field Depends) == *libqt6widgets6* && $(field Depends) == *fonts-dejavu-core* ]] ||
      fail "Depends lacks Qt or the font: $(field Depends)"
  fi
  dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
  while read -r f; do grep -qx "./usr/$f" "$work/contents" || fail "not in the package: /usr/$f"; done < <(installed_files "$gui")
  # Only /usr, and no maintainer scripts: dpkg's triggers refresh menus, icons and man-db.
  if grep -v '^\./usr/\|^\./$' "$work/contents"; then fail "files outside /usr"; fi
  dpkg-deb -I "$deb" | grep -E '^ +[0-9]+ bytes, +[0-9]+ lines +\*? *(pre|post)(inst|rm)' && fail "maintainer scripts"
  exit 0
  ;;
*) fail "unknown check $what" ;;
esac
