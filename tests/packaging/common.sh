# Shared by the install tests and scripts/test-package.sh (sourced).

# round_trip CLI DIR: a file goes to rz and comes back from sz through CLI
# (the pellix-cli under test), over exec: lines.
round_trip() {
  local cli=$1 dir=$2
  mkdir -p "$dir/sent" "$dir/back"
  head -c 150000 /dev/urandom >"$dir/data.bin"
  (cd "$dir/sent" && timeout 60 "$cli" send -p zmodem --line 'exec:rz -q -y' "$dir/data.bin") ||
    { echo "FAILED: $cli send to rz"; return 1; }
  cmp "$dir/data.bin" "$dir/sent/data.bin" || { echo "FAILED: rz got another file"; return 1; }
  (cd "$dir/back" && timeout 60 "$cli" receive -p zmodem --line "exec:sz -q $dir/sent/data.bin" -d .) ||
    { echo "FAILED: $cli receive from sz"; return 1; }
  cmp "$dir/data.bin" "$dir/back/data.bin" || { echo "FAILED: the file from sz differs"; return 1; }
}

# The files an installation holds below its prefix, whether the window is built.
installed_files() {
  echo bin/pellix-cli
  echo share/man/man1/pellix-cli.1.gz
  echo share/bash-completion/completions/pellix-cli
  echo share/doc/pellix/README.md
  [ "$1" = ON ] || return 0
  echo bin/pellix
  echo share/man/man1/pellix.1.gz
  echo share/applications/pellix.desktop
  echo share/metainfo/org.pellix.pellix.metainfo.xml
  echo share/icons/hicolor/scalable/apps/pellix.svg
  for size in 32 48 64 128 256; do echo "share/icons/hicolor/${size}x$size/apps/pellix.png"; done
}
