#!/usr/bin/env bash
# The desktop program on a real X server with a window manager, driven by
# synthetic input as a user would: connect to a local host, type, open every
# menu, press a macro, print the window to PDF, dial a phone-book entry twice, exit. Leaves a screenshot of
# the main window in the build directory.
# Usage: smoke.sh PELLIX BUILD_DIR. Exit 77 (skipped) when no X server can run.
set -euo pipefail
args=("$@")
pellix=$1
out=$2
for tool in Xvfb openbox xdotool xprop xwd convert socat pdftotext; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  # Now and then the window manager leaves a new window unmapped (seen about
  # once in ten starts under load): that start is tried once more from scratch.
  if [ "$*" = "no main window" ] && [ -z "${SMOKE_RETRIED:-}" ]; then
    echo "no main window yet: starting over once"
    cleanup
    trap - EXIT
    SMOKE_RETRIED=1 exec bash "$0" "${args[@]}"
  fi
  echo "FAILED: $*"
  # What the program and the X server said, for the CI log.
  for f in pellix.log xvfb.log; do [ -s "$work/$f" ] && { echo "--- $f"; tail -n 30 "$work/$f"; }; done
  if [ -n "${DISPLAY:-}" ]; then
    echo "--- visible windows"
    for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null || true); do
      echo "$w $(xdotool getwindowname "$w" 2>/dev/null || true)"
    done
  fi
  if [ -n "${app:-}" ] && ! kill -0 "$app" 2>/dev/null; then echo "the program is not running"; fi
  exit 1
}
# Sets $found to a visible window whose title matches $1 (other than $2).
# Windows come and go while the search runs: an X error is just a miss.
found=
find_window() {
  found=$( (xdotool search --onlyvisible --name "$1" 2>/dev/null || true) | grep -vx "${2:-none}" | head -n1 || true)
  [ -n "$found" ]
}
# Visible windows of the program.
visible() { (xdotool search --onlyvisible --class pellix 2>/dev/null || true) | wc -l; }
# Waits up to $1 tenths of a second for the command to succeed.
wait_for() {
  local n=$1; shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# An X server on a free display, and a window manager.
exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 50 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 50 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || fail "openbox did not start"

# The local host: greets, then records what arrives.
port=$((20000 + RANDOM % 20000))
printf '#!/bin/sh\nprintf "Welcome to the smoke host\\r\\n"\nexec cat > "%s/received"\n' "$work" > "$work/host.sh"
chmod +x "$work/host.sh"
socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "EXEC:$work/host.sh" &
pids+=($!)
listening() { grep -qi ":$(printf %04X "$port") 00000000:0000 0A" /proc/net/tcp; }
wait_for 50 listening || fail "the test host did not start"

# A home with one macro, button 1 of page 1 (F1); entry 0 of each file is unused.
home=$work/home
mkdir -p "$home"
{ printf '\r\nHello\r\n'; for i in $(seq 3 51); do printf '\r\n'; done; } > "$home/MacCaps.Dat"
{ printf '\r\nMACRO-ONE^M\r\n'; for i in $(seq 3 51); do printf '\r\n'; done; } > "$home/MacCmds.Dat"

start=$SECONDS
HOME=$home PELLIX_HOME=$home QT_QPA_PLATFORM=xcb "$pellix" "telnet://127.0.0.1:$port/" >"$work/pellix.log" 2>&1 &
app=$!
pids+=($app)
# The title names the host once connected.
wait_for 200 find_window '^PELLIX 6.6' || fail "no main window"
win=$found
received() { grep -q "$1" "$work/received" 2>/dev/null; }
wait_for 100 test -e "$work/received" || fail "the program did not connect"
xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
xdotool windowfocus --sync "$win"

# Type a line once the session is up.
sleep 0.5
xdotool type --delay 20 "hello smoke"
xdotool key Return
wait_for 100 received "hello smoke" || fail "typed text did not reach the host"

# Every menu opens (Alt and the button's letter) and closes with Esc.
base=$(visible)
more_than() { [ "$(visible)" -gt "$1" ]; }
for key in alt+s alt+r alt+c alt+i alt+h; do
  xdotool key "$key"
  wait_for 50 more_than "$base" || fail "$key opened no menu"
  xdotool key Escape
  wait_for 50 eval '! more_than "$base"' || fail "the menu of $key did not close"
done

# A macro on F1.
xdotool key F1
wait_for 100 received "MACRO-ONE" || fail "the F1 macro did not reach the host"

# The screenshot, with the session on it.
xwd -id "$win" -silent | convert xwd:- "$out/desktop_smoke.png"

# Print Window to PDF: the print dialog offers a PDF file in the home.
xdotool key alt+i
sleep 0.5
xdotool key Down Return
wait_for 100 find_window '^Print$' || fail "no print dialog"
xdotool windowfocus --sync "$found" 2>/dev/null || true
xdotool key Return
wait_for 100 test -s "$home/Pellix.pdf" || fail "no PDF was printed"
pdftotext -layout "$home/Pellix.pdf" - | grep -q "Welcome to the smoke host" || fail "the PDF lacks the screen's text"

# The phone book: hang up, create an entry for a second local host, dial it,
# hang up, dial it again (and stay online).
port2=$((port + 1))
socat "TCP-LISTEN:$port2,bind=127.0.0.1,reuseaddr,fork" "SYSTEM:cat >> $work/received2" &
pids+=($!)
listening2() { grep -qi ":$(printf %04X "$port2") 00000000:0000 0A" /proc/net/tcp; }
wait_for 50 listening2 || fail "the second host did not start"
received2() { grep -c "$1" "$work/received2" 2>/dev/null; }
xdotool windowfocus --sync "$win"
xdotool key alt+g
xdotool key alt+p
wait_for 100 find_window '^Sessions$' || fail "no Sessions window"
sessions=$found
xdotool windowfocus --sync "$sessions" 2>/dev/null || true
xdotool key alt+n
wait_for 100 find_window '^Session properties$' || fail "no Session properties"
xdotool windowfocus --sync "$found" 2>/dev/null || true
# Name, then Tab through Phone, device, script and its buttons to the address.
xdotool type --delay 20 "Local host"
xdotool key Tab Tab Tab Tab Tab Tab ctrl+a
xdotool type --delay 20 "127.0.0.1"
xdotool key Tab ctrl+a
xdotool type --delay 20 "$port2"
xdotool key Tab Tab space Return
wait_for 100 eval '! find_window "^Session properties$"' || fail "the editor did not close"
for round in 1 2; do
  if [ "$round" = 2 ]; then
    xdotool windowfocus --sync "$win"
    xdotool key alt+p
    wait_for 100 find_window '^Sessions$' || fail "no Sessions window the second time"
    xdotool windowfocus --sync "$found" 2>/dev/null || true
  fi
  # The dial key goes to the Sessions window only once it has the focus back.
  find_window '^Sessions$' || fail "dial $round: no Sessions window"
  sessions=$found
  xdotool windowfocus --sync "$sessions" 2>/dev/null || true
  wait_for 100 eval '[ "$(xdotool getwindowfocus 2>/dev/null)" = "$sessions" ]' || fail "dial $round: Sessions has no focus"
  xdotool key alt+d
  wait_for 100 find_window '^PELLIX 6.6 - Local host$' || fail "dial $round: the title does not name the entry"
  xdotool windowfocus --sync "$win"
  sleep 0.3
  xdotool type --delay 20 "dial $round"
  wait_for 100 eval '[ "$(received2 "dial $round")" = 1 ]' || fail "dial $round: typed text did not reach the host"
  if [ "$round" = 1 ]; then
    xdotool key alt+g
    wait_for 100 find_window '^PELLIX 6.6$' || fail "dial $round: hang-up left the title"
  fi
done

# Exit: online, so it asks first.
xdotool windowfocus --sync "$win"
xdotool key alt+x
wait_for 50 find_window '^PELLIX 6.6$' "$win" || fail "no question before leaving while online"
xdotool windowfocus --sync "$found" 2>/dev/null || true
xdotool key Return
wait_for 100 bash -c "! kill -0 $app 2>/dev/null" || fail "the program did not exit"
grep -q '^MainformW=' "$home/PELLIX66.INI" || fail "the settings were not written at exit"
[ "$(grep -c $'\r' "$home/MacCmds.Dat")" = 51 ] || fail "the macro file was not written back"
echo "desktop smoke test passed in $((SECONDS - start)) s; screenshot $out/desktop_smoke.png"
